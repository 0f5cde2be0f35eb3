#include "platform/forms/application.h"

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <algorithm>

#include "platform/forms/deferred_icons.h"
#include "platform/forms/dialogs.h"
#include "platform/forms/exception.h"
#include "platform/forms/form.h"
#include "platform/forms/help_viewer.h"
#include "platform/os/help.h"

TApplication* Application = nullptr;

void CallHandler(const TNotifyEvent& handler, TObject* sender) {
  if (!handler) return;
  try {
    handler(sender);
  } catch (...) {
    if (Application) Application->HandleException();
  }
}

TApplication::TApplication(int& argc, char** argv) {
  // A form's menu bar belongs to its fixed layout, as the form describes it. Offering it
  // to a desktop's global menu would also ask the session bus first, before the first
  // window shows, and without a bus, start one.
  QCoreApplication::setAttribute(Qt::AA_DontUseNativeMenuBar);
  if (!QApplication::instance()) ownApp_ = std::make_unique<QApplication>(argc, argv);
  // Which window closing ends the program is the form layer's decision, not Qt's.
  QApplication::setQuitOnLastWindowClosed(false);
  UseDeferredIconsStyle();
  qApp->installEventFilter(this);
  Application = this;
}

TApplication::~TApplication() {
  qApp->removeEventFilter(this);
  CloseHelpViewer();
  // Later forms may refer to earlier ones; they go first.
  while (!forms_.empty()) {
    OwnedForm owned = std::move(forms_.back());
    forms_.pop_back();
    activeForm_ = nullptr;
    owned.form.reset();
    if (owned.clearReference) owned.clearReference();
  }
  if (Application == this) Application = nullptr;
}

void TApplication::Initialize() {}

void TApplication::SetTitle(const std::string& title) {
  title_ = title;
  QCoreApplication::setApplicationName(QString::fromStdString(title));
}

void TApplication::Adopt(std::unique_ptr<TForm> form, std::function<void()> clearReference) {
  TForm* f = form.get();
  forms_.push_back(OwnedForm{std::move(form), std::move(clearReference)});
  f->DoCreate();
  if (f->DesignVisible()) f->SetVisible(true);
}

void TApplication::Run() {
  if (terminated_) return;
  running_ = true;
  QApplication::exec();
  running_ = false;
}

void TApplication::Terminate() {
  terminated_ = true;
  CloseRunningBoxes();
  // Only a running loop is told: before it runs, Run checks the flag; and Qt's exit
  // would make every later event loop of the process return at once.
  if (running_) QCoreApplication::exit(0);
}

int TApplication::MessageBox(const std::string& text, const std::string& caption, int flags) {
  BoxRequest request;
  request.kind = (flags & MB_OKCANCEL) ? BoxKind::OkCancel : BoxKind::Notice;
  request.text = text;
  request.caption = caption;
  return RunBox(request, {}).result;
}

void TApplication::ShowException(const std::exception& e) { ExceptionNotice(e.what()); }

void TApplication::HandleException() {
  try {
    throw;
  } catch (const std::exception& e) {
    ShowException(e);
  } catch (...) {
    ShowException(Exception("An unknown failure occurred"));
  }
}

void TApplication::Activate(TForm* form) {
  activeForm_ = form;
  form->DoActivate();
}

void TApplication::FormShown(TForm* form) {
  if (terminated_) return;
  pendingReports_.push_back(form);
  Activate(form);
}

void TApplication::FormWindowActivated(TForm* form) {
  if (terminated_ || modalDepth_ > 0 || form->IsModal()) return;
  const auto pending = std::find(pendingReports_.begin(), pendingReports_.end(), form);
  if (pending != pendingReports_.end()) {
    // The window system confirming an activation we already ran.
    pendingReports_.erase(pendingReports_.begin(), pending + 1);
    return;
  }
  if (!pendingReports_.empty()) return;  // stale: an earlier window's report arriving late
  if (form == activeForm_) return;       // back from a box, a dialog or another program
  Activate(form);
}

void TApplication::FormHidden(TForm* form) {
  pendingReports_.erase(std::remove(pendingReports_.begin(), pendingReports_.end(), form), pendingReports_.end());
  if (activeForm_ == form) activeForm_ = nullptr;
}

bool TApplication::Help(int command, long data, TForm* window) {
  const std::string& own = window ? window->HelpFile() : std::string();
  os::HelpRequest request{os::ResolveHelpFile(own.empty() ? helpFile_ : own), command, data};
  std::string error;
  if (ShowHelp(request, &error)) return true;
  NoticeBox(error);
  return false;
}

bool TApplication::ShowHelp(const os::HelpRequest& request, std::string* error) {
  if (const HelpHandler& handler = HelpHandlerForTesting()) return handler(request, error);
  std::optional<os::HelpDocument> document = os::ReadHelpFile(request.file, error);
  if (!document) return false;
  if (!helpViewer_) helpViewer_ = std::make_unique<THelpViewer>();
  helpViewer_->Open(std::move(*document), os::RequestedTopic(request));
  return true;
}

void TApplication::CloseHelpViewer() { helpViewer_.reset(); }

bool TApplication::HelpCommand(int command, long data) { return Help(command, data, activeForm_); }

bool TApplication::HelpContext(int context) { return Help(os::HELP_CONTEXT, context, activeForm_); }

bool TApplication::HelpFor(QWidget* focus) {
  for (QWidget* w = focus; w; w = w->isWindow() ? nullptr : w->parentWidget()) {
    if (const int context = HelpContextOf(w))
      return Help(os::HELP_CONTEXT, context, dynamic_cast<TForm*>(focus->window()));
  }
  return false;
}

bool TApplication::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_F1) {
    // Key events reach the focused control first; taken there, F1 is answered once.
    if (auto* widget = qobject_cast<QWidget*>(watched)) {
      HelpFor(widget);
      return true;
    }
  }
  // Once the user acts, the window system's reports are current again.
  if (!pendingReports_.empty() && (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::KeyPress)) {
    pendingReports_.clear();
  }
  return QObject::eventFilter(watched, event);
}
