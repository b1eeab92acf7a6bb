/*
 * Checks the printed forms of Hook, Process and Spec, above all that environment values are masked
 * while names stay readable. Masking belongs to description and stream output only: the stored
 * entries and the encoded JSON keep their values.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "VantrelOCI/Runtime/Spec.h"

namespace {

using namespace VantrelOCI;

TEST(Description, EnvironmentEntriesAreMasked) {
  struct Case {
    std::vector<std::string> env;
    std::string printed;
  };
  // An entry is cut at its first "=", so "A=B=C" prints only the name A. An empty value is masked
  // like a full one, and an entry without "=" is printed whole.
  const Case cases[] = {
      {{}, "env: []"},
      {{"NAME=value"}, R"(env: ["NAME=<redacted>"])"},
      {{"NAME="}, R"(env: ["NAME=<redacted>"])"},
      {{"A=B=C"}, R"(env: ["A=<redacted>"])"},
      {{"NOEQUALS"}, R"(env: ["NOEQUALS"])"},
      {{"=x"}, R"(env: ["=<redacted>"])"},
      {{"PATH=/bin", "TERM", "HOME=/root"}, R"(env: ["PATH=<redacted>", "TERM", "HOME=<redacted>"])"},
  };
  for (const auto& c : cases) {
    Hook hook{"/h", {}, c.env, std::nullopt};
    Process process;
    process.env = c.env;
    EXPECT_NE(hook.description().find(c.printed), std::string::npos) << hook.description();
    EXPECT_NE(process.description().find(c.printed), std::string::npos) << process.description();
    // Printing must leave the records themselves untouched.
    EXPECT_EQ(hook.env, c.env);
    EXPECT_EQ(process.env, c.env);
  }
}

// Only env is masked: "A=1" among the arguments is printed as it stands. An absent timeout prints
// as nil.
TEST(Description, HookPrintsItsMembersInOrder) {
  EXPECT_EQ(
      (Hook{"/bin/hook", {"hook", "--flag", "A=1"}, {"TOKEN=abc"}, std::nullopt}).description(),
      R"(Hook(path: /bin/hook, args: ["hook", "--flag", "A=1"], env: ["TOKEN=<redacted>"], timeout: nil))");
  EXPECT_EQ((Hook{"/h", {}, {}, 30}).description(), "Hook(path: /h, args: [], env: [], timeout: 30)");
}

TEST(Description, ProcessPrintsEveryMemberInDeclarationOrder) {
  Process process;
  process.args = {"sh", "-c", "echo A=1"};
  process.cwd = "/work";
  process.commandLine = "sh -c";
  process.terminal = true;
  std::string text = process.description();
  // Finding the text at position 0 makes this a prefix check. It stops at "user: " because the
  // printed form of the user is not fixed here.
  EXPECT_EQ(
      text.rfind("Process(cwd: /work, env: [], consoleSize: nil, selinuxLabel: , noNewPrivileges: false, "
                 "commandLine: sh -c, oomScoreAdj: nil, capabilities: nil, apparmorProfile: , user: ",
                 0),
      0u)
      << text;
  // The members after the user are checked by their relative positions instead.
  auto user = text.find("user: ");
  auto rlimits = text.find(", rlimits: []");
  auto args = text.find(R"(, args: ["sh", "-c", "echo A=1"])");
  ASSERT_NE(rlimits, std::string::npos) << text;
  ASSERT_NE(args, std::string::npos) << text;
  EXPECT_LT(user, rlimits);
  EXPECT_LT(rlimits, args);
  EXPECT_TRUE(text.ends_with(", terminal: true)")) << text;
}

TEST(Description, SecretsNeverReachALogLine) {
  const std::string secret = "hunter2-secret";
  Spec spec;
  spec.version = "1.0.2";
  spec.process.emplace();
  // The second entry has another "=" inside its value, which would expose the secret if the cut
  // were made at the last one.
  spec.process->env = {"PASSWORD=" + secret, "KEY=a=" + secret};
  spec.hooks.emplace().prestart.push_back(Hook{"/h", {"h"}, {"TOKEN=" + secret}, 5});

  std::ostringstream log;
  // Process and hook are streamed on their own and again inside the spec, so nested printing has
  // to mask as well.
  log << "starting " << *spec.process << "; hook " << spec.hooks->prestart[0] << "; spec " << spec;
  EXPECT_EQ(log.str().find(secret), std::string::npos) << log.str();
  EXPECT_NE(log.str().find("PASSWORD=<redacted>"), std::string::npos);
  EXPECT_NE(log.str().find("TOKEN=<redacted>"), std::string::npos);
  // The record itself and its JSON keep the values: the guest needs them.
  EXPECT_NE(JSONCoding::encode(spec).find(secret), std::string::npos);
}

}  // namespace
