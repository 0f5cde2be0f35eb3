#pragma once
// A test suite whose tests share one X server with its window manager, started once for
// the suite: starting a server for each test would cost each a second or more.
#include <gtest/gtest.h>

#include "x_server.h"

namespace testing_support {

class XServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new XServer(true); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server->ok()) << server->error(); }

  static inline XServer* server = nullptr;
};

}  // namespace testing_support
