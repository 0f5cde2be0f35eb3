#include "selvik/inputs.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/os/files.h"
#include "platform/os/text.h"

namespace selvik {

namespace {

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Why a file could not be read, from the errno its reading left.
std::string Reason(int error) { return error == ENOENT ? "it is missing" : os::ErrorText(error); }

// The file's bytes, or nothing and *error set.
std::optional<std::string> ReadInput(const std::string& path, std::size_t maxBytes, std::string* error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *error = Reason(errno);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = "it is no regular file";
    return std::nullopt;
  }
  // Read no further than needed to know it is too large.
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
    *error = "it is larger than 64 MiB";
    return std::nullopt;
  }
  errno = 0;
  std::optional<std::string> bytes = os::ReadWholeFile(path);
  if (!bytes) *error = errno ? Reason(errno) : "it cannot be read";
  return bytes;
}

std::string UserName(uid_t uid) {
  const passwd* pw = ::getpwuid(uid);
  return pw ? std::string(pw->pw_name) : std::to_string(uid);
}

std::string GroupName(gid_t gid) {
  const group* gr = ::getgrgid(gid);
  return gr ? std::string(gr->gr_name) : std::to_string(gid);
}

bool InGroup(uid_t uid, gid_t gid) {
  const passwd* pw = ::getpwuid(uid);
  if (!pw) return false;
  if (pw->pw_gid == gid) return true;
  const std::string name = pw->pw_name;  // getgrgid may reuse the buffer
  const group* gr = ::getgrgid(gid);
  if (!gr) return false;
  for (char** member = gr->gr_mem; member && *member; ++member) {
    if (name == *member) return true;
  }
  return false;
}

// The path and every folder above it, leaf first.
std::vector<std::string> Chain(const std::string& path) {
  std::vector<std::string> chain;
  std::string at = path;
  while (!at.empty()) {
    chain.push_back(at);
    if (at == "/") break;
    at = FolderOf(at);
  }
  return chain;
}

// What makes one entry of a chain writable by an untrusted user; empty when nothing.
// `below` is the next entry down, empty for the leaf.
std::string WhoMayWrite(const std::string& path, const std::string& below, gid_t trusted) {
  struct stat st {};
  // A symbolic link cannot be changed, only replaced through its folder.
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return {};
  if (st.st_uid != 0 && !InGroup(st.st_uid, trusted))
    return "its owner " + UserName(st.st_uid) + " is neither root nor in group " + GroupName(trusted);
  const bool groupMayWrite = (st.st_mode & S_IWGRP) && st.st_gid != trusted;
  const bool everyoneMayWrite = st.st_mode & S_IWOTH;
  if (!groupMayWrite && !everyoneMayWrite) return {};
  if (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) && !below.empty()) {
    struct stat child {};
    // In a sticky folder only root and the owner of a name may rename or remove it.
    if (::lstat(below.c_str(), &child) == 0 && child.st_uid == 0) return {};
  }
  return groupMayWrite ? "group " + GroupName(st.st_gid) + " may write it" : "everyone may write it";
}

}  // namespace

std::vector<std::string> WritabilityWarnings(const std::vector<std::string>& paths, gid_t trustedGroup) {
  std::vector<std::string> warnings;
  std::set<std::string> seen;
  const auto check = [&](const std::string& path) {
    const std::vector<std::string> chain = Chain(path);
    for (std::size_t i = 0; i < chain.size(); ++i) {
      if (!seen.insert(chain[i]).second) continue;
      const std::string who = WhoMayWrite(chain[i], i == 0 ? std::string() : chain[i - 1], trustedGroup);
      if (!who.empty()) {
        warnings.push_back(chain[i] + (i == 0 ? "" : " (above " + path + ")") +
                           " may be written by a user who is not trusted: " + who + "; such a user could lift a ban");
      }
    }
  };
  for (const std::string& path : paths) {
    check(path);
    // Where a link leads matters as much as the link.
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) && path != resolved) check(resolved);
  }
  return warnings;
}

Load LoadInputs(const std::string& systemDir) {
  Load load;
  load.locatorPath = systemDir + "/" + kLocatorName;
  const auto say = [&](Priority p, std::string text) { load.messages.push_back({p, std::move(text)}); };

  std::string error;
  struct stat located {};
  if (::lstat(load.locatorPath.c_str(), &located) != 0 && errno == ENOENT) return load;
  load.locatorFound = true;
  // The locator is a path and nothing else, far below this.
  const std::optional<std::string> locator = ReadInput(load.locatorPath, 1 << 16, &error);
  if (!locator) {
    say(Priority::Error,
        "cannot read the locator " + load.locatorPath + ": " + error + "; keeping the rules there were");
    return load;
  }
  // Its bytes exactly: Vexlor writes the path with nothing before or after it.
  if (locator->empty() || locator->front() != '/' || locator->find('\0') != std::string::npos) {
    say(Priority::Error, "the locator " + load.locatorPath + " names no full path; keeping the rules there were");
    return load;
  }
  load.dataPath = *locator;
  load.settingsPath = FolderOf(load.dataPath) + "/" + kSettingsName;

  if (const std::optional<std::string> data = ReadInput(load.dataPath, kMaxDataFileBytes, &error)) {
    std::string why;
    load.rules = Rules::FromDataFile(*data, &why);
    if (!load.rules)
      say(Priority::Error,
          "the data file " + load.dataPath + " is broken: it " + why + "; keeping the rules there were");
  } else {
    say(Priority::Error,
        "cannot read the data file " + load.dataPath + ": " + error + "; keeping the rules there were");
  }

  if (const std::optional<std::string> ini = ReadInput(load.settingsPath, kMaxDataFileBytes, &error)) {
    load.settings = ParseSettings(*ini);
  } else {
    say(Priority::Warning,
        "cannot read the settings " + load.settingsPath + ": " + error + "; keeping the settings there were");
  }

  struct stat system {};
  const gid_t trusted = ::stat(systemDir.c_str(), &system) == 0 ? system.st_gid : 0;
  std::vector<std::string> present;
  for (const std::string* path : {&load.locatorPath, &load.dataPath, &load.settingsPath}) {
    struct stat st {};
    if (::lstat(path->c_str(), &st) == 0) present.push_back(*path);
  }
  for (std::string& warning : WritabilityWarnings(present, trusted)) say(Priority::Warning, std::move(warning));
  return load;
}

std::vector<std::string> FoldersOf(const Load& load, const std::string& systemDir) {
  std::vector<std::string> folders{systemDir};
  if (!load.dataPath.empty() && FolderOf(load.dataPath) != systemDir) folders.push_back(FolderOf(load.dataPath));
  return folders;
}

}  // namespace selvik
