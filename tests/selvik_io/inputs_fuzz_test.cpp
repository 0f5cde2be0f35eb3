// The fuzz targets' properties of what Selvik reads from outside — a session leader's
// environment, and the list's source's answer — run in every test run over inputs made
// from a fixed seed, shaped like what each meets, and over the seeds the fuzzers start from.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "seeded_inputs.h"
#include "selvik/session_environment.h"
#include "selvik/source_http.h"
#include "session_environment_property.h"
#include "source_property.h"

namespace {

using fuzz::Seeded;
using fuzz::SeedsOf;
using fuzz::Shown;

}  // namespace

TEST(InputsFuzz, EverySeedKeepsItsTargetsProperty) {
  using Check = std::string (*)(std::string_view);
  const std::pair<const char*, Check> targets[] = {{"session_environment_fuzz", fuzz::CheckSessionEnvironment},
                                                   {"source_fuzz", fuzz::CheckSource}};
  for (const auto& [target, check] : targets) {
    SCOPED_TRACE(target);
    const std::vector<std::string> seeds = SeedsOf(target);
    EXPECT_FALSE(seeds.empty());
    for (const std::string& seed : seeds) {
      const std::string broken = check(seed);
      EXPECT_TRUE(broken.empty()) << broken << " for " << Shown(seed);
    }
  }
}

TEST(InputsFuzz, ALeadersEnvironmentReadsAsGetenvAndNamesASocketOnlyInItsRuntimeFolder) {
  Seeded s(20270311);
  const std::vector<std::string> values = {"wayland-0",
                                           "/run/user/1000/wayland-0",
                                           "/run/user/1000/",
                                           "/run/user/1000",
                                           "/run/user/10000/wayland-0",
                                           "../wayland-0",
                                           "/tmp/.X11-unix/X0",
                                           ".",
                                           "..",
                                           "",
                                           "a/b",
                                           "/run/user/1000/a/b",
                                           "/run/user/1000/..",
                                           "w\xff",
                                           "w\n"};
  for (int round = 0; round < 400; ++round) {
    std::string input = std::string("\xe8\x03\0\0", 4);  // uid 1000
    for (std::size_t n = s.Below(6); n > 0; --n) {
      const std::string name = s.Pick(
          {"WAYLAND_DISPLAY", "XAUTHORITY", "DISPLAY", "", "=", "WAYLAND_DISPLAY=", "N\xc3\xa9", "N\xff", "LANG"});
      input += s.Below(6) == 0 ? s.Mixed({"=", "\0", "a", "\xff"}, 5) : name + "=" + s.Pick(values);
      input += std::string(1, '\0');
    }
    if (s.Below(3) == 0 && !input.empty()) input.pop_back();  // the last entry without its NUL
    const std::string broken = fuzz::CheckSessionEnvironment(input);
    ASSERT_TRUE(broken.empty()) << broken << " for " << Shown(input);
  }
  // Bare names and paths into the folder are taken; every way out of it is not.
  EXPECT_EQ(selvik::SessionWaylandSocket(1000, "wayland-0"), "/run/user/1000/wayland-0");
  EXPECT_EQ(selvik::SessionWaylandSocket(1000, "/run/user/1000/wayland-0"), "/run/user/1000/wayland-0");
  EXPECT_EQ(selvik::SessionWaylandSocket(1000, ""), "");
  for (const char* out : {"../1001/wayland-0", "/run/user/1001/wayland-0", "/run/user/1000/../1001/wayland-0", "..",
                          "/run/user/1000/..", "/run/user/10000/wayland-0"}) {
    EXPECT_EQ(selvik::SessionWaylandSocket(1000, out), std::nullopt) << out;
  }
  // A NUL would end the path the kernel connects to short of the name that was checked.
  EXPECT_EQ(selvik::SessionWaylandSocket(1000, std::string("wayland-0\0/../../1001/w", 23)), std::nullopt);
}

TEST(InputsFuzz, AFetchedListAndItsHeadersKeepTheirPromises) {
  Seeded s(20270312);
  const std::string banner = "   _WARNING! Do Not Edit This Text With Any Other Program But KESTAN.EXE";
  const std::vector<std::string> lines = {banner,
                                          "Game\tGameClass",
                                          "game\tgameclass",
                                          "Ga\tme\tx",
                                          "\t",
                                          "\tonly class",
                                          "Stra\xc3\x9f"
                                          "e\tK",
                                          "STRASSE\tk",
                                          "\xe2\x84\xaa\tKelvin",
                                          "I\t\xc4\xb0",
                                          "caf\xc3\xa9\tx",
                                          "CAF\xc3\x89\tx",
                                          "bad\xff\tbytes",
                                          "",
                                          "no tab"};
  const std::vector<std::string> ends = {"\r\n", "\n", "\r", "\r\r\n"};
  const std::vector<std::string> locations = {"/other/list.dat",
                                              "http://lists.example/x",
                                              "https://lists.example/x",
                                              "//elsewhere.example/x",
                                              "ftp://x/y",
                                              "file:///etc/shadow",
                                              "?q=1",
                                              "#frag",
                                              "HTTP://lists.example/",
                                              "http:relative",
                                              "%zz",
                                              "a b",
                                              "javascript:alert(1)",
                                              "",
                                              "\r\nX-Injected: 1"};
  const std::vector<std::string> validators = {"\"abc\"",
                                               "W/\"weak\"",
                                               "Wed, 21 Oct 2015 07:28:00 GMT",
                                               "a\r\nX: y",
                                               std::string("nul\0x", 5),
                                               "\ttabbed",
                                               std::string(2000, 'e'),
                                               "",
                                               "\xff\xfe",
                                               "del\x7f"};
  for (int round = 0; round < 400; ++round) {
    std::string input(1, static_cast<char>(s.Below(2)));
    const std::string& location = s.Pick(locations);
    const std::string& validator = s.Pick(validators);
    input += static_cast<char>(location.size());
    input += location;
    const std::string shortValidator = validator.substr(0, 255);
    input += static_cast<char>(shortValidator.size());
    input += shortValidator;
    for (std::size_t n = s.Below(8); n > 0; --n) input += (s.Below(8) == 0 ? s.Bytes(6) : s.Pick(lines)) + s.Pick(ends);
    const std::string broken = fuzz::CheckSource(input);
    ASSERT_TRUE(broken.empty()) << broken << " for " << Shown(input);
  }
  // A validator is sent back only as one header's value, and a long one not at all.
  EXPECT_EQ(selvik::ValidatorToKeep("\"abc\""), "\"abc\"");
  EXPECT_EQ(selvik::ValidatorToKeep("a\r\nX-Injected: 1"), "");
  EXPECT_EQ(selvik::ValidatorToKeep(QByteArray(2000, 'e')), "");
}

// Each fault the fuzzers found, as the case that showed it.

TEST(InputsFuzzFound, ARedirectQUrlCallsInvalidIsStillHeldToItsScheme) {
  // A Location QUrl reads as an invalid http:// address was let through from an https://
  // source, for Qt's own check alone to stop.
  const QUrl from(QStringLiteral("https://lists.example/room/list.dat"));
  const QUrl odd = selvik::RedirectTarget(from, "http:// \xdfOther Pr$gram");
  EXPECT_FALSE(odd.isValid());
  EXPECT_FALSE(selvik::RedirectKeepsScheme(QStringLiteral("https"), odd));
  // Relative targets, and absolute ones of the same scheme, are followed.
  for (const char* location :
       {"/other/list.dat", "list2.dat", "//mirror.example/list.dat", "https://mirror.example/x"}) {
    EXPECT_TRUE(selvik::RedirectKeepsScheme(QStringLiteral("https"), selvik::RedirectTarget(from, location)))
        << location;
  }
  EXPECT_FALSE(selvik::RedirectKeepsScheme(QStringLiteral("https"), selvik::RedirectTarget(from, "http://x/y")));
}
