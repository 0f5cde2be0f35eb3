#pragma once
// Runs the test X client with window specs and knows the windows it made.
#include <string>
#include <vector>

#include "process.h"
#include "x_server.h"

namespace testing_support {

class XClient {
 public:
  XClient(const XServer& server, const std::vector<std::string>& specs);
  // A client that connects over TCP, as one from another machine would.
  static XClient OverTcp(const XServer& server, const std::vector<std::string>& specs);
  // A client of an ordinary user's (needs root), with the client's --options first.
  static XClient AsUser(const XServer& server, uid_t uid, gid_t gid, const std::vector<std::string>& options,
                        const std::vector<std::string>& specs);
  // The line the client printed after "ready" (its "closed ..." report, say), or empty.
  std::string NextLine(int timeoutMs = 10000) { return child_.ReadLine(timeoutMs); }
  void Signal(int sig) { child_.Signal(sig); }
  // "ready", with the client's clock after it when started with --stamp.
  const std::string& ReadyLine() const { return readyLine_; }
  bool Running() { return child_.Running(); }
  bool ok() const { return ok_; }
  pid_t pid() const { return child_.pid(); }
  const std::vector<std::string>& ids() const { return ids_; }  // "0x..." per spec
  // Destroys the window of spec `index`; returns once the server has done it.
  bool Destroy(size_t index);
  // Gives the window of spec `index` a new caption; returns once the server has it.
  bool Rename(size_t index, const std::string& caption);
  // Gives the window of spec `index` a new WM_CLASS ("instance,Class").
  bool Reclass(size_t index, const std::string& instanceAndClass);
  // Makes a mapped window and `count` short-lived ones in bursts, retitling as it goes;
  // returns the mapped window's id ("0x..."), which ends with `caption`, or empty.
  std::string Flood(size_t count, const std::string& caption);
  // Grabs the server (XGrabServer), or lets it go; returns once the server has done it.
  bool Grab();
  bool Ungrab();
  // Lets the local user `name` connect without a cookie (xhost +SI:localuser:NAME).
  bool Admit(const std::string& name);
  // Sets the root's _NET_CLIENT_LIST, as any client may, to `count` entries naming its first window.
  bool SetRootClients(size_t count);
  // Waits until the client reports WM_DELETE_WINDOW for the window of spec `index`.
  bool WaitClosed(size_t index, int timeoutMs = 10000);
  // Waits for the client to end; its wait status, or -1 on time-out.
  int Wait(int timeoutMs) { return child_.Wait(timeoutMs); }

 private:
  XClient(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, size_t windows);

  Child child_;
  std::vector<std::string> ids_;
  std::string readyLine_;
  bool ok_ = false;
};

std::string TestClientPath();

}  // namespace testing_support
