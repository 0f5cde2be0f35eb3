/*
 * Checks the texts shown for exceptions: ExceptionNoticeText appends a full stop only when a
 * message's last byte lies above '.', and the list error helpers build fixed sentences around a
 * path or index.
 */
#include "platform/forms/exception.h"

#include <gtest/gtest.h>

TEST(ExceptionNotice, FullStopAfterCharactersAboveIt) {
  struct Case {
    std::string message, shown;
  } cases[] = {
      {"Cannot create file /x/y.dat", "Cannot create file /x/y.dat."},  // 't' > '.'
      {"Done.", "Done."},
      {"Why?", "Why?."},                // '?' (63) lies above '.' (46)
      {"Stop!", "Stop!"},               // '!' (33) lies below
      {"Failed (3)", "Failed (3)"},     // ')' (41)
      {"end -", "end -"},               // '-' (45)
      {"Caf\xC3\xA9", "Caf\xC3\xA9."},  // a UTF-8 byte counts as above
      {"", ""},
  };
  // Each failure is tagged with its message, so a broken case is named.
  for (const auto& c : cases) EXPECT_EQ(ExceptionNoticeText(c.message), c.shown) << c.message;
}

TEST(ExceptionNotice, ListMessages) {
  EXPECT_EQ(FileOpenErrorText("/d/f.dat"), "Cannot open file /d/f.dat");
  EXPECT_EQ(FileCreateErrorText("/d/f.dat"), "Cannot create file /d/f.dat");
  // The bad index appears in parentheses as passed, sign included.
  EXPECT_EQ(ListIndexErrorText(-1), "List index out of bounds (-1)");
}
