#include "service_settings/settings_file.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QString>
#include <QtGlobal>

#include "as_user.h"
#include "temp_dir.h"

using namespace service_settings;
using namespace testing_support;

TEST(SettingsFile, PathBesideTheDataFile) {
  struct Case {
    std::string data;
    std::optional<std::string> settings;
  } cases[] = {
      {"/srv/Lists/gglobaldata.dat", "/srv/Lists/selvik.ini"},
      {"/gglobaldata.dat", "/selvik.ini"},  // the root folder
      {"//server/share/f.dat", "//server/share/selvik.ini"},
      {"/srv/Lists/", "/srv/selvik.ini"},  // a separator at the end is ignored
      {"/srv/Lists//", "/srv/selvik.ini"},
      {"a//b.dat", "a//selvik.ini"},                   // only the one separator goes
      {"/srv/back\\slash\\f.dat", "/srv/selvik.ini"},  // a backslash is an ordinary character
      {"relative/f.dat", "relative/selvik.ini"},
      {"f.dat", std::nullopt},  // no folder part
      {"", std::nullopt},
      {"/", std::nullopt},
      {std::string(300, 'd') + "/" + std::string(300, 'f'), std::string(300, 'd') + "/selvik.ini"},  // no length limit
  };
  for (const auto& c : cases) EXPECT_EQ(SettingsFilePath(c.data), c.settings) << c.data;
}

TEST(SettingsFile, TheFourValuesAndTheirDefaults) {
  TempDir dir;
  const std::string ini = dir.File("selvik.ini");
  EXPECT_EQ(ReadIdleSeconds(ini), 15u);
  EXPECT_EQ(ReadActionIndex(ini), 1u);
  EXPECT_EQ(ReadUpdateSeconds(ini), 3600u);
  EXPECT_EQ(ReadMessageFlag(ini), 0u);
  EXPECT_EQ(ReReadAction(ini), 1);
  EXPECT_FALSE(Exists(ini));  // reading creates nothing

  WriteBytes(ini, "[actions]\r\naction=0001\r\n[Update]\r\ndelayt=-60\r\n");
  EXPECT_EQ(ReadActionIndex(ini), 1u);  // the whole number
  EXPECT_EQ(ReReadAction(ini), 0);      // its first three characters: "000"
  EXPECT_EQ(ReadUpdateSeconds(ini), 4294967236u);
  EXPECT_EQ(SecondsToMinutes(4294967236u), 71582787u);  // divided as the large number it is
  EXPECT_EQ(SecondsToMinutes(3599), 59u);
  EXPECT_EQ(MinutesToSeconds(360000), 21600000);
  EXPECT_EQ(MinutesToSeconds(2147483647), 2147483647);  // held, not wrapped
  EXPECT_EQ(MinutesToSeconds(-2147483647 - 1), -2147483647 - 1);
}

TEST(SettingsFile, ASaveCreatesTheSectionsInItsOrderAndRewritesInPlace) {
  TempDir dir;
  const std::string ini = dir.File("selvik.ini");
  SaveSettings(ini, Settings{15, 1, 60, 0});
  EXPECT_EQ(ReadBytes(ini),
            "[ACTIONS]\r\naction=1\r\n[TIME]\r\ntime=15\r\n[Update]\r\ndelayt=3600\r\n[MESSAGE]\r\nmessage=0\r\n");
  SaveSettings(ini, Settings{60, -1, 360000, 2});
  SaveSettings(ini, Settings{60, -1, 360000, 2});  // every value written whole, however often
  EXPECT_EQ(ReadBytes(ini),
            "[ACTIONS]\r\naction=-1\r\n[TIME]\r\ntime=60\r\n[Update]\r\ndelayt=21600000\r\n[MESSAGE]\r\nmessage=2\r\n");

  // The service's own comments and sections stay as they were.
  const std::string own = "; Selvik settings\n[Log]\nlevel = 3\n\n[time]\ntime = 30\n";
  WriteBytes(ini, own);
  SaveSettings(ini, Settings{45, 0, 15, 1});
  EXPECT_EQ(ReadBytes(ini),
            "; Selvik settings\n[Log]\nlevel = 3\n\n[time]\ntime = 45\n[ACTIONS]\naction=0\n[Update]\ndelayt=900\n"
            "[MESSAGE]\nmessage=1\n")
      << ReadBytes(ini);
}

namespace {
// The save, run as RunAsUser runs it; true when it returned normally, reporting nothing.
bool SaveAs(const std::string& ini, const Settings& settings, const char* user, rlim_t fileSizeLimit) {
  return RunAsUser(
             [&] {
               SaveSettings(ini, settings);
               return 0;
             },
             fileSizeLimit, user) == 0;
}
}  // namespace

TEST(SettingsFile, AWriteThatCannotBeMadeLeavesTheFileAndTheNextIsStillMade) {
  TempDir dir;
  const std::string ini = dir.File("selvik.ini");

  // A file and folder the user may not write: nothing is shown, the old file stays.
  const std::string old = "[TIME]\r\ntime=20\r\n";
  WriteBytes(ini, old);
  chmod(ini.c_str(), 0444);
  chmod(dir.path().c_str(), 0555);
  EXPECT_TRUE(SaveAs(ini, Settings{5, 0, 15, 1}, "nobody", RLIM_INFINITY));
  EXPECT_EQ(ReadBytes(ini), old);

  // Only the first write fails: "action=-1" would make the file one byte larger than
  // the limit lets it grow, while "time=5" makes it smaller. The writes after the failed
  // one are made all the same.
  chmod(dir.path().c_str(), 0755);
  chmod(ini.c_str(), 0644);
  const std::string full =
      "[ACTIONS]\r\naction=1\r\n[TIME]\r\ntime=60\r\n[Update]\r\ndelayt=3600\r\n[MESSAGE]\r\nmessage=0\r\n";
  WriteBytes(ini, full);
  EXPECT_TRUE(SaveAs(ini, Settings{5, -1, 60, 0}, nullptr, full.size()));
  EXPECT_EQ(ReadBytes(ini),
            "[ACTIONS]\r\naction=1\r\n[TIME]\r\ntime=5\r\n[Update]\r\ndelayt=3600\r\n[MESSAGE]\r\nmessage=0\r\n");
}

namespace {
// The log lines written while it lives, each as "category: message".
class LogCapture {
 public:
  LogCapture() : previous_(qInstallMessageHandler(&Keep)) { Current() = this; }
  ~LogCapture() {
    qInstallMessageHandler(previous_);
    Current() = nullptr;
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> lines;

 private:
  static LogCapture*& Current() {
    static LogCapture* current = nullptr;
    return current;
  }
  static void Keep(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtWarningMsg && Current()) {
      Current()->lines.push_back(std::string(context.category ? context.category : "") + ": " + message.toStdString());
    }
  }
  QtMessageHandler previous_;
};
}  // namespace

TEST(SettingsFile, AFailedWriteLeavesALogLineWithTheFileAndTheReason) {
  TempDir dir;
  WriteBytes(dir.File("plain"), "x");
  struct Case {
    std::string file;
    std::string reason;
  };
  // Root may write anywhere: only failures no permission lifts are used.
  for (const Case& c : {Case{dir.File("no-folder/selvik.ini"), "No such file or directory"},
                        Case{dir.File("plain/selvik.ini"), "Not a directory"}}) {
    LogCapture log;
    SaveSettings(c.file, Settings{15, 1, 60, 0});
    ASSERT_EQ(log.lines.size(), 4u) << c.file;  // once for each of the four writes
    EXPECT_EQ(log.lines[0], "vexlor.settings: Cannot write ACTIONS/action to " + c.file + ": " + c.reason);
    for (const std::string& line : log.lines) {
      EXPECT_NE(line.find(c.file + ": " + c.reason), std::string::npos) << line;
    }
  }
}
