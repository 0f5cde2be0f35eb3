#pragma once
// TForm: a top-level window of the program with a client area in which its controls
// stand at fixed positions, an optional menu bar above it, and the form events.
#include <QWidget>
#include <string>

#include "platform/forms/application.h"

class QEventLoop;
class QVBoxLayout;
class TMainMenu;

enum class TBorderStyle { bsSingle, bsSizeable, bsDialog };
enum class TPosition { poDesigned, poScreenCenter };

class TForm : public QWidget {
 public:
  explicit TForm(const std::string& name);
  ~TForm() override;

  TNotifyEvent OnCreate;
  TNotifyEvent OnShow;
  TNotifyEvent OnActivate;

  void SetCaption(const std::string& caption);
  std::string Caption() const;
  // The client area: controls are its children; positions are relative to it.
  QWidget* Client() const { return client_; }
  void SetClientSize(int width, int height);
  void SetMenu(TMainMenu* menu);
  void SetBorder(TBorderStyle style, bool minimizeButton, bool maximizeButton);
  // Designed: at `left, top` (outer frame). Screen centre: centred the first time shown.
  void SetPosition(TPosition position, int left = 0, int top = 0);
  // Whether the form description marks the form visible, so that its creation shows it.
  void SetDesignVisible(bool visible) { designVisible_ = visible; }
  bool DesignVisible() const { return designVisible_; }
  void SetHelpFile(const std::string& file) { helpFile_ = file; }
  const std::string& HelpFile() const { return helpFile_; }

  bool Visible() const { return isVisible(); }
  // Visible := true: a hidden form is shown and becomes the active form, which runs its
  // activation; a form already shown is left as it is (not brought to the front).
  void SetVisible(bool visible);
  // Shows the form and brings it to the front.
  void Show();
  // Shows the form modally until it is closed or a modal result is set; returns that
  // result (mrCancel when closed from the title bar or by the terminate request).
  int ShowModal();
  void SetModalResult(int result);
  bool IsModal() const { return modalLoop_ != nullptr; }

  // Runs by the application: the creation handler, and the show handler.
  void DoCreate();
  void DoShow();
  void DoActivate();

 protected:
  bool event(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void ShowWindow();
  void ApplyTabOrder();

  QVBoxLayout* layout_ = nullptr;
  QWidget* client_ = nullptr;
  TBorderStyle border_ = TBorderStyle::bsSizeable;
  TPosition position_ = TPosition::poDesigned;
  int designLeft_ = 0;
  int designTop_ = 0;
  bool designVisible_ = false;
  bool shownBefore_ = false;
  std::string helpFile_;
  QEventLoop* modalLoop_ = nullptr;
  int modalResult_ = 0;
};

// Tab order and help context, kept on any control.
void SetTabOrder(QWidget* control, int order);
int TabOrderOf(const QWidget* control);
void SetHelpContext(QWidget* control, int context);
int HelpContextOf(const QWidget* control);
// Places a control at left, top with the given size, within its parent.
void SetBounds(QWidget* control, int left, int top, int width, int height);

// The side a control keeps when its text outgrows it.
enum class TextGrowth { Rightward, Leftward, AboutCentre };
// A face wider than the designed one must not clip a caption: widens the control to the
// width its text asks (its size hint), never narrowing it. Growing leftward it stops at
// its parent's left edge; about its centre, within `room` pixels from that edge. True
// when it grew.
bool FitToText(QWidget* control, TextGrowth growth, int room = 0);

// A control as the form description gives it: its bounds and, where given, its tab order
// and help context; returns the control.
template <class T>
T* Place(T* control, int left, int top, int width, int height, int tabOrder = -1, int helpContext = 0) {
  SetBounds(control, left, top, width, height);
  if (tabOrder >= 0) SetTabOrder(control, tabOrder);
  if (helpContext) SetHelpContext(control, helpContext);
  return control;
}
