#include "platform/forms/dialogs.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QGridLayout>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <algorithm>
#include <list>

#include "platform/forms/application.h"
#include "platform/forms/exception.h"
#include "platform/forms/form.h"
#include "platform/forms/qt_text.h"

namespace {

BoxHandler& Handler() {
  static BoxHandler handler;
  return handler;
}

std::list<std::function<void()>*>& Running() {
  static std::list<std::function<void()>*> running;
  return running;
}

// The window the box was asked from, which gets the focus back when it closes; the
// main window when none of the program's is active.
QWidget* Owner() {
  if (!Application) return nullptr;
  if (TForm* active = Application->ActiveForm(); active && active->isVisible()) return active;
  return Application->MainForm();
}

std::string AppTitle() { return Application ? Application->Title() : std::string(); }

// The application's modal state for as long as a box is up, however the box ends.
class ModalScope {
 public:
  explicit ModalScope(bool modal) : entered_(modal && Application) {
    if (entered_) Application->EnterModal();
  }
  ~ModalScope() {
    if (entered_ && Application) Application->LeaveModal();
  }
  ModalScope(const ModalScope&) = delete;
  ModalScope& operator=(const ModalScope&) = delete;

 private:
  const bool entered_;
};

// Tells a title-bar close apart from the buttons, which QMessageBox folds together.
class TitleBarCloseWatch : public QObject {
 public:
  bool closed = false;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Close && event->spontaneous()) closed = true;
    return QObject::eventFilter(watched, event);
  }
};

// Makes a box wide enough for its caption, which a short text would otherwise cut
// ("Initialise Data File Before Proceeding" over "LOCATE DATA FILE").
void FitCaption(QMessageBox& box) {
  if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
    const int width = box.fontMetrics().horizontalAdvance(box.windowTitle()) + 120;
    grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Expanding), grid->rowCount(), 0, 1,
                  grid->columnCount());
  }
}

// Runs a message box modally; returns the clicked button, or nullptr when it was
// closed from the title bar or by the terminate request.
QAbstractButton* ExecBox(QMessageBox& box) {
  FitCaption(box);
  TitleBarCloseWatch watch;
  box.installEventFilter(&watch);
  bool closedByTerminate = false;
  const RunningBox running([&] {
    closedByTerminate = true;
    box.reject();
  });
  box.exec();
  box.removeEventFilter(&watch);
  if (closedByTerminate || watch.closed) return nullptr;
  return box.clickedButton();
}

BoxReply RealConfirmation(const BoxRequest& r) {
  QMessageBox box(QMessageBox::Question, Q(r.caption), Q(r.text), QMessageBox::NoButton, Owner());
  QPushButton* yes = box.addButton(QMessageBox::Yes);
  QPushButton* no = box.addButton(QMessageBox::No);
  yes->setText(QStringLiteral("&Yes"));
  no->setText(QStringLiteral("&No"));
  box.setDefaultButton(yes);
  box.setEscapeButton(no);
  QAbstractButton* clicked = ExecBox(box);
  if (clicked == yes) return {mrYes, {}};
  if (clicked == no) return {mrNo, {}};
  return {mrCancel, {}};
}

BoxReply RealOkOnly(const BoxRequest& r, QMessageBox::Icon icon) {
  QMessageBox box(icon, Q(r.caption), Q(r.text), QMessageBox::Ok, Owner());
  ExecBox(box);
  return {mrOk, {}};
}

BoxReply RealOkCancel(const BoxRequest& r) {
  QMessageBox box(QMessageBox::NoIcon, Q(r.caption), Q(r.text), QMessageBox::Ok | QMessageBox::Cancel, Owner());
  box.setEscapeButton(QMessageBox::Cancel);
  QAbstractButton* clicked = ExecBox(box);
  return {clicked == box.button(QMessageBox::Ok) ? static_cast<int>(mrOk) : static_cast<int>(mrCancel), {}};
}

BoxReply RealSystemMessage(const BoxRequest& r) {
  // No owner and no modality: every window of the program stays usable while it is up.
  QPointer<QMessageBox> box = new QMessageBox(QMessageBox::NoIcon, Q(r.caption), Q(r.text), QMessageBox::Ok);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
  FitCaption(*box);
  QEventLoop loop;
  QObject::connect(box, &QObject::destroyed, &loop, &QEventLoop::quit);
  const RunningBox running([&] {
    if (box) box->close();
  });
  box->show();
  loop.exec();
  return {mrOk, {}};
}

}  // namespace

BoxReply ShowRealBox(const BoxRequest& request) {
  switch (request.kind) {
    case BoxKind::Confirmation:
      return RealConfirmation(request);
    case BoxKind::Notice:
      return RealOkOnly(request, QMessageBox::NoIcon);
    case BoxKind::ExceptionNotice:
      return RealOkOnly(request, QMessageBox::Critical);
    case BoxKind::OkCancel:
      return RealOkCancel(request);
    case BoxKind::SystemMessage:
      return RealSystemMessage(request);
    case BoxKind::OpenFile:
    case BoxKind::ModalForm:
      break;  // their owners show them
  }
  return {CloseResultOf(request.kind), {}};
}

void SetBoxHandlerForTesting(BoxHandler handler) { Handler() = std::move(handler); }

bool BoxHandlerInstalled() { return static_cast<bool>(Handler()); }

int CloseResultOf(BoxKind kind) {
  switch (kind) {
    case BoxKind::Notice:
    case BoxKind::ExceptionNotice:
    case BoxKind::SystemMessage:
      return mrOk;
    default:
      return mrCancel;
  }
}

RunningBox::RunningBox(std::function<void()> closer) : closer_(std::move(closer)) { Running().push_back(&closer_); }

RunningBox::~RunningBox() { Running().remove(&closer_); }

void CloseRunningBoxes() {
  // A closer may end a box whose own scope then unregisters; work on a copy.
  const std::list<std::function<void()>*> now = Running();
  for (auto* closer : now) {
    const auto& still = Running();
    if (std::find(still.begin(), still.end(), closer) != still.end()) (*closer)();
  }
}

BoxReply RunBox(const BoxRequest& request, const std::function<BoxReply()>& real) {
  const int closeResult = CloseResultOf(request.kind);
  if (Application && Application->Terminated()) return {closeResult, {}};
  BoxReply reply;
  {
    const ModalScope modal(request.kind != BoxKind::SystemMessage);
    if (Handler()) {
      reply = Handler()(request);
    } else if (real) {
      reply = real();
    } else {
      reply = ShowRealBox(request);
    }
  }
  // A box that was up when the terminate request came gives its close result.
  if (Application && Application->Terminated()) return {closeResult, {}};
  return reply;
}

int ConfirmationDialog(const std::string& text) {
  BoxRequest r;
  r.kind = BoxKind::Confirmation;
  r.text = text;
  r.caption = "Confirm";
  return RunBox(r, {}).result;
}

void NoticeBox(const std::string& text) {
  BoxRequest r;
  r.kind = BoxKind::Notice;
  r.text = text;
  r.caption = AppTitle();
  RunBox(r, {});
}

void ExceptionNotice(const std::string& message) {
  BoxRequest r;
  r.kind = BoxKind::ExceptionNotice;
  r.text = ExceptionNoticeText(message);
  r.caption = AppTitle();
  RunBox(r, {});
}

void SystemMessageBox(const std::string& text, const std::string& caption) {
  BoxRequest r;
  r.kind = BoxKind::SystemMessage;
  r.text = text;
  r.caption = caption;
  RunBox(r, {});
}
