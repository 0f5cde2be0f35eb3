// What a save does to the files it touches when things go wrong: a file or folder the
// user may not write, a full disk, links. CI runs as root, who writes anything; these
// run in a child process dropped to the user nobody, so they fail as a real user's do.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <functional>

#include "platform/forms/exception.h"
#include "platform/forms/list_items.h"
#include "platform/os/files.h"
#include "temp_dir.h"

using namespace testing_support;

namespace {

// Runs `body` in a child process as an unprivileged user (nobody, when this runs as
// root), with an optional limit on the size of files it writes; returns what it returned.
int AsUser(const std::function<int()>& body, rlim_t fileSizeLimit = RLIM_INFINITY) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (getuid() == 0) {
      const passwd* nobody = getpwnam("nobody");
      if (!nobody || setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(90);
    }
    if (fileSizeLimit != RLIM_INFINITY) {
      signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{fileSizeLimit, fileSizeLimit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

constexpr int kSaved = 0;
constexpr int kRefused = 1;

// Saves two lines over `path` as the list does; kRefused when it reports the failure
// with its message.
int SaveList(const std::string& path) {
  TListItems items;
  items.Add("new one");
  items.Add("new two");
  try {
    items.SaveToFile(path);
    return kSaved;
  } catch (const Exception& e) {
    return std::string(e.what()) == "Cannot create file " + path ? kRefused : 2;
  }
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

const std::string kOld = "old entry\r\n";
const std::string kNew = "new one\r\nnew two\r\n";

}  // namespace

TEST(SaveSafety, FilesAndFoldersTheUserMayNotWrite) {
  struct Case {
    const char* what;
    mode_t folder, file;
    int outcome;
    std::string after;
  } cases[] = {
      {"a read-only file in a closed folder", 0755, 0644, kRefused, kOld},
      {"a read-only file in an open folder", 0777, 0444, kRefused, kOld},  // not replaced behind its back
      {"a writable file in a closed folder", 0755, 0666, kSaved, kNew},    // written in place
      {"a writable file in an open folder", 0777, 0666, kSaved, kNew},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.File("list.dat");
    WriteBytes(path, kOld);
    chmod(path.c_str(), c.file);
    chmod(dir.path().c_str(), c.folder);
    EXPECT_EQ(AsUser([&] { return SaveList(path); }), c.outcome) << c.what;
    EXPECT_EQ(ReadBytes(path), c.after) << c.what;
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"list.dat"}) << c.what << ": something left behind";
  }
}

TEST(SaveSafety, AFullDiskLeavesTheOldFileWhole) {
  TempDir dir;
  const std::string path = dir.File("list.dat");
  const std::string old(4000, 'o');
  WriteBytes(path, old);
  chmod(dir.path().c_str(), 0777);
  chmod(path.c_str(), 0666);
  // The new list is larger than the limit lets any file grow.
  const int outcome = AsUser(
      [&] {
        TListItems items;
        for (int i = 0; i < 500; ++i) items.Add("an entry that takes some room " + std::to_string(i));
        try {
          items.SaveToFile(path);
          return kSaved;
        } catch (const Exception&) {
          return kRefused;
        }
      },
      1024);
  EXPECT_EQ(outcome, kRefused);
  EXPECT_EQ(ReadBytes(path), old);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"list.dat"});
}

TEST(SaveSafety, ASaveWritesThroughALinkAndKeepsThePermissions) {
  TempDir dir;
  const std::string target = dir.File("real.dat");
  const std::string link = dir.File("list.dat");
  WriteBytes(target, kOld);
  chmod(target.c_str(), 0640);
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(SaveList(link), kSaved);
  struct stat st {};
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadBytes(target), kNew);
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(LocatorSafety, NeverWrittenThroughALinkEvenInPlace) {
  TempDir dir;
  const std::string victim = dir.File("victim");
  const std::string locator = dir.File("Gdata.loc");
  WriteBytes(victim, "precious");
  chmod(victim.c_str(), 0666);
  ASSERT_EQ(symlink(victim.c_str(), locator.c_str()), 0);
  // In an open folder the link is replaced by the locator.
  chmod(dir.path().c_str(), 0777);
  EXPECT_EQ(AsUser([&] { return os::ReplaceFileAtName(locator, "/srv/a.dat", 0644) ? kSaved : kRefused; }), kSaved);
  EXPECT_EQ(ReadBytes(victim), "precious");
  EXPECT_EQ(ReadBytes(locator), "/srv/a.dat");

  // In a closed folder a link cannot be replaced, and is not followed either.
  unlink(locator.c_str());
  ASSERT_EQ(symlink(victim.c_str(), locator.c_str()), 0);
  chmod(dir.path().c_str(), 0755);
  EXPECT_EQ(AsUser([&] { return os::ReplaceFileAtName(locator, "/srv/b.dat", 0644) ? kSaved : kRefused; }), kRefused);
  EXPECT_EQ(ReadBytes(victim), "precious");

  // A locator file the user may write, in a closed folder, is written in place.
  unlink(locator.c_str());
  WriteBytes(locator, std::string(100, 'x'));
  chmod(locator.c_str(), 0666);
  EXPECT_EQ(AsUser([&] { return os::ReplaceFileAtName(locator, "/srv/c.dat", 0644) ? kSaved : kRefused; }), kSaved);
  EXPECT_EQ(ReadBytes(locator), "/srv/c.dat");
}
