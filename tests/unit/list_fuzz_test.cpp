// The fuzz target's property, run in every test run over inputs made from a fixed seed,
// shaped like data files: line ends of every kind, NULs, invalid UTF-8, tabs, spaces.
#include <gtest/gtest.h>

#include <random>

#include "list_round_trip.h"
#include "temp_dir.h"

TEST(ListFuzz, AnyBytesLoadAndSaveBackToTheSameList) {
  testing_support::TempDir dir;
  const std::string scratch = dir.File("fuzz.dat");
  std::mt19937 random(20261211);
  const std::string pieces[] = {"\r\n",
                                "\r",
                                "\n",
                                std::string(1, '\0'),
                                "\t",
                                " ",
                                "a",
                                "Z",
                                "\xC3\xA9",
                                "\xFF",
                                "\xE2\x82",
                                "   _WARNING",
                                "Inbox\tMailFrame",
                                "\xF0\x9F\x98\x80",
                                "1"};
  for (int round = 0; round < 400; ++round) {
    std::string bytes;
    const int n = static_cast<int>(random() % 40);
    for (int i = 0; i < n; ++i) {
      if (random() % 4 == 0) {
        bytes += static_cast<char>(random() % 256);
      } else {
        bytes += pieces[random() % std::size(pieces)];
      }
    }
    const std::string broken = fuzz::CheckListRoundTrip(bytes, scratch);
    ASSERT_TRUE(broken.empty()) << broken << " for input of " << bytes.size() << " bytes";
  }
}
