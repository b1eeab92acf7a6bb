/*
 * Checks ServiceManager by pointing it at a fake launcher script in a temporary directory and then
 * looking at three things: the argument lists the script recorded, the values returned and the
 * errors thrown. A test first calls launcher.write() to fix what the script answers, then makes
 * its calls. The launcher path is static state of ServiceManager, so the fixture sets it before
 * each test and resets it afterwards.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "ContainerPlugin/ServiceManager.h"
#include "PluginTestSupport.h"
#include "Thrown.h"
#include "VantrelError/VantrelError.h"
#include "launchd/ExitStatus.h"

using ContainerPlugin::ServiceManager;
using plugintest::FakeLauncher;

namespace {

class ServiceManagerTest : public ::testing::Test {
 protected:
  // Members are built before SetUp runs, so the script path exists by the time it is handed over.
  void SetUp() override { ServiceManager::setLauncherPath(launcher.script()); }
  // The path lies in this test's own temporary directory, so it must not stay set for later tests.
  void TearDown() override { ServiceManager::setLauncherPath(std::nullopt); }

  testsupport::TemporaryDirectory tmp;
  // Must stay declared after tmp: members initialise in declaration order and this one reads
  // tmp.path().
  FakeLauncher launcher{tmp.path()};
  const std::string uid = std::to_string(::getuid());
};

TEST_F(ServiceManagerTest, EachOperationRunsItsArguments) {
  // The first text and status answer `managername`; the second pair answers the other subcommands,
  // and an optional fifth argument is their error text.
  launcher.write("Aqua\n", 0, "", 0);
  // Starts at a value the launcher does not return, so the check for 0 proves that deregister
  // wrote it.
  int status = -1;
  ServiceManager::registerService("/s/service.plist");
  ServiceManager::deregister("gui/1/a.b");
  ServiceManager::deregister("gui/1/a.c", status);
  ServiceManager::kickstart("gui/1/a.d");
  ServiceManager::kill("gui/1/a.e", 9);
  EXPECT_TRUE(ServiceManager::isRegistered("a.f"));
  ServiceManager::enumerate();
  EXPECT_EQ(status, 0);
  // Seven operations give eight runs: registerService takes no domain, so it first asks for the
  // session type, and "Aqua" becomes "gui/" plus the user id. The others use their target as
  // given.
  const std::vector<std::vector<std::string>> expected = {
      {"managername"},
      {"bootstrap", "gui/" + uid, "/s/service.plist"},
      {"bootout", "gui/1/a.b"},
      {"bootout", "gui/1/a.c"},
      {"kickstart", "-k", "gui/1/a.d"},
      {"kill", "9", "gui/1/a.e"},
      {"list", "a.f"},
      {"list"},
  };
  EXPECT_EQ(launcher.calls(), expected);
}

TEST_F(ServiceManagerTest, DomainFollowsTheSessionType) {
  struct Case {
    std::string output;
    std::string expected;
  } cases[] = {
      {"Aqua\n", "gui/" + uid},
      {"  Background \r\n", "user/" + uid},
      {"System", "system"},
  };
  // Whitespace around the session name is trimmed, so "  Background \r\n" still selects "user/"
  // plus the user id. The system domain carries no user id.
  for (const auto& c : cases) {
    launcher.write(c.output, 0, "", 0);
    EXPECT_EQ(ServiceManager::getDomainString(), c.expected) << c.output;
  }
}

TEST_F(ServiceManagerTest, DomainFailures) {
  struct Case {
    std::string output;
    int status;
    std::string message;
  } cases[] = {
      {"Aqua", 5, "command `launchctl managername` failed with status 5"},
      {"Aq\xff", 0, "could not decode output of command `launchctl managername`"},
      {"LoginWindow\n", 0, "unsupported session type LoginWindow"},
  };
  // The first case has a valid session name but status 5, so the status decides before the output
  // is used. In the second, the byte 0xff can't occur in UTF-8.
  for (const auto& c : cases) {
    launcher.write(c.output, c.status, "", 0);
    const auto error = testsupport::thrownBy<VantrelError>([] { ServiceManager::getDomainString(); });
    EXPECT_EQ(error.code, VantrelError::Code::internalError);
    EXPECT_EQ(error.message, c.message);
  }
  // Without a domain nothing is bootstrapped.
  launcher.write("LoginWindow", 0, "", 0);
  EXPECT_THROW(ServiceManager::registerService("/p"), VantrelError);
  // The loop above already ran `managername` three times, so a count of one relies on write()
  // starting a fresh record. The one call is that query; `bootstrap` never ran.
  EXPECT_EQ(launcher.calls().size(), 1u);
}

TEST_F(ServiceManagerTest, ListOutputGivesTheThirdWordOfEachLine) {
  // The header line is not treated specially, so "Label" is in the result. The blank line and
  // "short line" have fewer than three words and give nothing, while words after the third are
  // ignored.
  launcher.write("Aqua", 0, "PID\tStatus\tLabel\n-\t0\tcom.a\n\n  12  \t 0 com.b extra\nshort line\n", 0);
  EXPECT_EQ(ServiceManager::enumerate(), (std::vector<std::string>{"Label", "com.a", "com.b"}));

  // Every line-break character ends a line; Unicode spaces separate words.
  EXPECT_EQ(
      ServiceManager::parseListOutput("a b c\vd e f\fg h i\rj k l\xc2\x85m n o\xe2\x80\xa8p q r\xe2\x80\xa9"
                                      "s\xe2\x80\x83t\xc2\xa0u"),
      (std::vector<std::string>{"c", "f", "i", "l", "o", "r", "u"}));
}

TEST_F(ServiceManagerTest, ListFailures) {
  launcher.write("Aqua", 0, "", 3, "boom\n");
  auto error = testsupport::thrownBy<VantrelError>([] { ServiceManager::enumerate(); });
  EXPECT_EQ(error.code, VantrelError::Code::internalError);
  EXPECT_EQ(error.message, "command `launchctl list` failed with status 3, message: boom\n");

  // Error text that can't be decoded is replaced by "no error message" instead of causing a second
  // failure that would hide the status.
  launcher.write("Aqua", 0, "", 3, "\xff");
  EXPECT_EQ(testsupport::thrownBy<VantrelError>([] { ServiceManager::enumerate(); }).message,
            "command `launchctl list` failed with status 3, message: no error message");

  // Here the command succeeds and only its output is undecodable; the error text is still appended
  // to the message.
  launcher.write("Aqua", 0, "a b \xff\n", 0, "warn");
  EXPECT_EQ(testsupport::thrownBy<VantrelError>([] { ServiceManager::enumerate(); }).message,
            "could not decode output of command `launchctl list`, message: warn");
}

// The same exit status means different things per operation. Not loaded is success for deregister,
// since the service is already gone, but notFound for kickstart and kill.
TEST_F(ServiceManagerTest, FailedCallsAreErrors) {
  using Code = VantrelError::Code;
  struct Case {
    const char* name;
    int status;
    std::function<void()> call;
    std::optional<Code> expected;  // nothing: no error
  } cases[] = {
      {"register, already loaded", launchd::exitAlreadyLoaded, [] { ServiceManager::registerService("/p"); },
       std::nullopt},
      {"register, bad plist", launchd::exitInvalid, [] { ServiceManager::registerService("/p"); },
       Code::internalError},
      {"deregister, not loaded", launchd::exitNotLoaded, [] { ServiceManager::deregister("user/1/x"); },
       std::nullopt},
      {"deregister, failure", launchd::exitFailure, [] { ServiceManager::deregister("user/1/x"); },
       Code::internalError},
      {"kickstart, not loaded", launchd::exitNotLoaded, [] { ServiceManager::kickstart("user/1/x"); },
       Code::notFound},
      {"kickstart, failure", launchd::exitFailure, [] { ServiceManager::kickstart("user/1/x"); },
       Code::internalError},
      {"kill, not loaded", launchd::exitNotLoaded, [] { ServiceManager::kill("user/1/x", 15); },
       Code::notFound},
      {"kill, not running", launchd::exitNotRunning, [] { ServiceManager::kill("user/1/x", 15); },
       Code::invalidState},
      {"kill, failure", launchd::exitInvalid, [] { ServiceManager::kill("user/1/x", 15); },
       Code::internalError},
  };
  for (const auto& c : cases) {
    // The session query succeeds in every case, so for registerService the status under test
    // reaches the `bootstrap` call.
    launcher.write("Background", 0, "", c.status, "why\n");
    if (!c.expected) {
      EXPECT_NO_THROW(c.call()) << c.name;
      continue;
    }
    const auto error = testsupport::thrownBy<VantrelError>(c.call);
    EXPECT_EQ(error.code, *c.expected) << c.name;
    // Only internalError has to carry the launcher's error text; the other codes are checked by
    // code alone.
    if (*c.expected == Code::internalError) {
      EXPECT_NE(error.message.find("why"), std::string::npos) << c.name;
    }
  }

  launcher.write("Background", 0, "", launchd::exitNotLoaded);
  // The overload with a status parameter hands the tolerated status back, so a caller can tell
  // "removed" from "was not loaded". Starting at 0 proves it was written.
  int status = 0;
  EXPECT_NO_THROW(ServiceManager::deregister("user/1/x", status));
  EXPECT_EQ(status, launchd::exitNotLoaded);
  EXPECT_FALSE(ServiceManager::isRegistered("x"));
}

TEST_F(ServiceManagerTest, MissingLauncherIsTheLaunchError) {
  // A launcher that can't be started must surface as std::system_error; isRegistered must not turn
  // it into a plain false.
  ServiceManager::setLauncherPath(tmp / "missing");
  EXPECT_THROW(ServiceManager::isRegistered("x"), std::system_error);
  EXPECT_THROW(ServiceManager::getDomainString(), std::system_error);
}

}  // namespace
