#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstring>

#include "selvik/notifier.h"

int main(int argc, char** argv) {
  // The notifier starts this very program as its notice sender, as selvik's main would.
  if (argc > 1 && std::strcmp(argv[1], selvik::kNotifyAsCommand) == 0) return selvik::RunNotifyAs(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
