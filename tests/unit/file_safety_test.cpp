// What a save does to the files it touches when things go wrong: a file or folder the
// user may not write, a full disk, links. CI runs as root, who writes anything; these
// run in a child process dropped to the user nobody, so they fail as a real user's do.
#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <functional>

#include "as_user.h"
#include "platform/forms/exception.h"
#include "platform/forms/list_items.h"
#include "platform/os/files.h"
#include "platform/os/profile.h"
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

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::optional<std::string> Attribute(const std::string& path, const char* name) {
  char value[4096];
  const ssize_t n = getxattr(path.c_str(), name, value, sizeof value);
  if (n < 0) return std::nullopt;
  return std::string(value, static_cast<size_t>(n));
}

bool SetAttribute(const std::string& path, const char* name, const std::string& value) {
  return setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0;
}

constexpr char kAccessAcl[] = "system.posix_acl_access";
constexpr char kDefaultAcl[] = "system.posix_acl_default";
constexpr char kUserAttribute[] = "user.vexlor-origin";

// The ACL u::rw,u:<reader>:r,g::-,m::r,o::- as the kernel takes and gives it.
std::string AclLettingRead(uid_t reader) {
  std::string bytes;
  const posix_acl_xattr_header header{POSIX_ACL_XATTR_VERSION};
  bytes.append(reinterpret_cast<const char*>(&header), sizeof header);
  const auto add = [&](int tag, int perm, uint32_t id) {
    const posix_acl_xattr_entry e{static_cast<__le16>(tag), static_cast<__le16>(perm), id};
    bytes.append(reinterpret_cast<const char*>(&e), sizeof e);
  };
  constexpr auto kNone = static_cast<uint32_t>(ACL_UNDEFINED_ID);
  add(ACL_USER_OBJ, ACL_READ | ACL_WRITE, kNone);
  add(ACL_USER, ACL_READ, reader);
  add(ACL_GROUP_OBJ, 0, kNone);
  add(ACL_MASK, ACL_READ, kNone);
  add(ACL_OTHER, 0, kNone);
  return bytes;
}

// The permissions the ACL gives the user by name, -1 when it names them not.
int AclPermissionsOf(const std::string& acl, uid_t user) {
  for (size_t at = sizeof(posix_acl_xattr_header); at + sizeof(posix_acl_xattr_entry) <= acl.size();
       at += sizeof(posix_acl_xattr_entry)) {
    posix_acl_xattr_entry e{};
    std::memcpy(&e, acl.data() + at, sizeof e);
    if (e.e_tag == ACL_USER && e.e_id == user) return e.e_perm;
  }
  return -1;
}

// What the folder's file system keeps: user attributes, ACLs (tmpfs may lack either).
struct Support {
  bool userAttributes = false;
  bool acls = false;
};

Support AttributesIn(const TempDir& dir, uid_t reader) {
  const std::string probe = dir.File("probe");
  WriteBytes(probe, "");
  const Support s{SetAttribute(probe, kUserAttribute, "x"), SetAttribute(probe, kAccessAcl, AclLettingRead(reader))};
  unlink(probe.c_str());
  return s;
}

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
  EXPECT_EQ(RunAsUser([&] { return os::ReplaceFileAtName(locator, "/srv/b.dat", 0644) ? kSaved : kRefused; }),
            kRefused);
  EXPECT_EQ(ReadBytes(victim), "precious");

  // A hard link at the name is no way to write the file it shares: replaced in an open
  // folder, refused in a closed one.
  chmod(dir.path().c_str(), 0777);
  unlink(locator.c_str());
  ASSERT_EQ(link(victim.c_str(), locator.c_str()), 0);
  EXPECT_EQ(RunAsUser([&] { return os::ReplaceFileAtName(locator, "/srv/d.dat", 0644) ? kSaved : kRefused; }), kSaved);
  EXPECT_EQ(ReadBytes(victim), "precious");
  EXPECT_EQ(ReadBytes(locator), "/srv/d.dat");
  ASSERT_EQ(unlink(locator.c_str()), 0);
  ASSERT_EQ(link(victim.c_str(), locator.c_str()), 0);
  chmod(dir.path().c_str(), 0555);
  EXPECT_EQ(RunAsUser([&] { return os::ReplaceFileAtName(locator, "/srv/e.dat", 0644) ? kSaved : kRefused; }),
            kRefused);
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

// Each writer replaces the file by a new one (a new inode), and the new one must carry what
// the old one did: the ACL giving a user read access, and an attribute of the user's.
TEST(SaveIdentity, TheACLAndAttributesOutliveTheRename) {
  const std::optional<UserIds> nobody = LookUpUser("nobody");
  ASSERT_TRUE(nobody);
  struct Case {
    const char* what;
    std::function<bool(const std::string&)> save;
    std::optional<mode_t> fixedMode;  // the writer's own permissions, else the old file's
  } cases[] = {
      {"the list", [](const std::string& p) { return SaveList(p) == kSaved; }, std::nullopt},
      {"the settings file",
       [](const std::string& p) { return os::WritePrivateProfileString("ACTIONS", "action", "0", p); }, std::nullopt},
      {"the locator", [](const std::string& p) { return os::ReplaceFileAtName(p, "/srv/a.dat", 0644); }, 0644},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const Support support = AttributesIn(dir, nobody->uid);
    if (!support.userAttributes && !support.acls) GTEST_SKIP() << dir.path() << " keeps neither attributes nor ACLs";
    const std::string path = dir.File("saved.dat");
    WriteBytes(path, kOld);
    chmod(path.c_str(), 0600);
    const std::string acl = AclLettingRead(nobody->uid);
    if (support.acls) {
      ASSERT_TRUE(SetAttribute(path, kAccessAcl, acl));
    }
    if (support.userAttributes) {
      ASSERT_TRUE(SetAttribute(path, kUserAttribute, "scanner"));
    }
    const mode_t mode = ModeOf(path);
    const ino_t before = InodeOf(path);

    ASSERT_TRUE(c.save(path)) << c.what;
    EXPECT_NE(ReadBytes(path), kOld) << c.what;
    EXPECT_NE(InodeOf(path), before) << c.what << ": written in place, the rename was not tried";
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"saved.dat"}) << c.what;
    if (support.userAttributes) {
      EXPECT_EQ(Attribute(path, kUserAttribute), std::optional<std::string>("scanner")) << c.what;
    }
    if (support.acls) {
      const std::optional<std::string> kept = Attribute(path, kAccessAcl);
      ASSERT_TRUE(kept) << c.what << ": the ACL is gone";
      if (c.fixedMode) {
        // The fixed mode caps the ACL's mask, but the user it names keeps the entry.
        EXPECT_EQ(AclPermissionsOf(*kept, nobody->uid), ACL_READ) << c.what;
        EXPECT_EQ(ModeOf(path), *c.fixedMode) << c.what;
      } else {
        EXPECT_EQ(*kept, acl) << c.what;
        EXPECT_EQ(ModeOf(path), mode) << c.what;
      }
    }
  }
}

TEST(SaveIdentity, AFileWithoutAnACLGetsNoneFromItsFolder) {
  const std::optional<UserIds> nobody = LookUpUser("nobody");
  ASSERT_TRUE(nobody);
  TempDir dir;
  if (!AttributesIn(dir, nobody->uid).acls) GTEST_SKIP() << dir.path() << " keeps no ACLs";
  const std::string path = dir.File("list.dat");
  WriteBytes(path, kOld);
  chmod(path.c_str(), 0600);
  // New files in the folder are made with this ACL, the file beside the old one too.
  ASSERT_TRUE(SetAttribute(dir.path(), kDefaultAcl, AclLettingRead(nobody->uid)));
  EXPECT_EQ(SaveList(path), kSaved);
  EXPECT_EQ(ReadBytes(path), kNew);
  EXPECT_FALSE(Attribute(path, kAccessAcl)) << "the save gave the file an ACL";
  EXPECT_EQ(ModeOf(path), 0600u);
}

// Where renaming a new file over the old would lose something, the old file is written:
// same inode, new content under every name, nothing left beside it.
TEST(SaveIdentity, WrittenInPlaceWhereARenameWouldLoseWhatTheFileIs) {
  const std::optional<UserIds> nobody = LookUpUser("nobody");
  ASSERT_TRUE(nobody);
  struct Case {
    const char* what;
    std::function<void(const TempDir&, const std::string&)> prepare;
    std::vector<std::string> names;
    bool asUser;
  } cases[] = {
      {"a file with a second name (hard link)",
       [](const TempDir& dir, const std::string& path) {
         ASSERT_EQ(link(path.c_str(), dir.File("other.dat").c_str()), 0);
       },
       {"list.dat", "other.dat"},
       false},
      // Its attributes cannot be read, so they cannot be carried over either.
      {"a file its owner may write but not read",
       [&](const TempDir& dir, const std::string& path) {
         chmod(dir.path().c_str(), 0777);
         if (getuid() == 0) {
           ASSERT_EQ(chown(path.c_str(), nobody->uid, nobody->gid), 0);
         }
         SetAttribute(path, kUserAttribute, "scanner");
         ASSERT_EQ(chmod(path.c_str(), 0200), 0);
       },
       {"list.dat"},
       true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.File("list.dat");
    WriteBytes(path, kOld);
    chmod(path.c_str(), 0644);
    c.prepare(dir, path);
    const std::optional<std::string> attribute = Attribute(path, kUserAttribute);
    const ino_t before = InodeOf(path);
    EXPECT_EQ(c.asUser ? RunAsUser([&] { return SaveList(path); }) : SaveList(path), kSaved) << c.what;
    EXPECT_EQ(InodeOf(path), before) << c.what;
    for (const std::string& name : c.names) EXPECT_EQ(ReadBytes(dir.File(name)), kNew) << c.what << ": " << name;
    EXPECT_EQ(Names(dir.path()), c.names) << c.what;
    EXPECT_EQ(Attribute(path, kUserAttribute), attribute) << c.what;
  }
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
