// The service's inputs: loads, reloads after a save, broken files, and warnings about
// who may write them.
#include "selvik/inputs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "fixtures.h"
#include "list_core/collation.h"
#include "list_core/lines.h"
#include "selvik/service.h"
#include "temp_dir.h"

using namespace selvik_test;
using testing_support::TempDir;
using testing_support::WriteBytes;

using prohibition::ItemCollation;
using prohibition::JoinLines;

namespace {

// Writes beside and renames over, as Vexlor saves.
void Save(const std::string& path, const std::string& bytes) {
  // Writing to a ".new" sibling and renaming it over the path replaces the file in one step, so
  // the service never reads a half-written file. A failed ASSERT_EQ here only returns from Save,
  // and the calling test carries on.
  const std::string beside = path + ".new";
  WriteBytes(beside, bytes);
  ASSERT_EQ(std::rename(beside.c_str(), path.c_str()), 0);
}

bool Mentions(const std::vector<std::string>& warnings, const std::string& path) {
  for (const std::string& w : warnings) {
    // rfind(..., 0) == 0 is a prefix test. Requiring a space after the path keeps a folder's name
    // from matching a warning about a file inside it: "…/above" does not match "…/above/list.dat
    // …", because '/' follows, not ' '.
    if (w.rfind(path + " ", 0) == 0) return true;
  }
  return false;
}

}  // namespace

TEST(SelvikInputs, WarnsOfEveryFileOrFolderAnUntrustedUserMayWrite) {
  if (!ThrowawayUser::Get().Ok()) GTEST_SKIP() << "needs root and useradd";
  const ThrowawayUser& user = ThrowawayUser::Get();
  constexpr uid_t kStranger = 61000;  // no account: in no group
  struct Case {
    const char* what;
    std::function<void(const std::string& above, const std::string& file)> make;
    bool fileWarned;
    bool aboveWarned;
  };
  // Each case changes the file, the folder above it, or both, away from the baseline. It then says
  // which of the two must be named in a warning.
  const Case cases[] = {
      {"root's, written by root alone", [](auto&, auto&) {}, false, false},
      {"a file of a stranger", [&](auto&, auto& f) { ASSERT_EQ(chown(f.c_str(), kStranger, 0), 0); }, true, false},
      {"a file of a member of the trusted group",
       [&](auto&, auto& f) { ASSERT_EQ(chown(f.c_str(), user.uid(), user.gid()), 0); }, false, false},
      {"a file everyone may write", [](auto&, auto& f) { chmod(f.c_str(), 0666); }, true, false},
      {"a file the trusted group may write",
       [&](auto&, auto& f) {
         ASSERT_EQ(chown(f.c_str(), 0, user.gid()), 0);
         chmod(f.c_str(), 0664);
       },
       false, false},
      {"a file another group may write",
       [](auto&, auto& f) {
         // Group 61001 is not the trusted group given to WritabilityWarnings, so its write bit on
         // the file must be warned of.
         ASSERT_EQ(chown(f.c_str(), 0, 61001), 0);
         chmod(f.c_str(), 0664);
       },
       true, false},
      {"a folder everyone may write", [](auto& a, auto&) { chmod(a.c_str(), 0777); }, false, true},
      {"a sticky folder everyone may write, above root's file", [](auto& a, auto&) { chmod(a.c_str(), 01777); }, false,
       false},
      {"a sticky folder everyone may write, above a member's file",
       [&](auto& a, auto& f) {
         // The same sticky, world-writable folder is not warned of above a root-owned file, but is
         // warned of above a member's file.
         chmod(a.c_str(), 01777);
         ASSERT_EQ(chown(f.c_str(), user.uid(), user.gid()), 0);
       },
       false, true},
      {"a folder of a stranger", [](auto& a, auto&) { ASSERT_EQ(chown(a.c_str(), kStranger, 0), 0); }, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const std::string above = tmp.File("above");
    // Every case starts from a root-owned folder at 0755 and a file at 0644. That way each case
    // differs from the no-warning baseline only by what c.make changes.
    ASSERT_EQ(mkdir(above.c_str(), 0755), 0);
    const std::string file = above + "/list.dat";
    WriteBytes(file, "x");
    chmod(file.c_str(), 0644);
    c.make(above, file);
    // The trusted group is the user's own: the group that owns the system folder.
    const std::vector<std::string> warnings = selvik::WritabilityWarnings({file}, user.gid());
    EXPECT_EQ(Mentions(warnings, file), c.fileWarned);
    EXPECT_EQ(Mentions(warnings, above), c.aboveWarned);
    // Nothing above the test's folder is anyone's but root's.
    EXPECT_EQ(warnings.size(), static_cast<size_t>(c.fileWarned + c.aboveWarned));
  }
}

namespace {
class SelvikReload : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(system_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(folder_.c_str(), 0755), 0);
  }
  // Loads after a change and the settling that follows it.
  bool Reloaded(selvik::Service& service, int before) {
    // Because of &&, the 100 ms wait only runs after a new load is seen. The comma expression then
    // yields true. The wait is longer than the 20 ms settle the tests set, so a load that follows
    // closely is absorbed before the checks.
    return WaitFor([&] { return service.Loads() > before; }) && (QTest_Wait(100), true);
  }

  TempDir tmp_;
  // Members are initialised in declaration order, so tmp_ exists before File is called on it.
  // Moving tmp_ below these strings would use it unconstructed.
  std::string system_ = tmp_.File("etc-selvik");
  std::string folder_ = tmp_.File("lists");
  std::string data_ = folder_ + "/ban.dat";
  LogCapture log_;
  selvik::Outside outside_;
};
}  // namespace

TEST_F(SelvikReload, WaitsForALocatorThenFollowsEverySaveAndKeepsTheRulesOverABrokenOne) {
  selvik::Service service(system_, outside_);
  service.SetSettleMs(20);
  service.Start();
  EXPECT_EQ(service.CurrentRules()->EntryCount(), 0u);
  EXPECT_EQ(log_.Count("no locator"), 1) << log_.All();

  int loads = service.Loads();
  // A change in the watched system folder causes a load even for an unrelated file. The "no
  // locator" message must still not repeat.
  WriteBytes(system_ + "/unrelated", "x");
  ASSERT_TRUE(Reloaded(service, loads));
  EXPECT_EQ(log_.Count("no locator"), 1) << "said once only\n" << log_.All();

  // Vexlor's first start: the data file and its settings, then the locator.
  WriteBytes(data_, JoinLines({"Game\tGameClass"}));
  WriteBytes(folder_ + "/selvik.ini", "[ACTIONS]\r\naction=1\r\n[Selvik]\r\ngrace=0.5\r\n");
  // The locator's bytes are the data file's path. Saving it last means the data file and its
  // settings already exist when the locator appears.
  Save(system_ + "/Gdata.loc", data_);
  ASSERT_TRUE(WaitFor([&] { return service.CurrentRules()->Matches("GAME\tgameclass"); })) << log_.All();
  EXPECT_EQ(service.CurrentSettings().action, selvik::Action::Close);
  EXPECT_DOUBLE_EQ(service.CurrentSettings().graceSeconds, 0.5);

  // A save by rename takes effect without a restart.
  Save(data_, JoinLines({"Other\tThing"}));
  ASSERT_TRUE(WaitFor([&] { return service.CurrentRules()->Matches("other\tthing"); })) << log_.All();
  EXPECT_FALSE(service.CurrentRules()->Matches("Game\tGameClass"));

  // A broken file, then a missing one: the rules stay.
  for (const std::string& bytes : {std::string("Game\tGameClass\r\n\0\r\n", 19)}) {
    loads = service.Loads();
    Save(data_, bytes);
    ASSERT_TRUE(Reloaded(service, loads));
    // A broken file still counts as a load, yet the previous rules stay in force.
    EXPECT_TRUE(log_.Has("the data file " + data_ + " is broken")) << log_.All();
    EXPECT_TRUE(service.CurrentRules()->Matches("other\tthing"));
  }
  loads = service.Loads();
  ASSERT_EQ(std::remove(data_.c_str()), 0);
  ASSERT_TRUE(Reloaded(service, loads));
  EXPECT_TRUE(log_.Has("cannot read the data file " + data_ + ": it is missing")) << log_.All();
  EXPECT_TRUE(service.CurrentRules()->Matches("other\tthing"));

  // A settings file saved in place, which no folder watch sees, is read all the same.
  loads = service.Loads();
  // WriteBytes changes the file in place with no rename, unlike Save.
  WriteBytes(folder_ + "/selvik.ini", "[ACTIONS]\r\naction=0\r\n");
  ASSERT_TRUE(WaitFor([&] { return service.CurrentSettings().action == selvik::Action::LogOff; })) << log_.All();
}

TEST_F(SelvikReload, ADataFileAnOrdinaryUserMayWriteIsNamedInAWarningAtEachLoad) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  WriteBytes(data_, JoinLines({"Game\tGameClass"}));
  Save(system_ + "/Gdata.loc", data_);
  // The file is given away before Start, so the very first load already finds it writable by
  // someone untrusted.
  ASSERT_EQ(chown(data_.c_str(), 61000, 61000), 0);
  selvik::Service service(system_, outside_);
  service.SetSettleMs(20);
  service.Start();
  EXPECT_TRUE(service.CurrentRules()->Matches("Game\tGameClass"));
  EXPECT_EQ(log_.Count(data_ + " may be written by a user who is not trusted"), 1) << log_.All();
  const int loads = service.Loads();
  // A settings change causes a full reload, which checks the data file again and logs the warning
  // a second time.
  WriteBytes(folder_ + "/selvik.ini", "[TIME]\r\ntime=20\r\n");
  ASSERT_TRUE(Reloaded(service, loads));
  EXPECT_EQ(log_.Count(data_ + " may be written by a user who is not trusted"), 2) << log_.All();
}
