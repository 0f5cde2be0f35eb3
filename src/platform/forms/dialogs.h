#pragma once
// The modal boxes and dialogs of the form services. Every one of them runs through
// RunBox, which keeps the application's modal state and its terminate rule, and hands
// the request to a test's script when one is installed instead of showing it.
#include <functional>
#include <string>

class QWidget;

// Results, as the form library numbers them.
enum TModalResult : int { mrNone = 0, mrOk = 1, mrCancel = 2, mrYes = 6, mrNo = 7 };
inline constexpr int MB_OK = 0;
inline constexpr int MB_OKCANCEL = 1;
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;

enum class BoxKind {
  Confirmation,     // question, Yes / No; 6, 7, or 2 when closed from the title bar
  Notice,           // text and OK, captioned with the application title
  OkCancel,         // the application's message box with OK / Cancel; 1 or 2
  ExceptionNotice,  // stop icon, OK, captioned with the application title
  OpenFile,         // the open-file dialog; result 1 with a file name, or 2
  SystemMessage,    // a system message box with no owner (disables no window)
  ModalForm,        // a form shown modally
};

struct BoxRequest {
  BoxKind kind = BoxKind::Notice;
  std::string text;           // the message; the open-file dialog's title
  std::string caption;        // the window caption
  std::string fileName;       // the open-file dialog's initial name
  QWidget* window = nullptr;  // a modal form's window
};

struct BoxReply {
  int result = mrNone;
  std::string fileName;  // the open-file dialog's confirmed full path
};

using BoxHandler = std::function<BoxReply(const BoxRequest&)>;

// Installs a handler that answers every box instead of the user; an empty handler
// brings the real dialogs back.
void SetBoxHandlerForTesting(BoxHandler handler);
bool BoxHandlerInstalled();

// The real box or dialog for a request, as users get it (for tests that look at one).
BoxReply ShowRealBox(const BoxRequest& request);

// The result a box gives when it is closed without an answer (Cancel, or the title bar).
int CloseResultOf(BoxKind kind);

// Runs one box: at once with its close result when the program is terminating, else
// through the test handler or `real`, modally unless it is a system message.
BoxReply RunBox(const BoxRequest& request, const std::function<BoxReply()>& real);

// The confirmation dialog ("Confirm", question icon, "&Yes" default, "&No" on Esc).
int ConfirmationDialog(const std::string& text);
// The notice box: the text, one "OK" button, no icon, the application title as caption.
void NoticeBox(const std::string& text);
// The exception notice: stop icon, OK, the application title; a full stop is appended
// as the rule of the exception notice says.
void ExceptionNotice(const std::string& message);
// A system message box with no owner window: it disables none of the program's windows,
// and returns when the user closes it.
void SystemMessageBox(const std::string& text, const std::string& caption);

// Closes every real box that is up, with its close result (the terminate request).
void CloseRunningBoxes();

// Registers how to close a real box while it is up, for CloseRunningBoxes.
class RunningBox {
 public:
  explicit RunningBox(std::function<void()> closer);
  ~RunningBox();
  RunningBox(const RunningBox&) = delete;
  RunningBox& operator=(const RunningBox&) = delete;

 private:
  std::function<void()> closer_;
};
