/*
 * Runs the test X client program and talks to it over its standard streams, one line at a time.
 * Each factory builds the command (the client path, plus a TCP or user prefix where needed), and
 * the private constructor starts it and reads its "<index> 0x<id>" lines until "ready". ok() holds
 * only when exactly one id came per spec. Each command method then writes one line and compares
 * the very next line with its acknowledgement. Calls must therefore go one after another, and any
 * unread report such as "closed N" makes the next acknowledgement fail.
 */
#include "x_client.h"

#include <cstdlib>

namespace testing_support {

// The environment variable overrides the path; otherwise the bare program name is used.
std::string TestClientPath() {
  const char* p = std::getenv("VEXLOR_TEST_CLIENT");
  return p ? p : "x_test_client";
}

namespace {
std::vector<std::string> Argv(const std::vector<std::string>& specs) {
  std::vector<std::string> argv{TestClientPath()};
  argv.insert(argv.end(), specs.begin(), specs.end());
  return argv;
}
}  // namespace

XClient::XClient(const XServer& server, const std::vector<std::string>& specs)
    : XClient(Argv(specs), server.Env(), specs.size()) {}

XClient XClient::OverTcp(const XServer& server, const std::vector<std::string>& specs) {
  std::vector<std::string> argv = server.RemotePrefix();
  const std::vector<std::string> client = Argv(specs);
  argv.insert(argv.end(), client.begin(), client.end());
  return XClient(argv, server.RemoteEnv(), specs.size());
}

XClient XClient::AsUser(const XServer& server, uid_t uid, gid_t gid, const std::vector<std::string>& options,
                        const std::vector<std::string>& specs) {
  // The build may lie in a folder the user cannot enter: the user runs a copy, from "/".
  std::vector<std::string> argv{
      "setpriv",   "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid), "--clear-groups", "env",
      "--chdir=/", ReachableByAll(TestClientPath())};
  // Options go ahead of the specs because the client reads leading "--" arguments first.
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), specs.begin(), specs.end());
  return XClient(argv, server.Env(), specs.size());
}

XClient::XClient(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, size_t windows)
    : child_(argv, env) {
  for (;;) {
    const std::string line = child_.ReadLine(10000);
    // An empty line means the client gave no line within 10 s or ended. The constructor then
    // returns with ok_ still false.
    if (line.empty()) return;
    if (line == "ready" || line.rfind("ready ", 0) == 0) {
      readyLine_ = line;
      break;
    }
    // Keeps what follows the first space, so "0 0x400001" yields "0x400001". A line with no space
    // is kept whole, because npos + 1 wraps to 0.
    ids_.push_back(line.substr(line.find(' ') + 1));
  }
  ok_ = ids_.size() == windows;
}

bool XClient::Destroy(size_t index) {
  child_.WriteLine("destroy " + std::to_string(index));
  return child_.ReadLine(10000) == "destroyed";
}

bool XClient::Rename(size_t index, const std::string& caption) {
  child_.WriteLine("rename " + std::to_string(index) + " " + caption);
  return child_.ReadLine(10000) == "renamed";
}

bool XClient::Reclass(size_t index, const std::string& instanceAndClass) {
  child_.WriteLine("reclass " + std::to_string(index) + " " + instanceAndClass);
  return child_.ReadLine(10000) == "reclassed";
}

// A flood can take far longer than the other commands, so it gets 60 s. substr(8) drops the
// "flooded " prefix.
std::string XClient::Flood(size_t count, const std::string& caption) {
  child_.WriteLine("flood " + std::to_string(count) + " " + caption);
  const std::string line = child_.ReadLine(60000);
  return line.rfind("flooded ", 0) == 0 ? line.substr(8) : std::string();
}

bool XClient::Grab() {
  child_.WriteLine("grab");
  return child_.ReadLine(10000) == "grabbed";
}

bool XClient::Ungrab() {
  child_.WriteLine("ungrab");
  return child_.ReadLine(10000) == "ungrabbed";
}

bool XClient::Admit(const std::string& name) {
  child_.WriteLine("admit " + name);
  return child_.ReadLine(10000) == "admitted";
}

bool XClient::SetRootClients(size_t count) {
  child_.WriteLine("rootclients " + std::to_string(count));
  return child_.ReadLine(10000) == "set";
}

// Only the next line is checked, so a different line, or none within the time, yields false.
bool XClient::WaitClosed(size_t index, int timeoutMs) {
  return child_.ReadLine(timeoutMs) == "closed " + std::to_string(index);
}

}  // namespace testing_support
