// The self-check's driver on checks made for the test: one line per check
// in order, a failure never stopping the run, the verdict, and how each
// kind of error shows on a FAIL line.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "Tarnwick/Backend/CLIError.h"
#include "Tarnwick/Compose/ComposeError.h"
#include "Tarnwick/Main/RunCLI.h"
#include "Tarnwick/Main/SelfTest/CheckSupport.h"
#include "Tarnwick/Main/SelfTest/ErrorText.h"
#include "Tarnwick/Main/SelfTest/SelfTest.h"
#include "VantrelError/VantrelError.h"

namespace selftestdriver {

using SelfTest::Check;

// Splits at each newline. The newline that ends the text adds no empty entry, so the number of
// entries is the number of lines printed.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

TEST(SelfTestDriver, EveryCheckGetsItsLineAndAFailureNeverStopsTheRun) {
  std::vector<int> ran;
  const std::vector<Check> checks = {
      {1, "first", [&] { ran.push_back(1); }},
      {2, "second",
       [&] {
         // Each body records its number before it fails, so `ran` also shows the checks that end
         // with an error.
         ran.push_back(2);
         SelfTest::fail("it's broken");
       }},
      {3, "third",
       [&] {
         ran.push_back(3);
         throw VantrelError(VantrelError::Code::notFound, "no such container");
       }},
      {4, "fourth", [&] { ran.push_back(4); }},
  };
  std::ostringstream out;
  // The return value counts the failed checks: the second and the third make 2.
  EXPECT_EQ(SelfTest::runChecks(checks, out), 2);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
  const auto lines = linesOf(out.str());
  // ASSERT, since the lines below are read by index and a shorter output must end the test here.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "PASS first");
  // The id differs from one error to the next and isn't known here, so the line is compared in two
  // halves around it. The second half also shows the apostrophe escaped: it's is printed as it\'s.
  EXPECT_TRUE(lines[1].starts_with("FAIL second: CLIError(id: ")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(", command: \"selftest\", message: \"it\\'s broken\", exitCode: -1)"))
      << lines[1];
  EXPECT_EQ(lines[2], "FAIL third: notFound: \"no such container\"");
  EXPECT_EQ(lines[3], "PASS fourth");
}

TEST(SelfTestDriver, TheVerdictCountsTheFailures) {
  EXPECT_EQ(SelfTest::verdict(0), "SELFTEST OK");
  EXPECT_EQ(SelfTest::verdict(1), "SELFTEST FAILED (1)");
  EXPECT_EQ(SelfTest::verdict(42), "SELFTEST FAILED (42)");
}

TEST(SelfTestDriver, TheChecksRunInTheirNumberedOrder) {
  const auto& checks = SelfTest::checks();
  ASSERT_EQ(checks.size(), 42u);
  // Numbers start at 1 while the index starts at 0. Together with the fixed size this demands 1 to
  // 42 without a gap or a duplicate, so adding a check means changing the count above too.
  for (std::size_t index = 0; index < checks.size(); ++index) EXPECT_EQ(checks[index].number, int(index) + 1);
  EXPECT_EQ(checks.front().name, "system state");
  EXPECT_EQ(checks.back().name, "stop reason: live OOM kill is detected from the boot log");
}

TEST(SelfTestErrorText, EachKindOfErrorShowsItsOwnForm) {
  // The message holds a real newline, double quotes, a single backslash and a tab. The expected
  // text below holds the two-character escapes for them instead, so an error stays on one output
  // line.
  const CLIError failure("selftest", "line\nbreak, \"quote\" and \\ back\tslash", -1);
  EXPECT_EQ(SelfTest::errorText(std::make_exception_ptr(failure)),
            "CLIError(id: " + failure.id +
                ", command: \"selftest\", message: \"line\\nbreak, \\\"quote\\\" and \\\\ back\\tslash\", "
                "exitCode: -1)");
  // Only the length and the absence of the letters a to f are checked, which is what tells
  // upper-case hexadecimal from lower-case.
  EXPECT_EQ(failure.id.size(), 36u);
  EXPECT_EQ(failure.id.find_first_of("abcdef"), std::string::npos)
      << "upper-case hexadecimal: " << failure.id;

  // The inner error travels as the cause of the outer one. The expected text is taken from
  // description(), so a change in how causes are worded there doesn't break this test.
  const VantrelError caused(VantrelError::Code::internalError, "outer",
                            std::make_exception_ptr(VantrelError(VantrelError::Code::notFound, "inner")));
  EXPECT_EQ(SelfTest::errorText(std::make_exception_ptr(caused)), caused.description());
  EXPECT_EQ(SelfTest::errorText(std::make_exception_ptr(Compose::Error::noSuchService("web"))),
            "no such service: web");
  EXPECT_EQ(SelfTest::errorText(std::make_exception_ptr(RunCLI::ParseError("unknown flag: -x", false))),
            "ParseError(message: \"unknown flag: -x\", isHelp: false)");
  // A missing message is printed as a bare nil, without the quotes that a real text gets.
  EXPECT_EQ(SelfTest::errorText(std::make_exception_ptr(RunCLI::ParseError(std::nullopt, true))),
            "ParseError(message: nil, isHelp: true)");
  EXPECT_EQ(SelfTest::errorText(std::make_exception_ptr(std::runtime_error("plain"))), "plain");
  // An int isn't a std::exception and has no what() to ask, so the fixed fallback text is
  // expected.
  EXPECT_EQ(SelfTest::errorText(std::make_exception_ptr(42)), "an error without a description");
}

TEST(SelfTestErrorText, ListsAndOptionalTexts) {
  EXPECT_EQ(SelfTest::listText(std::vector<std::string>{}), "[]");
  EXPECT_EQ(SelfTest::listText(std::vector<std::string>{"a", "b'c", "d\re"}),
            "[\"a\", \"b\\'c\", \"d\\re\"]");
  EXPECT_EQ(SelfTest::optionalText(std::nullopt), "nil");
  // The length 3 is needed: built from the literal alone, the string would end at the null
  // character and hold just "x".
  EXPECT_EQ(SelfTest::optionalText(std::string("x\0y", 3)), "\"x\\0y\"");
  // An empty map keeps its colon, which tells it from the empty list "[]" above.
  EXPECT_EQ(SelfTest::mapText({}), "[:]");
  EXPECT_EQ(SelfTest::mapText({{"team", "narvo"}}), "[\"team\": \"narvo\"]");
}

TEST(SelfTestCleanUps, DeferredStepsRunLastArmedFirstAndDropTheirErrors) {
  std::vector<std::string> order;
  {
    // The inner scope makes the steps run before the order is compared. `order` is declared
    // outside it because the steps still write to it while `deferred` is destroyed.
    SelfTest::Deferred deferred;
    deferred.arm([&] { order.push_back("A"); });
    // B throws after recording itself. A was armed earlier and so runs later; its entry shows that
    // the error didn't stop the remaining steps.
    deferred.arm([&] {
      order.push_back("B");
      throw std::runtime_error("ignored");
    });
    deferred.arm([&] { order.push_back("C"); });
  }
  EXPECT_EQ(order, (std::vector<std::string>{"C", "B", "A"}));
}

TEST(SelfTestCleanUps, BackgroundWorkIsAwaitedWithinItsLimit) {
  // Both flags are shared with the background work by reference, hence atomic, and must outlive
  // it. The second wait below sees the work end before they go out of scope.
  std::atomic<bool> release = false;
  std::atomic<bool> finished = false;
  SelfTest::Background::start([&] {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    finished = true;
  });
  // The work can't end while `release` is false, so this wait has to use up its 50 ms and report
  // false.
  EXPECT_FALSE(SelfTest::Background::awaitAll(std::chrono::milliseconds(50)));
  release = true;
  // The 30 seconds are only an upper bound: the work looks at `release` about every 5 ms and ends
  // soon after it is set.
  EXPECT_TRUE(SelfTest::Background::awaitAll(std::chrono::seconds(30)));
  EXPECT_TRUE(finished);
}

}  // namespace selftestdriver
