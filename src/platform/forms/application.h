#pragma once
// The application object: title, help file and help viewer, creation of forms, the
// message loop, the terminate request, and the program's idea of which form is active.
#include <QObject>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QApplication;
class TForm;
class THelpViewer;

namespace os {
struct HelpRequest;
}  // namespace os

using TObject = QObject;
using TNotifyEvent = std::function<void(TObject* Sender)>;

// Calls an event handler as the form library does: an exception that escapes it is
// shown in the exception notice, and the program carries on.
void CallHandler(const TNotifyEvent& handler, TObject* sender);

class TApplication : public QObject {
 public:
  // Uses the running QApplication, or makes one from the program's arguments.
  TApplication(int& argc, char** argv);
  ~TApplication() override;

  void Initialize();
  void SetTitle(const std::string& title);
  const std::string& Title() const { return title_; }
  void SetHelpFile(const std::string& file) { helpFile_ = file; }
  const std::string& HelpFile() const { return helpFile_; }

  // Makes the form, stores it in `reference` before its creation handler runs, runs
  // that handler and, when its description marks it visible, shows it: the first show
  // runs the form's first activation before this returns. The application owns the
  // form from then on; the first form made is the main form.
  template <class T>
  void CreateForm(T*& reference) {
    auto form = std::make_unique<T>();
    reference = form.get();
    Adopt(std::move(form), [&reference] { reference = nullptr; });
  }

  // Runs the message loop until the terminate request reaches it; returns at once
  // when the request was made before.
  void Run();
  // Posts the quit request and returns. Boxes that are up close with their close
  // result, and boxes asked for later do not open.
  void Terminate();
  bool Terminated() const { return terminated_; }

  // The application's message box (OK or OK/Cancel); returns IDOK or IDCANCEL.
  int MessageBox(const std::string& text, const std::string& caption, int flags);
  void ShowException(const std::exception& e);
  // Shows the exception being handled; call from inside a catch block.
  void HandleException();

  // A help request, to the help file of the active window when it names one, else to the
  // application's; a file that cannot be shown is told in the notice box.
  bool HelpCommand(int command, long data);
  bool HelpContext(int context);
  // Opens the help viewer at the request's topic; false, with the reason, when the file
  // cannot be read or is not a help file.
  bool ShowHelp(const os::HelpRequest& request, std::string* error);
  // Closes the help viewer, if it is open.
  void CloseHelpViewer();

  TForm* MainForm() const { return forms_.empty() ? nullptr : forms_.front().form.get(); }
  TForm* ActiveForm() const { return activeForm_; }
  bool Running() const { return running_; }

  // --- used by the form layer ---
  // A form was shown and becomes the active form; its activation runs now.
  void FormShown(TForm* form);
  // The window system reports a form's window as activated.
  void FormWindowActivated(TForm* form);
  void FormHidden(TForm* form);
  int ModalDepth() const { return modalDepth_; }
  void EnterModal() { ++modalDepth_; }
  void LeaveModal() { --modalDepth_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct OwnedForm {
    std::unique_ptr<TForm> form;
    std::function<void()> clearReference;
  };
  void Adopt(std::unique_ptr<TForm> form, std::function<void()> clearReference);
  void Activate(TForm* form);
  bool Help(int command, long data, TForm* window);
  // F1: the help context of the focused control or, where it is 0, of the nearest
  // enclosing control that has one, up to the window.
  bool HelpFor(QWidget* focus);

  std::unique_ptr<QApplication> ownApp_;
  // Made at the first help request and kept; it goes before the toolkit does.
  std::unique_ptr<THelpViewer> helpViewer_;
  std::string title_;
  std::string helpFile_;
  std::vector<OwnedForm> forms_;
  TForm* activeForm_ = nullptr;
  // Forms activated by their show whose own activation report from the window system
  // has not come yet; reports for other forms until then are stale and ignored.
  std::vector<TForm*> pendingReports_;
  int modalDepth_ = 0;
  bool terminated_ = false;
  bool running_ = false;
};

extern TApplication* Application;
