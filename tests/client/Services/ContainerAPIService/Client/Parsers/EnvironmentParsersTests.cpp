/*
 * Checks how Parser turns env files, single values and image variables into one list of
 * "NAME=value" entries. A test hands a parse call to entries(), which runs it under failure() and
 * flattens the list or the error into one string, so good and bad input are compared in the same
 * way. The fixture controls two process variables, because a bare name in the input takes its
 * value from the process environment. Files are written to a temporary directory that belongs to
 * the fixture.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "ParserTestSupport.h"
#include "Services/ContainerAPIService/Client/Parsers/Parser.h"
#include "TestSupport.h"

namespace {

using ContainerAPIClient::Parser;
using parsertests::failure;

class EnvironmentParsers : public testing::Test {
 protected:
  EnvironmentParsers() {
    // The final 1 overwrites an inherited value, so the expected "from-process" doesn't depend on
    // the shell that starts the tests.
    setenv("NARVO_TEST_SET", "from-process", 1);
    unsetenv("NARVO_TEST_UNSET");
  }
  ~EnvironmentParsers() override { unsetenv("NARVO_TEST_SET"); }

  std::string file(const std::string& name, const std::string& content) {
    const std::filesystem::path path = temporary / name;
    testsupport::writeFile(path, content);
    return path.string();
  }

  // The entries joined by "|", or the failure.
  static std::string entries(const std::function<std::vector<std::string>()>& parse) {
    std::string text;
    const std::string outcome = failure([&] {
      // The separator is added only once text is non-empty; an empty list therefore gives "",
      // which is how a test sees that nothing was parsed.
      for (const std::string& entry : parse()) text += (text.empty() ? "" : "|") + entry;
    });
    return outcome == "ok" ? text : outcome;
  }

  testsupport::TemporaryDirectory temporary;
};

TEST_F(EnvironmentParsers, EnvFileLines) {
  struct Case {
    std::string content;
    std::string expected;
  };
  // Values are kept literally after the first '=': quotes, trailing blanks and '#' survive, while
  // leading blanks go. Besides \n, the breaks \r\n, \r, \v, \f and the escaped multi-byte
  // separators end a line. A bare name that is unset in the process is dropped, and repeated names
  // stay as two entries.
  const std::vector<Case> cases = {
      {"  # comment\n\nA=1\n", "A=1"},
      {"A=b=c", "A=b=c"},
      {"A=\"quoted\" # kept  \n", "A=\"quoted\" # kept  "},
      {"\t  B=2\r\nC=3\rD=4\vE=5\fF=6", "B=2|C=3|D=4|E=5|F=6"},
      {"G=7\xC2\x85H=8\xE2\x80\xA8I=9\xE2\x80\xA9\xE3\x80\x80J=10", "G=7|H=8|I=9|J=10"},
      {"A=1\nA=2", "A=1|A=2"},
      {"EMPTY=", "EMPTY="},
      {"NARVO_TEST_SET\nNARVO_TEST_UNSET\n", "NARVO_TEST_SET=from-process"},
      {"", ""},
      {"A = b", "invalidArgument: variable 'A ' contains whitespaces"},
      {"MY VAR=1", "invalidArgument: variable 'MY VAR' contains whitespaces"},
      {"  =x", "invalidArgument: no variable name on line '=x'"},
      {"ok=1\n\xFF\n", "invalidArgument: env file PATH contains invalid utf8 bytes"},
      {"\xED\xA0\x80=surrogate", "invalidArgument: env file PATH contains invalid utf8 bytes"},
  };
  int index = 0;
  for (const Case& c : cases) {
    const std::string path = file("case" + std::to_string(index++) + ".env", c.content);
    std::string expected = c.expected;
    // The real path is known only at run time, so PATH stands for it in the table.
    if (const std::size_t at = expected.find("PATH"); at != std::string::npos) expected.replace(at, 4, path);
    EXPECT_EQ(entries([&] { return Parser::envFile(path); }), expected) << c.content;
  }
}

TEST_F(EnvironmentParsers, EnvFilesThatCannotBeRead) {
  const std::string missing = (temporary / "missing.env").string();
  try {
    Parser::envFile(missing);
    ADD_FAILURE() << "read a missing file";
  } catch (const VantrelError& error) {
    EXPECT_EQ(error.message, "failed to read envfile at " + missing);
    // The message names the file; the system's reason is found only in the cause.
    EXPECT_EQ(describeError(error.cause), missing + ": No such file or directory")
        << "the file error is kept as the cause";
  }
  EXPECT_EQ(entries([&] { return Parser::envFile(temporary.path().string()); }),
            "invalidArgument: failed to read envfile at " + temporary.path().string());
  // Reading stops at a bound instead of filling memory with something that is no env file.
  const std::string huge = file("huge.env", "A=1\n");
  // Growing the file keeps its valid first line, so the refusal comes from the size, 17 MiB, and
  // not from a malformed entry.
  std::filesystem::resize_file(huge, 17 * 1024 * 1024);
  EXPECT_EQ(entries([&] { return Parser::envFile(huge); }),
            "invalidArgument: failed to read envfile at " + huge);
  {
    parsertests::WorkingDirectory inside(temporary.path());
    file("relative.env", "R=1");
    EXPECT_EQ(entries([] { return Parser::envFile("relative.env"); }), "R=1");
  }
}

TEST_F(EnvironmentParsers, ValuesAndAllTogether) {
  EXPECT_EQ(entries([] {
              return Parser::env({"A=1", "NARVO_TEST_SET", "NARVO_TEST_UNSET", "B="});
            }),
            "A=1|NARVO_TEST_SET=from-process|B=");

  EXPECT_EQ(entries([] {
              return Parser::allEnv({"PATH=/bin", "X"}, {}, {"PATH=/usr/bin"});
            }),
            "PATH=/usr/bin");
  const std::string first = file("first.env", "A=file\nB=file\n");
  const std::string second = file("second.env", "B=second\n=bad\n");
  const std::string third = file("third.env", "C=third\n");
  // Later sources replace a value but keep its position: A stays first with the value from the
  // file, and C keeps the place that third.env gave it. "=x" passes as a direct value although an
  // env file rejects such a line.
  EXPECT_EQ(entries([&] {
              return Parser::allEnv({"A=image", "Z=image"}, {first, third}, {"C=value", "=x"});
            }),
            "A=file|Z=image|B=file|C=value|=x");
  // Files are read in the order given and the first failure ends the work, so the bad line is
  // reported before the missing file. The next check swaps the two and gets the other error.
  EXPECT_EQ(entries([&] {
              return Parser::allEnv({}, {first, second, (temporary / "none").string()}, {});
            }),
            "invalidArgument: no variable name on line '=bad'");
  EXPECT_EQ(entries([&] {
              return Parser::allEnv({}, {(temporary / "none").string(), second}, {});
            }),
            "invalidArgument: failed to read envfile at " + (temporary / "none").string());
}

}  // namespace
