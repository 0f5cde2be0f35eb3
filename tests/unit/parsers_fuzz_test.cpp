// The fuzz targets' properties of the parsers of what a watched user hands root (the
// Wayland reader's lines, compositors' replies, X properties, the X cookie file, GNOME
// Shell's extension, /proc), run in every test run over inputs made from a fixed seed and
// shaped like what each parser meets, and over the seeds the fuzzers start from; and a
// case for each fault the fuzzers found.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "compositor_reply_property.h"
#include "gnome_list_property.h"
#include "json_lines_property.h"
#include "platform/desktops/gnome/gnome_wire.h"
#include "platform/desktops/x11/x11_properties.h"
#include "proc_stat_property.h"
#include "seeded_inputs.h"
#include "x11_cookie_property.h"
#include "x11_property_property.h"

namespace {

using fuzz::Seeded;
using fuzz::SeedsOf;
using fuzz::Shown;

// Runs each input through a check that returns an empty string when its property holds and a
// description of the break otherwise. ASSERT_TRUE returns from this function at the first broken
// input, so the inputs after it in the vector go unchecked in that call. The failure message shows
// the input through Shown.
void RunProperty(const std::function<std::string(std::string_view)>& check, const std::vector<std::string>& inputs) {
  for (const std::string& input : inputs) {
    const std::string broken = check(input);
    ASSERT_TRUE(broken.empty()) << broken << " for " << Shown(input);
  }
}

// JSON texts a hostile peer may send, valid or not.
const std::vector<std::string> kJsonTexts = {"\"Game\"",
                                             "\"\"",
                                             "\"a\\u0000b\"",
                                             "\"\\ud800\"",
                                             "\"\\udc00x\"",
                                             "\"tab\\tnl\\n\"",
                                             "\"caf\\u00e9\"",
                                             "\"\\u202e\"",
                                             "0",
                                             "-1",
                                             "1.5",
                                             "4294967295",
                                             "4294967296",
                                             "1e300",
                                             "-1e300",
                                             "2147483648",
                                             "1",
                                             "65536",
                                             "true",
                                             "null",
                                             "[]",
                                             "{}",
                                             "\"7\"",
                                             "\"18446744073709551615\"",
                                             "\"18446744073709551616\"",
                                             "\"-3\""};

// Builds one window object as JSON text. An honest window has an id from os::kFirstWaylandWindow
// up to 99 past it, pid 1, and captions such as "Game 3" when Below(9) gives 3. Any other window
// draws its id, pid and texts from lists of values that are out of range, negative, fractional,
// string-typed or malformed.
std::string JsonWindow(Seeded& s, bool honest) {
  const std::vector<std::string> ids = {"0",          "1",          "65535", "16777216", "4278190080",
                                        "4294967295", "4294967296", "-1",    "1.5",      "\"9\""};
  // The test process's own pid is among them, beside values past a 32-bit signed range such as
  // 2147483648 and 4294967301, which is 2^32 + 5.
  const std::vector<std::string> pids = {"0",    "1",   std::to_string(::getpid()), "2147483648", "4294967301", "-1",
                                         "null", "1.25"};
  const auto text = [&] { return honest ? "\"Game " + std::to_string(s.Below(9)) + "\"" : s.Pick(kJsonTexts); };
  std::string out = "{\"id\":" + (honest ? std::to_string(os::kFirstWaylandWindow + s.Below(100)) : s.Pick(ids)) +
                    ",\"pid\":" + (honest ? "1" : s.Pick(pids)) + ",\"caption\":" + text() + ",\"class\":" + text();
  // One window in four repeats the "id" key with a second value before the closing brace, so the
  // parser meets a duplicate key.
  if (s.Below(4) == 0) out += ",\"id\":" + s.Pick(ids);  // a key given twice
  return out + "}";
}

}  // namespace

// Each of the 300 inputs is one byte from Word, then a byte holding how many cut bytes follow,
// then those bytes, then up to five lines of text. All windows written for one line share that
// line's honest flag.
TEST(ParsersFuzz, TheReadersLinesDependOnNoCutAndKeepTheBridgesPromises) {
  Seeded s(20270301);
  std::vector<std::string> inputs;
  for (int round = 0; round < 300; ++round) {
    std::string lines;
    for (std::size_t n = s.Below(6); n > 0; --n) {
      const bool honest = s.Coin();
      std::string windows;
      for (std::size_t w = s.Below(4); w > 0; --w) windows += (windows.empty() ? "" : ",") + JsonWindow(s, honest);
      const std::vector<std::string> kinds = {"\"appeared\"", "\"changed\"", "\"gone\"", "\"left\"", "3"};
      // Seven shapes of line: a single window message, a snapshot, a notices list whose kind may
      // be unknown ("left") or a number, a hello, a line that is not JSON, a jumble of JSON
      // punctuation, escapes, CR and a 0xFF byte, and a bare window object outside any envelope.
      switch (s.Below(7)) {
        case 0:
          lines += "{\"window\":" + JsonWindow(s, honest) + "}";
          break;
        case 1:
          lines += "{\"snapshot\":{\"reachable\":true,\"error\":\"\",\"notice\":" + s.Pick(kJsonTexts) +
                   ",\"windows\":[" + windows + "]}}";
          break;
        case 2:
          lines += "{\"notices\":[{\"kind\":" + s.Pick(kinds) + ",\"window\":" + JsonWindow(s, honest) + "}]}";
          break;
        case 3:
          lines += "{\"hello\":{\"protocol\":\"wlr\"}}";
          break;
        case 4:
          lines += "a stray line from a library";
          break;
        case 5:
          lines += s.Mixed({"{", "}", "[", "]", "\"", ":", ",", "\\", "\\u0000", "\r", "\xff", " "}, 12);
          break;
        default:
          lines += JsonWindow(s, honest);
          break;
      }
      // One line in eight has no newline, so it runs into the next line or leaves the input
      // unterminated.
      if (s.Below(8) != 0) lines += "\n";
    }
    // Only the low eight bits of the word survive the cast to char.
    std::string input(1, static_cast<char>(s.Word()));
    const std::string cuts = s.Bytes(6);
    input += static_cast<char>(cuts.size());
    input += cuts + lines;
    inputs.push_back(input);
  }
  RunProperty(fuzz::CheckJsonLines, inputs);
}

// Every input is a byte naming the compositor, then the reply text. The fixed cases are an error
// reply, empty window sets, and brackets nested 3000 and 900 deep.
TEST(ParsersFuzz, CompositorRepliesReadBackAlikeAndMatchNoDisputedPid) {
  Seeded s(20270302);
  std::vector<std::string> inputs = {
      std::string(1, '\0') + "Invalid request",
      std::string(1, '\2') + "{\"Err\":\"no\"}",
      std::string(1, '\2') + "{\"Ok\":{\"Windows\":{}}}",
      std::string(1, '\1') + "{\"clients\":[]}",
      std::string(1, '\0') + std::string(3000, '[') + std::string(3000, ']'),
      std::string(1, '\0') + "{\"nodes\":" + std::string(900, '[') + std::string(900, ']') + "}"};
  // sway's views nested deep, as a user's many splits make them.
  std::string deep = "{\"type\":\"root\",\"nodes\":[";
  // Five hundred containers nested inside the root; the loop at 481 closes each one, and the final
  // "]}" closes the root.
  for (int i = 0; i < 500; ++i) deep += "{\"type\":\"con\",\"nodes\":[";
  deep += "{\"pid\":1,\"name\":\"deep\",\"app_id\":\"d\"}";
  for (int i = 0; i < 500; ++i) deep += "]}";
  inputs.push_back(std::string(1, '\0') + deep + "]}");
  for (int round = 0; round < 300; ++round) {
    std::vector<os::IpcWindow> windows;
    for (std::size_t n = s.Below(6); n > 0; --n) {
      os::IpcWindow w;
      // Pid 7 appears twice in the list so that two windows can share a pid; 0x7fffffff is the
      // largest 32-bit signed value.
      w.pid = s.Pick(std::vector<std::uint32_t>{0, 1, 7, 7, 0x7fffffff});
      w.title = s.Pick(std::vector<std::string>{"Game", "Game", "", "Caf\xc3\xa9", "a\tb\nc"});
      w.appId = s.Pick(std::vector<std::string>{"game", "", "Game"});
      w.xwayland = s.Coin();
      windows.push_back(w);
    }
    const auto kind = static_cast<fuzz::Compositor>(s.Below(3));
    std::string reply = fuzz::PrintReply(kind, windows);
    // A value of a field swapped for another of any type, or the reply cut.
    if (s.Coin()) {
      for (const char* field : {"\"pid\":", "\"title\":", "\"name\":", "\"window\":", "\"xwayland\":", "\"Ok\":"}) {
        const std::size_t at = reply.find(field);
        if (at != std::string::npos && s.Below(3) == 0)
          reply.insert(at + std::strlen(field), s.Pick(kJsonTexts) + ",\"x\":");
      }
    }
    // One reply in six is cut to a random length between zero and its full size, inclusive.
    if (s.Below(6) == 0) reply = reply.substr(0, s.Below(reply.size() + 1));
    inputs.push_back(std::string(1, static_cast<char>(kind)) + reply);
  }
  RunProperty(fuzz::CheckCompositorReply, inputs);
}

// Each of the 600 inputs carries five values. Each value starts with a byte from Word, followed by
// a second byte only when bit 0x20 of the first is set. Then come a length byte and at most 200
// bytes, which always fits in one byte. Pieces include cut UTF-8, NUL and escape sequences. A
// length byte and a host name end the input.
TEST(ParsersFuzz, XPropertiesOfAnyTypeFormatAndLengthKeepTheirPromises) {
  Seeded s(20270303);
  const std::vector<std::string> pieces = {
      "Game",   "\xc3\xa9",           "\xe2\x82\xac",    "\xf0\x9f\x98\x80", "\xe2",   "\xe2\x82",
      "\xff",   std::string(1, '\0'), "\x1b%G",          "\x1b%@",           "\x1b-A", "\x1b$)A",
      "\x1b(B", "localhost",          "\x01\x00\x00\x00"};
  std::vector<std::string> inputs;
  for (int round = 0; round < 600; ++round) {
    std::string input;
    for (int value = 0; value < 5; ++value) {
      input += static_cast<char>(s.Word());
      if (input.back() & 0x20) input += static_cast<char>(s.Word());
      const std::string bytes = s.Mixed(pieces, 8).substr(0, 200);
      input += static_cast<char>(bytes.size());
      input += bytes;
    }
    const std::string host = s.Pick(std::vector<std::string>{"localhost", "Game", "h\xc3\xa9"});
    input += static_cast<char>(host.size());
    input += host;
    inputs.push_back(input);
  }
  RunProperty(fuzz::CheckX11Properties, inputs);
}

// The field lambda prefixes bytes with a 16-bit big-endian length. Each entry is a family, an
// address, a display number, a name and data. The families include 256 and 65535, which libXau
// uses for local and wild entries, plus values it does not know.
TEST(ParsersFuzz, TheCookieFileReaderPicksAsLibXauDoes) {
  Seeded s(20270304);
  const auto field = [](const std::string& bytes) {
    return std::string{static_cast<char>(bytes.size() >> 8), static_cast<char>(bytes.size() & 0xff)} + bytes;
  };
  std::vector<std::string> inputs;
  for (int round = 0; round < 400; ++round) {
    const std::uint8_t display = static_cast<std::uint8_t>(s.Below(4));
    const std::string host = s.Pick(std::vector<std::string>{"ws01", "room-7.example", "h"});
    std::string file;
    for (std::size_t n = s.Below(5); n > 0; --n) {
      const std::uint16_t family = s.Pick(std::vector<std::uint16_t>{256, 256, 65535, 0, 252, 6});
      file += std::string{static_cast<char>(family >> 8), static_cast<char>(family & 0xff)};
      // The address matches the host, is empty, is another name, or is the host with a suffix, so
      // a prefix alone must not match. The display may also be "00" against "0".
      file += field(s.Pick(std::vector<std::string>{host, host, "", "other", host + "x"}));
      file += field(s.Pick(std::vector<std::string>{std::to_string(display), "", "1", "0", "00"}));
      file += field(
          s.Pick(std::vector<std::string>{"MIT-MAGIC-COOKIE-1", "XDM-AUTHORIZATION-1", "", "mit-magic-cookie-1"}));
      file += field(s.Bytes(20));
    }
    if (s.Below(5) == 0) file = file.substr(0, s.Below(file.size() + 1));  // cut short
    // The input is the display byte, the host's length byte, the host, then the file, which one
    // time in five has been cut short.
    inputs.push_back(std::string(1, static_cast<char>(display)) + static_cast<char>(host.size()) + host + file);
  }
  RunProperty(fuzz::CheckCookieFile, inputs);
}

// Half the rounds build the dictionary branch: byte 1, a byte below 8, then 80 random bytes. The
// others build byte 0 and a JSON document in which every value of every window and of the
// extension is drawn from kJsonTexts.
TEST(ParsersFuzz, GnomeShellsWordIsDecodedInRangeAndReadsBackAlike) {
  Seeded s(20270305);
  std::vector<std::string> inputs;
  const std::vector<std::string> values = kJsonTexts;
  for (int round = 0; round < 300; ++round) {
    if (s.Coin()) {
      // The shell's dictionary: entries of any type.
      std::string input(1, '\1');
      input += static_cast<char>(s.Below(8));
      input += s.Bytes(80);
      inputs.push_back(input);
      continue;
    }
    std::string windows;
    for (std::size_t n = s.Below(4); n > 0; --n) {
      windows += (windows.empty() ? "{" : ",{") + std::string("\"id\":") + s.Pick(values) +
                 ",\"pid\":" + s.Pick(values) + ",\"title\":" + s.Pick(values) + ",\"class\":" + s.Pick(values) +
                 ",\"app\":" + s.Pick(values) + ",\"x11\":" + s.Pick(values) + "}";
    }
    const std::string extension = "{\"answered\":" + s.Pick(values) + ",\"installed\":true,\"type\":" + s.Pick(values) +
                                  ",\"state\":" + s.Pick(values) + ",\"path\":" + s.Pick(values) +
                                  ",\"error\":" + s.Pick(values) + "}";
    inputs.push_back(std::string(1, '\0') + "{\"windows\":[" + windows + "],\"extension\":" + extension + "}");
  }
  RunProperty(fuzz::CheckGnomeList, inputs);
}

// The name mixes in ")" and ") 1 2 3", so only the last parenthesis separates it from the fields.
// It is cut to 15 bytes, the most the kernel keeps of a process name, and that length leads the
// input before 400 random bytes.
TEST(ParsersFuzz, ProcStatIsReadAfterTheLastParenthesisWhateverTheName) {
  Seeded s(20270306);
  std::vector<std::string> inputs;
  for (int round = 0; round < 300; ++round) {
    const std::string name = s.Mixed({")", "(", " ", "\n", ") 1 2 3", "x", "\\", "\t", "\xff", "Uid:\t0"}, 6);
    std::string input(1, static_cast<char>(std::min<std::size_t>(name.size(), 15)));
    input += name.substr(0, 15) + s.Bytes(400);
    inputs.push_back(input);
  }
  RunProperty(fuzz::CheckProcStat, inputs);
}

// A seed that breaks its property would have the fuzzer report it at once, and nobody runs
// the fuzzer on every change: the seeds are held to their properties here.
TEST(ParsersFuzz, EverySeedKeepsItsTargetsProperty) {
  // Each fuzzer's name is paired with its check. SeedsOf loads that target's seed inputs. The
  // emptiness check at 607 makes a missing corpus fail instead of passing with nothing run.
  const std::pair<const char*, std::function<std::string(std::string_view)>> targets[] = {
      {"json_lines_fuzz", fuzz::CheckJsonLines},       {"compositor_reply_fuzz", fuzz::CheckCompositorReply},
      {"x11_property_fuzz", fuzz::CheckX11Properties}, {"x11_cookie_fuzz", fuzz::CheckCookieFile},
      {"gnome_list_fuzz", fuzz::CheckGnomeList},       {"proc_stat_fuzz", fuzz::CheckProcStat}};
  for (const auto& [target, check] : targets) {
    SCOPED_TRACE(target);
    const std::vector<std::string> seeds = SeedsOf(target);
    EXPECT_FALSE(seeds.empty());
    RunProperty(check, seeds);
  }
}

// Each fault the fuzzers found, as the case that showed it.

TEST(ParsersFuzzFound, AUtf8CaptionFetchedInPartLosesTheCharacterTheCutSplit) {
  // After plain ASCII, a lone lead byte at the cut was read as a whole Latin-1 character.
  const std::string_view ascii = "Vexlor \xe2";
  // The type is an atom from the list given as the third argument, not STRING. A nonzero fourth
  // value marks the fetch as cut, so the lone lead byte is dropped. At 625, with 0, the same bytes
  // come back unchanged.
  const os::x11::PropertyValue net{300, 8, ascii, 3};
  EXPECT_EQ(os::x11::DecodeName(net, {}, {300, 301}), "Vexlor ");
  const os::x11::PropertyValue wmName{300, 8, ascii, 3};
  EXPECT_EQ(os::x11::DecodeName({}, wmName, {300, 301}), "Vexlor ");
  // A STRING may be Latin-1, where that byte is a whole "â".
  const os::x11::PropertyValue latin{XCB_ATOM_STRING, 8, ascii, 3};
  EXPECT_EQ(os::x11::DecodeName({}, latin, {300, 301}), "Vexlor \xc3\xa2");
  // Whole, the caption is as the client wrote it.
  EXPECT_EQ(os::x11::DecodeName({300, 8, ascii, 0}, {}, {300, 301}), ascii);
}

TEST(ParsersFuzzFound, AClassTheFetchCutEndsBeforeTheCharacterItSplit) {
  const std::string bytes = std::string("game\0Caf\xc3\xa9 B\xc3\xa9", 15) + "\xe2\x82";
  const os::x11::PropertyValue cut{XCB_ATOM_STRING, 8, bytes, 100};
  EXPECT_EQ(os::x11::DecodeClass(cut), "Caf\xc3\xa9 B\xc3\xa9");
  // The class stands where the instance ends, however much follows it.
  const std::string trailing = std::string("x\0VexBan\0", 9) + std::string(40, 'z');
  // The instance is "x" and the class runs to its NUL, so neither the 40 z's after it nor the
  // count of 70000 change the result.
  EXPECT_EQ(os::x11::DecodeClass({XCB_ATOM_STRING, 8, trailing, 70000}), "VexBan");
}

// 4294967301 lies past the 32-bit range and yields 0, not 5. 4294967295, the largest 32-bit
// unsigned value, is kept, and -1 yields 0.
TEST(ParsersFuzzFound, ANumberFromGnomeShellPastItsRangeIsNoneNotItsLowBits) {
  // 2^32 + 5 was taken for process 5.
  EXPECT_EQ(os::gnome_wire::FromJson(QJsonDocument::fromJson("{\"pid\":4294967301}").object()).pid, 0u);
  EXPECT_EQ(os::gnome_wire::FromJson(QJsonDocument::fromJson("{\"pid\":4294967295}").object()).pid, 4294967295u);
  EXPECT_EQ(os::gnome_wire::FromJson(QJsonDocument::fromJson("{\"pid\":-1}").object()).pid, 0u);
  // A state of 1e300 or NaN was cast to an int, which is undefined; 1.5 read as 1, enabled.
  for (const QVariant& odd :
       {QVariant(1e300), QVariant(std::nan("")), QVariant(-1e300), QVariant(1.5), QVariant(QStringLiteral("1e300"))}) {
    SCOPED_TRACE(odd.toString().toStdString());
    // Huge, NaN, negative, fractional and string values of type and state each come back as 0.
    // Only the whole number 1.0, at 651, reads as 1.
    const os::GnomeExtensionInfo info = os::gnome_wire::InfoFromFields(
        {{QStringLiteral("uuid"), QStringLiteral("x")}, {QStringLiteral("type"), odd}, {QStringLiteral("state"), odd}});
    EXPECT_EQ(info.type, 0);
    EXPECT_EQ(info.state, 0);
  }
  const os::GnomeExtensionInfo enabled = os::gnome_wire::InfoFromFields(
      {{QStringLiteral("uuid"), QStringLiteral("x")}, {QStringLiteral("type"), 1.0}, {QStringLiteral("state"), 1.0}});
  EXPECT_EQ(enabled.type, 1);
  EXPECT_EQ(enabled.state, 1);
}
