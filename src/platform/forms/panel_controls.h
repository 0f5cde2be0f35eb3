#pragma once
// The controls of the Service Actions panel: a trackbar, a static text, a three-state
// check box, a combo box with an edit field and a spin edit, with the events and the
// value rules the panel relies on.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QSlider>
#include <QStyleOptionSlider>
#include <QWidget>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/forms/application.h"

class QLineEdit;
class QToolButton;

// Drawn as a common-controls trackbar with a selection range: a sunken channel, the
// selection as a highlighted band within it, tick marks and a thumb of a fixed length.
class TTrackBar : public QSlider {
 public:
  TTrackBar(QWidget* parent, const std::string& name);
  // Brought into minimum..maximum; the change event runs when the position changes.
  void SetPosition(std::int32_t position);
  int Position() const { return value(); }
  TNotifyEvent OnChange;  // every move, by the user or the program
  TNotifyEvent OnEnter;   // the trackbar gets the focus

  // The band runs between the thumb's centres at these two positions; none shows
  // when they are equal.
  void SetSelStart(std::int32_t position);
  void SetSelEnd(std::int32_t position);
  int SelStart() const { return selStart_; }
  int SelEnd() const { return selEnd_; }
  // The thumb's extent across the channel; along it the thumb is about half as wide.
  void SetThumbLength(int pixels);
  int ThumbLength() const { return thumbLength_; }
  // Blank space between the control's edge and what it draws.
  void SetBorderWidth(int pixels);
  int BorderWidth() const { return borderWidth_; }

  // What the style is given to draw and hit-test the control with.
  QStyleOptionSlider StyleOption() const;
  // The channel, and the band within it, in the control's coordinates.
  QRect ChannelRect() const;
  QRect SelectionRect() const;

 protected:
  void focusInEvent(QFocusEvent* event) override;
  void initStyleOption(QStyleOptionSlider* option) const override;
  void paintEvent(QPaintEvent* event) override;

 private:
  int ThumbCentre(int position) const;

  int selStart_ = 0;
  int selEnd_ = 0;
  int thumbLength_ = 20;
  int borderWidth_ = 0;
};

class TStaticText : public QLabel {
 public:
  TStaticText(QWidget* parent, const std::string& name, const std::string& caption);
  void SetCaption(const std::string& caption);
  std::string Caption() const;
};

// States 0 unchecked, 1 checked, 2 grayed. The user's clicks go unchecked -> checked ->
// unchecked, and grayed -> checked: they never make it grayed.
class TCheckBox : public QCheckBox {
 public:
  TCheckBox(QWidget* parent, const std::string& name, const std::string& caption);
  // A state other than 0, 1 and 2 is none the box can take; it stays as it is.
  void SetState(std::int32_t state);
  int State() const;
  bool Checked() const { return State() == 1; }
  TNotifyEvent OnClick;  // the state changed, by the user or the program

 protected:
  void nextCheckState() override;
};

// A drop-down list with an edit field.
class TComboBox : public QComboBox {
 public:
  TComboBox(QWidget* parent, const std::string& name, const std::vector<std::string>& items, const std::string& prompt);
  // Nothing happens when it equals the selected index; an item's index selects it and
  // shows its text; anything else leaves no item selected and shows the prompt. No change
  // event runs.
  void SetItemIndex(std::int32_t index);
  int ItemIndex() const { return currentIndex(); }
  std::string Text() const;
  // The height of each row of the drop-down list.
  void SetItemHeight(int pixels);
  int ItemHeight() const { return itemHeight_; }
  TNotifyEvent OnChange;  // the user picks an item or edits the text
  TNotifyEvent OnEnter;   // the combo box gets the focus

 protected:
  void focusInEvent(QFocusEvent* event) override;

 private:
  std::string prompt_;
  int itemHeight_ = 0;
};

// A whole number between a minimum and a maximum, typed or stepped with the buttons or
// the Up and Down keys.
class TCSpinEdit : public QWidget {
 public:
  TCSpinEdit(QWidget* parent, const std::string& name, std::int32_t minimum, std::int32_t maximum,
             std::int32_t increment);
  // Brought into range; its decimal text goes into the field (the change event runs when
  // the text changes).
  void SetValue(std::int64_t value);
  // The number in the field as typed, not brought into range.
  std::int32_t Value() const;
  std::string Text() const;
  QLineEdit* Edit() const { return edit_; }
  QToolButton* UpButton() const { return up_; }
  QToolButton* DownButton() const { return down_; }
  TNotifyEvent OnChange;  // the text changed: typing, the buttons, the keys, the program

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Step(int direction);

  QLineEdit* edit_;
  QToolButton* up_;
  QToolButton* down_;
  std::int32_t minimum_, maximum_, increment_;
};
