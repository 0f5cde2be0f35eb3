#pragma once
// The controls of the Service Actions panel: a trackbar, a static text, a three-state
// check box, a combo box with an edit field and a spin edit, with the events and the
// value rules the panel relies on.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QSlider>
#include <QWidget>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/forms/application.h"

class QLineEdit;
class QToolButton;

class TTrackBar : public QSlider {
 public:
  TTrackBar(QWidget* parent, const std::string& name);
  // Brought into minimum..maximum; the change event runs when the position changes.
  void SetPosition(std::int32_t position);
  int Position() const { return value(); }
  TNotifyEvent OnChange;  // every move, by the user or the program
  TNotifyEvent OnEnter;   // the trackbar gets the focus

 protected:
  void focusInEvent(QFocusEvent* event) override;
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
  TComboBox(QWidget* parent, const std::string& name, const std::vector<std::string>& items,
            const std::string& prompt);
  // Nothing happens when it equals the selected index; an item's index selects it and
  // shows its text; anything else leaves no item selected and shows the prompt. No change
  // event runs.
  void SetItemIndex(std::int32_t index);
  int ItemIndex() const { return currentIndex(); }
  std::string Text() const;
  TNotifyEvent OnChange;  // the user picks an item or edits the text
  TNotifyEvent OnEnter;   // the combo box gets the focus

 protected:
  void focusInEvent(QFocusEvent* event) override;

 private:
  std::string prompt_;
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
