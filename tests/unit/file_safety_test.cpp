// What a save does to the files it touches when things go wrong: a file or folder the
// user may not write, a full disk, links. CI runs as root, who writes anything; these
// run in a child process dropped to the user nobody, so they fail as a real user's do.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <climits>

#include "platform/forms/exception.h"
#include "platform/forms/list_items.h"
#include "platform/os/files.h"
#include "as_user.h"
#include "temp_dir.h"

using namespace testing_support;

namespace {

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
      {"a read-only file in a closed folder", 0555, 0444, kRefused, kOld},
      {"a read-only file in an open folder", 0777, 0444, kRefused, kOld},  // not replaced behind its back
      {"a writable file in a closed folder", 0555, 0666, kSaved, kNew},    // written in place
      {"a writable file in an open folder", 0777, 0666, kSaved, kNew},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.File("list.dat");
    WriteBytes(path, kOld);
    chmod(path.c_str(), c.file);
    chmod(dir.path().c_str(), c.folder);
    EXPECT_EQ(RunAsUser([&] { return SaveList(path); }), c.outcome) << c.what;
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
  const int outcome = RunAsUser(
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
  EXPECT_EQ(RunAsUser([&] { return os::ReplaceFileAtName(locator, "/srv/a.dat", 0644) ? kSaved : kRefused; }), kSaved);
  EXPECT_EQ(ReadBytes(victim), "precious");
  EXPECT_EQ(ReadBytes(locator), "/srv/a.dat");

  // In a closed folder a link cannot be replaced, and is not followed either.
  unlink(locator.c_str());
  ASSERT_EQ(symlink(victim.c_str(), locator.c_str()), 0);
  chmod(dir.path().c_str(), 0555);
  EXPECT_EQ(RunAsUser([&] { return os::ReplaceFileAtName(locator, "/srv/b.dat", 0644) ? kSaved : kRefused; }), kRefused);
  EXPECT_EQ(ReadBytes(victim), "precious");

  // A locator file the user may write, in a closed folder, is written in place.
  chmod(dir.path().c_str(), 0777);
  unlink(locator.c_str());
  WriteBytes(locator, std::string(100, 'x'));
  chmod(dir.path().c_str(), 0555);
  chmod(locator.c_str(), 0666);
  EXPECT_EQ(RunAsUser([&] { return os::ReplaceFileAtName(locator, "/srv/c.dat", 0644) ? kSaved : kRefused; }), kSaved);
  EXPECT_EQ(ReadBytes(locator), "/srv/c.dat");
}

TEST(SaveSafety, TheFileKeepsItsOwner) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to hand files to other users";
  const std::optional<UserIds> nobody = LookUpUser("nobody");
  const std::optional<UserIds> daemon = LookUpUser("daemon");
  ASSERT_TRUE(nobody && daemon && nobody->uid != daemon->uid);
  TempDir dir;
  chmod(dir.path().c_str(), 0777);
  const std::string path = dir.File("list.dat");
  const auto ownedBy = [&](const UserIds& owner, mode_t mode) {
    WriteBytes(path, kOld);
    ASSERT_EQ(chown(path.c_str(), owner.uid, owner.gid), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  };
  const auto expectOwner = [&](const UserIds& owner, mode_t mode, const char* what) {
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, owner.uid) << what;
    EXPECT_EQ(st.st_gid, owner.gid) << what;
    EXPECT_EQ(st.st_mode & 07777, mode) << what;
    EXPECT_EQ(ReadBytes(path), kNew) << what;
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"list.dat"}) << what;
  };

  // Saved by root: replaced, and given back to its owner, who alone may read it.
  ownedBy(*nobody, 0600);
  EXPECT_EQ(SaveList(path), kSaved);
  expectOwner(*nobody, 0600, "saved by root");

  // Saved by another user who may write it but cannot hand a file to its owner: written
  // in place rather than taken over.
  ownedBy(*daemon, 0666);
  EXPECT_EQ(RunAsUser([&] { return SaveList(path); }), kSaved);
  expectOwner(*daemon, 0666, "saved by a user who may write it");
}

TEST(CreateSafety, AFileThatCannotBeWrittenWholeIsNotLeftBehind) {
  TempDir dir;
  chmod(dir.path().c_str(), 0777);
  const std::string path = dir.File("new.dat");
  const std::string banner(72, 'b');
  // Room for a part of it only: the part must not stay to pass for a data file.
  EXPECT_EQ(RunAsUser([&] { return os::CreateFileWith(path, banner) ? kSaved : kRefused; }, 10), kRefused);
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(RunAsUser([&] { return os::CreateFileWith(path, banner) ? kSaved : kRefused; }), kSaved);
  EXPECT_EQ(ReadBytes(path), banner);
}

TEST(ReadSafety, OnlyRegularFilesAreRead) {
  TempDir dir;
  const std::string fifo = dir.File("pipe.dat");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  // A pipe nobody writes to would block the program for ever.
  EXPECT_FALSE(os::ReadWholeFile(fifo).has_value());
  EXPECT_FALSE(os::ReadWholeFile(dir.path()).has_value());
  EXPECT_FALSE(os::ReadWholeFile("/dev/zero").has_value());
}

TEST(SaveSafety, AFileWithTheLongestNameAFolderTakesSaves) {
  TempDir dir;
  const std::string name(NAME_MAX - 4, 'n');
  const std::string path = dir.File(name + ".dat");
  WriteBytes(path, kOld);
  ASSERT_EQ(ReadBytes(path), kOld) << "the file system takes shorter names";
  EXPECT_EQ(SaveList(path), kSaved);
  EXPECT_EQ(ReadBytes(path), kNew);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{name + ".dat"});
}
