// The `container` wrapper in the user's ~/.local/bin, run by dash under an
// awkward home path; the state of the wrapper path; privileged commands run
// as root; local DNS domains through the real `container system dns`.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "BackendTesting.h"
#include "Tarnwick/Backend/CLIError.h"
#include "Tarnwick/Backend/DNSDomainService.h"
#include "Tarnwick/Backend/PlatformInstaller.h"
#include "Tarnwick/Backend/ShellCommandInstaller.h"
#include "Tarnwick/Backend/UserDefaults.h"
#include "TestSupport.h"
#include "Thrown.h"

namespace fs = std::filesystem;
using Status = ShellCommandInstaller::Status;

namespace {

// Exercises ShellCommandInstaller and DNSDomainService with real processes inside a private home.
// The wrapper tests install the script, run it with dash over made-up version directories and
// check how status() judges other files at its path. The privileged and domain tests need root,
// and the latter direct the platform's own tool to a private resolver directory. Both services
// report failures as CLIError, whose command, message and exit code are compared.
void executable(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  testsupport::writeFile(path, text);
  ::chmod(path.c_str(), 0755);
}

}  // namespace

TEST(ShellCommandWrapper, RunsTheNewestManagedVersionUnderAnAwkwardHome) {
  backendtest::PrivateUser user;
  // Quotes, a dollar sign, backquotes and a backslash each mean something to a shell, so a path
  // pasted unquoted into the wrapper would be changed or run.
  const fs::path home = user.home / "it's $HOME \"q\" `id` \\ me";
  // These two override the values PrivateUser has set and are undone first, because locals are
  // destroyed in reverse order.
  testsupport::ScopedEnvironmentVariable homeVariable("HOME", home.string());
  testsupport::ScopedEnvironmentVariable data("XDG_DATA_HOME", (home / ".local/share").string());
  const fs::path base = home / ".local/share/dev.orvend.narvo/platform";

  EXPECT_EQ(ShellCommandInstaller::status(), Status::notInstalled);
  ShellCommandInstaller::install(PlatformInstaller::managedRoot());
  const auto wrapper = home / ".local/bin/container";
  EXPECT_EQ(ShellCommandInstaller::wrapperPath(), wrapper);
  EXPECT_EQ(ShellCommandInstaller::status(), Status::installed);
  struct stat status {};
  ASSERT_EQ(::stat(wrapper.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0755u);

  // Installing the wrapper does not require a platform. It looks for one when run, and fails with
  // status 1 while there is none.
  const auto none = testsupport::runCommand({"dash", wrapper.string(), "ps"});
  EXPECT_EQ(none.exitStatus, 1);
  EXPECT_EQ(none.standardError, "narvo wrapper: no managed container platform under " + base.string() +
                                    " \u2014 reinstall from Narvo's settings\n");

  // Stands in for the real program and prints the root it was given, its own path and its
  // arguments, with a bar after each.
  const std::string echo = "#!/bin/sh\nprintf '%s|' \"$CONTAINER_INSTALL_ROOT\" \"$0\" \"$@\"\n";
  executable(base / "9.9.9/bin/container", echo);
  // 10.0.0 has to win over 9.9.9, which a plain text sort would put last and so take for the
  // newest.
  executable(base / "10.0.0/bin/container", echo);
  fs::create_directories(base / "10.1.0/bin");  // no program: skipped
  testsupport::writeFile(base / "README", "not a version");
  const auto ran = testsupport::runCommand({"dash", wrapper.string(), "run", "a b", "it's"});
  EXPECT_EQ(ran.exitStatus, 0) << ran.standardError;
  const auto chosen = base / "10.0.0";
  // "a b" arrives as one argument and the quote in "it's" survives, so the wrapper hands its
  // arguments on unsplit.
  EXPECT_EQ(ran.standardOutput,
            chosen.string() + "|" + (chosen / "bin/container").string() + "|run|a b|it's|");

  // The real command-line program of the build tree, as a managed install.
  fs::create_directories(base / "10.0.1/bin");
  // 10.0.1 is now the newest with a program, and a link to the program is accepted. The wrapper
  // finds it without being installed again.
  fs::create_symlink(fs::path(PLATFORM_ROOT) / "bin/container", base / "10.0.1/bin/container");
  const auto version = testsupport::runCommand({"dash", wrapper.string(), "--version"});
  EXPECT_EQ(version.exitStatus, 0) << version.standardError;
  EXPECT_TRUE(version.standardOutput.starts_with("container CLI version 1.3.1 ")) << version.standardOutput;
}

TEST(ShellCommandWrapper, TellsItsOwnWrapperFromAnythingElse) {
  backendtest::PrivateUser user;
  const auto wrapper = ShellCommandInstaller::wrapperPath();
  fs::create_directories(wrapper.parent_path());
  // The marker in the text decides, even in a script that does something else. A link is followed:
  // one to a program counts as foreign, and one leading nowhere as nothing installed.
  struct Case {
    const char* name;
    std::function<void()> make;
    Status expected;
  } cases[] = {
      {"another script", [&] { executable(wrapper, "#!/bin/sh\nexec /usr/bin/true\n"); },
       Status::foreignBinary},
      {"a script naming the marker",
       [&] {
         executable(wrapper, std::string("#!/bin/sh\n# copied: ") + ShellCommandInstaller::marker + "\n");
       },
       Status::installed},
      {"a compiled program", [&] { fs::copy_file("/bin/true", wrapper); }, Status::foreignBinary},
      {"a link to a program", [&] { fs::create_symlink("/bin/true", wrapper); }, Status::foreignBinary},
      {"a dangling link", [&] { fs::create_symlink(user.home / "gone", wrapper); }, Status::notInstalled},
  };
  for (const auto& c : cases) {
    // Clears the path for the next case. It removes a link itself, not its target, and does
    // nothing when the path is empty.
    fs::remove(wrapper);
    c.make();
    EXPECT_EQ(ShellCommandInstaller::status(), c.expected) << c.name;
  }
}

TEST(PrivilegedCommand, RunsDirectlyAsRootAndReportsFailures) {
  NARVO_REQUIRE_ROOT();
  backendtest::PrivateUser user;
  const auto marker = user.home / "it's \"here\"";
  // The path is passed as "$1" and not written into the script, so its quotes show that arguments
  // arrive unchanged. The 0 written by id is root's user number.
  ShellCommandInstaller::runPrivileged({"/bin/sh", "-c", "id -u > \"$1\"", "sh", marker.string()});
  EXPECT_EQ(testsupport::readFile(marker), "0\n");

  const auto failed = testsupport::thrownBy<CLIError>([] {
    ShellCommandInstaller::runPrivileged({"/bin/sh", "-c", "echo 'no access' >&2; exit 4"});
  });
  EXPECT_EQ(failed.message, "no access");
  EXPECT_EQ(failed.exitCode, 4);
}

class LocalDomains : public ::testing::Test {
 protected:
  void SetUp() override {
    NARVO_REQUIRE_ROOT();
    // The members exist before SetUp runs, so this setting goes to the private configuration and
    // makes the build's platform the one that is used.
    UserDefaults::setString("containerInstallRoot", PLATFORM_ROOT);
  }

  backendtest::PrivateUser user_;
  // Built from user_.home, so it has to be declared after user_.
  testsupport::ScopedEnvironmentVariable resolver_{"NARVO_RESOLVER_DIR", (user_.home / "resolver").string()};
  testsupport::ScopedEnvironmentVariable reload_{"NARVO_RESOLVER_RELOAD_COMMAND", std::nullopt};
};

TEST_F(LocalDomains, CreateListAndDeleteThroughThePlatformsTool) {
  // PrivateUser does not create the resolver directory; the list is simply empty.
  EXPECT_EQ(DNSDomainService::list(), std::vector<std::string>{});
  DNSDomainService::create("test");
  DNSDomainService::create("Dev-2.example");
  // The names come back in lower case and sorted, not in the order of creation.
  EXPECT_EQ(DNSDomainService::list(), (std::vector<std::string>{"dev-2.example", "test"}));
  // The platform's own files hold them.
  EXPECT_TRUE(fs::exists(user_.home / "resolver/vantrel.test"));

  // A domain that exists is refused with a message, and deleting an absent one below fails too, so
  // neither call can be repeated blindly.
  const auto again = testsupport::thrownBy<CLIError>([] { DNSDomainService::create("test"); });
  EXPECT_NE(again.exitCode, 0);
  EXPECT_FALSE(again.message.empty());

  DNSDomainService::delete_("test");
  EXPECT_EQ(DNSDomainService::list(), std::vector<std::string>{"dev-2.example"});
  EXPECT_NE(testsupport::thrownBy<CLIError>([] { DNSDomainService::delete_("test"); }).exitCode, 0);
}

TEST_F(LocalDomains, NamesAreCheckedBeforeAnythingRuns) {
  // Each name breaks the rule in its own way: an underscore, a letter outside ASCII, a space,
  // nothing at all, and a semicolon that a shell would take as the end of a command.
  for (const std::string name : {"bad_name", "caf\u00e9", "two words", "", "a;touch x"}) {
    const auto error = testsupport::thrownBy<CLIError>([&] { DNSDomainService::create(name); });
    EXPECT_EQ(error.command, "dns create");
    EXPECT_EQ(error.message, "invalid domain name: " + name);
  }
  EXPECT_EQ(DNSDomainService::list(), std::vector<std::string>{});

  // An install without the command-line program cannot manage domains.
  const auto install = backendtest::scriptedInstall(user_.home / "no-cli", backendtest::answering("1.3.1"));
  // This install has an API server, so it can be resolved, but no container program beside it. The
  // name "test" is valid, so the error comes from the search for the program and not from the name
  // check.
  UserDefaults::setString("containerInstallRoot", install.string());
  for (const auto& [command, work] : std::vector<std::pair<std::string, std::function<void()>>>{
           {"dns create", [] { DNSDomainService::create("test"); }},
           {"dns delete", [] { DNSDomainService::delete_("test"); }}}) {
    const auto error = testsupport::thrownBy<CLIError>(work);
    EXPECT_EQ(error.command, command);
    EXPECT_EQ(error.message, "container CLI not found in the resolved platform install");
  }
}
