/*
 * Checks the container state record and the process state record that wraps it. Both are decoded
 * and encoded again and compared as exact text, and bad input is compared by failure kind and
 * path. Other tests cover what can be changed on a value already built and which status texts are
 * accepted.
 */
#include <gtest/gtest.h>

#include <string>

#include "RecordTesting.h"
#include "VantrelOCI/Runtime/State.h"

namespace {

using namespace VantrelOCI;
using recordtesting::Kind;
using recordtesting::rewritten;

// Also embedded as the "state" member of the process state tests, so it must remain a complete
// document in the writer's key order.
constexpr const char* runningState =
    R"({"ociVersion":"1.0.2","id":"c1","status":"running","pid":4242,"bundle":"/run/bundles/c1"})";

TEST(State, MembersRoundTrip) {
  struct Case {
    std::string input;
    std::string written;
  };
  // The last input has its keys shuffled, a null annotations and an unknown key. The output
  // returns to the fixed order without either of them, and the negative pid is kept.
  const Case cases[] = {
      {runningState, runningState},
      {R"({"ociVersion":"1","id":"c","status":"stopped","pid":0,"bundle":"/b","annotations":{}})",
       R"({"ociVersion":"1","id":"c","status":"stopped","pid":0,"bundle":"/b","annotations":{}})"},
      {R"({"annotations":null,"bundle":"/b","pid":-1,"status":"creating","id":"c","ociVersion":"1","x":true})",
       R"({"ociVersion":"1","id":"c","status":"creating","pid":-1,"bundle":"/b"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewritten<State>(c.input), c.written) << c.input;
}

TEST(State, ReadingFailures) {
  struct Case {
    const char* input;
    Kind kind;
    const char* path;
  };
  // Status texts are case-sensitive and limited to the known four. A pid of 1.5 or
  // 9223372036854775808, which is 2^63 and one more than a signed 64-bit integer can hold, is a
  // number that does not fit, so the kind is dataCorrupted.
  const Case cases[] = {
      // The standard needs no pid once the container has stopped; we always do.
      {R"({"ociVersion":"1","id":"c","status":"stopped","bundle":"/b"})", Kind::keyNotFound, "pid"},
      {R"({"ociVersion":"1","id":"c","status":"Running","pid":1,"bundle":"/b"})", Kind::dataCorrupted,
       "status"},
      {R"({"ociVersion":"1","id":"c","status":"paused","pid":1,"bundle":"/b"})", Kind::dataCorrupted,
       "status"},
      {R"({"ociVersion":"1","id":"c","status":"running","pid":1})", Kind::keyNotFound, "bundle"},
      {R"({"ociVersion":"1","id":"c","status":"running","pid":1.5,"bundle":"/b"})", Kind::dataCorrupted,
       "pid"},
      {R"({"ociVersion":"1","id":"c","status":"running","pid":9223372036854775808,"bundle":"/b"})",
       Kind::dataCorrupted, "pid"},
      {R"({"ociVersion":"1","id":null,"status":"running","pid":1,"bundle":"/b"})", Kind::valueNotFound, "id"},
  };
  for (const auto& c : cases) EXPECT_DECODING_FAILURE(State, c.input, c.kind, c.path);
}

TEST(State, OnlyAnnotationsChangeAfterConstruction) {
  State state("1.0.2", "c1", ContainerState::created, 10, "/b");
  EXPECT_FALSE(state.annotations);
  // emplace creates the map and returns a reference to it, so the key can be set in the same
  // statement.
  state.annotations.emplace()["k"] = "v";
  State copy(state);
  // Clearing the copy must leave the original alone, which shows that the two do not share their
  // annotations.
  copy.annotations.reset();
  ASSERT_TRUE(state.annotations);
  EXPECT_EQ(
      JSONCoding::encode(state),
      R"({"ociVersion":"1.0.2","id":"c1","status":"created","pid":10,"bundle":"/b","annotations":{"k":"v"}})");
}

TEST(ContainerState, TextsAreExact) {
  for (auto status :
       {ContainerState::creating, ContainerState::created, ContainerState::running, ContainerState::stopped})
    EXPECT_EQ(fromRawValue<ContainerState>(rawValue(status)), status);
  EXPECT_EQ(rawValue(ContainerState::running), "running");
  EXPECT_FALSE(fromRawValue<ContainerState>("Stopped"));
  EXPECT_FALSE(fromRawValue<ContainerState>("paused"));
}

TEST(ContainerProcessState, MembersRoundTrip) {
  const std::string input =
      std::string(R"({"ociVersion":"1","fds":[],"pid":7,"metadata":"","state":)") + runningState + "}";
  EXPECT_EQ(rewritten<ContainerProcessState>(input), input);

  auto state = JSONCoding::decode<ContainerProcessState>(input);
  // fds can still be changed after decoding, while the nested state is reached through an
  // accessor. The new entry must show up in the output with everything else unchanged.
  state.fds.push_back(std::string(seccompFdName));
  EXPECT_EQ(state.state().id(), "c1");
  EXPECT_EQ(JSONCoding::encode(state),
            std::string(R"({"ociVersion":"1","fds":["seccompFd"],"pid":7,"metadata":"","state":)") +
                runningState + "}");
}

TEST(ContainerProcessState, ReadingFailures) {
  struct Case {
    const char* input;
    Kind kind;
    const char* path;
  };
  // An empty "state" object would itself fail for its missing keys. Expecting metadata, fds or
  // "fds.Index 0" instead shows that those members are read before state.
  const Case cases[] = {
      {R"({"ociVersion":"1","fds":[],"pid":7,"state":{}})", Kind::keyNotFound, "metadata"},
      {R"({"ociVersion":"1","pid":7,"metadata":"","state":{}})", Kind::keyNotFound, "fds"},
      {R"({"ociVersion":"1","fds":[],"pid":7,"metadata":""})", Kind::keyNotFound, "state"},
      {R"({"ociVersion":"1","fds":[],"pid":7,"metadata":"","state":{"ociVersion":"1","status":"running",)"
       R"("pid":1,"bundle":"/b"}})",
       Kind::keyNotFound, "state.id"},
      {R"({"ociVersion":"1","fds":[3],"pid":7,"metadata":"","state":{}})", Kind::typeMismatch, "fds.Index 0"},
  };
  for (const auto& c : cases) EXPECT_DECODING_FAILURE(ContainerProcessState, c.input, c.kind, c.path);
}

}  // namespace
