// What the topic listener's tests against the private test broker share: a
// listening connection, a publishing connection and channel, and an
// exchange named after the test.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "rabbit/connection.h"
#include "testkit/broker.h"

namespace rabbit {

class ListenerTest : public testing::Test {
 public:
  void SetUp() override {
    auto b = testbroker::FromEnv();
    ASSERT_TRUE(b) << b.error().Message();
    broker_ = *b;
    exchange_ = fmt::format("vt.{}.{}", testName(), ::getpid());
    auto c = Connection::Open(broker_.url, "listener");
    ASSERT_TRUE(c) << c.error().Message();
    conn_ = *c;
    auto p = Connection::Open(broker_.url, "publisher");
    ASSERT_TRUE(p) << p.error().Message();
    pubConn_ = *p;
    auto ch = pubConn_->OpenChannel();
    ASSERT_TRUE(ch) << ch.error().Message();
    pub_ = *ch;
  }

  // A new channel on the listening connection.
  std::shared_ptr<Channel> channel() {
    auto ch = conn_->OpenChannel();
    EXPECT_TRUE(ch) << ch.error().Message();
    return ch ? *ch : nullptr;
  }

  static std::string testName() {
    return testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  testbroker::Broker broker_;
  std::string exchange_;
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<Connection> pubConn_;
  std::shared_ptr<Channel> pub_;
};

}  // namespace rabbit
