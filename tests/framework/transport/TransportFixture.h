#pragma once

// A transport context with a counting registration builder, for the transport tests.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "framework/transport/TransChannel.h"
#include "framework/transport/TransContext.h"
#include "tests/support/FakeRouter.h"
#include "tests/support/TestSupport.h"

namespace Tavrin {

// Reaches a channel's private part, which outside the transport only its tests use.
class TransChannelTestPeer {
 public:
  static TransChannelPrivate* Private(const TransChannel& channel) { return channel.Private(); }
};

// Reaches a context's private part, for the seams it offers the tests.
class TransContextTestPeer {
 public:
  static TransContextPrivate* Private(const TransContext& context) { return context.Private(); }
};

}  // namespace Tavrin

namespace Tavrin::test {

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = std::make_unique<TransContext>(&stop_);
    context_->Initialize("Business_Test", [this](const char* sender) {
      EXPECT_EQ(sender, nullptr);
      return Registration(++builds_);
    });
  }

  void TearDown() override {
    stop_ = true;
    context_.reset();
  }

  // The frame the builder returns on its `n`th call.
  std::string Registration(int n) const {
    return FakeRouter::Frame(R"({"MsgType":"Request","ReqType":"RegTrace","Reg":)" +
                             std::to_string(n) + std::string(registration_padding_, ' ') + "}");
  }

  // Entries written by `function` whose message starts with `prefix`.
  std::vector<std::string> Lines(const std::string& function, const std::string& prefix) const {
    std::vector<std::string> found;
    for (const LogEntry& entry : log_.Entries()) {
      if (!entry.trace && entry.function == function && entry.message.rfind(prefix, 0) == 0) {
        found.push_back(entry.message);
      }
    }
    return found;
  }

  LogCapture log_;
  std::atomic<bool> stop_{false};
  std::atomic<int> builds_{0};
  std::size_t registration_padding_ = 0;
  std::unique_ptr<TransContext> context_;
};

}  // namespace Tavrin::test
