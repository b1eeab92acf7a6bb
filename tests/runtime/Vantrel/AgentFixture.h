// A Revovid connected to a scripted agent over a socket pair, for the tests
// of what each operation sends and how it reads the answer.
#pragma once

#include <gtest/gtest.h>

#include "ScriptedAgent.h"
#include "Vantrel/Revovid.h"
#include "Vantrel/SandboxContext/SandboxContext.pb.h"

namespace vantreltest {

namespace proto = com::veduv::vantrel::sandbox::v3;

class AgentFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    agent.release();
    try {
      revovid.close();
    } catch (const std::exception&) {
    }
  }

  // The request of the only call so far.
  template <class Message>
  Message onlyRequest(const std::string& method) {
    const auto calls = agent.calls();
    EXPECT_EQ(calls.size(), 1u);
    if (calls.empty()) return Message();
    EXPECT_EQ(calls.front().method, method);
    return calls.front().as<Message>();
  }

  testsupport::ScriptedAgent agent;
  Vantrel::Revovid revovid{agent.connect()};
};

}  // namespace vantreltest
