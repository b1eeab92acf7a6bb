// `narvo registry` end to end: logins checked against a TLS registry on
// 127.0.0.1 behind htpasswd, kept in a private keyring, listed and removed;
// the password from a pipe, and from a terminal without echo.
#include <gtest/gtest.h>

#include <optional>

#include "RegistryFixture.h"
#include "TestSupport.h"
#include "TmuxSession.h"

namespace registrymodetests {

// Runs the `narvo` program as a child process against a registry that accepts one user and
// password, and judges it by exit status, output lines and what `registry list` then shows. The
// fixture starts the registry first, because its certificate and port are needed for the rest:
// SSL_CERT_FILE makes the child accept the registry's TLS, and host_ is the name logins are stored
// under. One test gives the password through a pipe, the other types it in a tmux pane and watches
// the terminal settings. TearDown logs out again, so that no login stays in the keyring for the
// next test.
constexpr const char* user = "narvo";
constexpr const char* password = "correct horse battery staple";

testsupport::CommandResult narvo(std::vector<std::string> words, const std::string& input = {}) {
  words.insert(words.begin(), NARVO_EXECUTABLE);
  return testsupport::runCommand(words, input);
}

class RegistryMode : public ::testing::Test {
 protected:
  static testsupport::RegistryFixture::Options options() {
    return {.tls = true, .username = user, .password = password};
  }

  void SetUp() override {
    NARVO_REQUIRE_PRIVATE_KEYRING();
    NARVO_REQUIRE_PROGRAM("tmux");
    NARVO_REQUIRE_REGISTRY(options());
    registry_.emplace(options());
    trust_.emplace("SSL_CERT_FILE", registry_->certificateFile().string());
    host_ = registry_->hostAndPort();
  }

  void TearDown() override {
    // TearDown also runs when SetUp was skipped, and then there is no registry to log out of. The
    // result is ignored, since the test may have logged out already.
    if (registry_) narvo({"registry", "logout", host_});
  }

  // Declared before trust_ and so destroyed after it: the environment variable is put back while
  // the certificate's registry still exists.
  std::optional<testsupport::RegistryFixture> registry_;
  std::optional<testsupport::ScopedEnvironmentVariable> trust_;
  std::string host_;
};

TEST_F(RegistryMode, LoginListAndLogoutWithThePasswordFromAPipe) {
  const auto none = narvo({"registry"});
  EXPECT_EQ(none.exitStatus, 0) << none.standardError;
  EXPECT_EQ(none.standardOutput, "");

  // A refused login must store nothing, which the empty list afterwards shows.
  const auto wrong = narvo({"registry", "login", host_, user}, "not it\n");
  EXPECT_EQ(wrong.exitStatus, 1);
  EXPECT_TRUE(wrong.standardError.starts_with("registry login failed: ")) << wrong.standardError;
  EXPECT_EQ(narvo({"registry", "list"}).standardOutput, "");

  // The line feed after the password is no part of it.
  const auto login = narvo({"registry", "login", host_, user, "ignored"}, std::string(password) + "\n");
  EXPECT_EQ(login.exitStatus, 0) << login.standardError;
  EXPECT_EQ(login.standardOutput, "registry login: ok\n");
  EXPECT_EQ(login.standardError.find(password), std::string::npos);
  EXPECT_EQ(narvo({"registry", "list"}).standardOutput, host_ + "\t" + user + "\n");

  const auto logout = narvo({"registry", "logout", host_});
  EXPECT_EQ(logout.exitStatus, 0) << logout.standardError;
  EXPECT_EQ(logout.standardOutput, "registry logout: ok\n");
  EXPECT_EQ(narvo({"registry"}).standardOutput, "");
}

TEST_F(RegistryMode, APasswordTypedOnATerminalIsNotEchoed) {
  const auto scratch = testsupport::TemporaryDirectory();
  // The closing sleep keeps the pane open, so that the screen can still be read after the program
  // has ended.
  const testsupport::TmuxSession screen(120, 20,
                                        std::string(NARVO_EXECUTABLE) + " registry login " + host_ + " " +
                                            user + "; echo status=$?; stty -a > " +
                                            (scratch / "after").string() + "; sleep 60");
  ASSERT_TRUE(screen.started()) << screen.error();
  // Typed only once the program has turned echo off (what was typed before
  // is dropped, as password prompts do).
  const auto tty = screen.display("#{pane_tty}");
  // The space after "-echo" matters: stty also prints settings such as "-echok", which would match
  // without it.
  ASSERT_TRUE(screen.waitFor([&](const auto&) {
    return testsupport::runCommand({"stty", "-F", tty, "-a"}).standardOutput.find("-echo ") !=
           std::string::npos;
  })) << screen.screenText();
  screen.tmux({"send-keys", "-t", screen.name(), "-l", password});
  // Sent by itself, because with -l the word Enter would be typed as five letters.
  screen.tmux({"send-keys", "-t", screen.name(), "Enter"});
  ASSERT_TRUE(screen.waitFor([](const auto& s) {
    return s.screenText().find("status=") != std::string::npos;
  })) << screen.screenText();
  const auto text = screen.screenText();
  EXPECT_NE(text.find("registry login: ok"), std::string::npos) << text;
  EXPECT_NE(text.find("status=0"), std::string::npos) << text;
  EXPECT_EQ(text.find("horse"), std::string::npos) << "the password was echoed:\n" << text;
  ASSERT_TRUE(screen.waitFor([&](const auto&) { return std::filesystem::exists(scratch / "after"); }));
  // Echo is back on afterwards (" echo", not " -echo").
  EXPECT_NE(testsupport::readFile(scratch / "after").find(" echo "), std::string::npos)
      << testsupport::readFile(scratch / "after");
  EXPECT_EQ(narvo({"registry", "list"}).standardOutput, host_ + "\t" + user + "\n");
}

}  // namespace registrymodetests
