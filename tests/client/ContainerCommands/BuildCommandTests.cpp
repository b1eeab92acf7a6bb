// `build` before it reaches the builder: the checks after parsing, the
// platforms it builds for and the image names it gives the result.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "ArgumentParser/ArgumentParser.h"
#include "ContainerCommands/BuildCommand/BuildCommand.h"
#include "Services/ContainerAPIService/Client/Flags/Arch.h"
#include "TestSupport.h"

namespace {

using ContainerCommands::Application;
namespace fs = std::filesystem;

// Runs each test inside a temporary directory with three contexts: one with both build files, one
// with only a Containerfile and one with neither. The directory becomes the current one, so
// relative words on the command line resolve against it.
class BuildCommandChecks : public testing::Test {
 protected:
  BuildCommandChecks() : previous_(fs::current_path()) {
    fs::create_directories(directory_ / "ctx");
    fs::create_directories(directory_ / "only-containerfile");
    fs::create_directories(directory_ / "empty");
    // Both files exist here so that a test can tell which of them is preferred.
    std::ofstream(directory_ / "ctx/Dockerfile") << "FROM scratch\n";
    std::ofstream(directory_ / "ctx/Containerfile") << "FROM scratch\n";
    std::ofstream(directory_ / "only-containerfile/Containerfile") << "FROM scratch\n";
    fs::current_path(directory_.path());
  }
  // The destructor body runs before the members are destroyed, so the process has left the
  // temporary directory by the time that object goes away.
  ~BuildCommandChecks() override { fs::current_path(previous_); }

  // The parsed and checked command, or the usage error's message.
  std::variant<Application::BuildCommand, std::string> parse(std::vector<std::string> words) {
    words.insert(words.begin(), "build");
    try {
      auto command = ArgumentParser::parseAsRoot<Application>(words);
      // Returns a copy, because the parsed object belongs to the local pointer. Only usage errors
      // become text; another exception would escape and fail the test.
      return *dynamic_cast<Application::BuildCommand*>(command.get());
    } catch (const ArgumentParser::UsageError& error) {
      return error.message();
    }
  }
  std::string refusal(std::vector<std::string> words) {
    const auto result = parse(std::move(words));
    // The fixed word makes an unexpected success appear as a plain mismatch with the wanted
    // message.
    return std::holds_alternative<std::string>(result) ? std::get<std::string>(result) : "accepted";
  }
  Application::BuildCommand accepted(std::vector<std::string> words) {
    auto result = parse(words);
    // The failure is recorded first because the std::get below throws when the variant holds a
    // message, and that exception alone would not show why the command was refused.
    if (auto* message = std::get_if<std::string>(&result)) ADD_FAILURE() << *message;
    return std::get<Application::BuildCommand>(result);
  }

  testsupport::TemporaryDirectory directory_;
  fs::path previous_;
  // These keep the developer's own environment out of the results. A test that needs one of the
  // variables sets it in a local object, which ends before the fixture does.
  testsupport::ScopedEnvironmentVariable noToken_{"NARVO_TEST_TOKEN", std::nullopt};
  testsupport::ScopedEnvironmentVariable noSSH_{"SSH_AUTH_SOCK", std::nullopt};
  testsupport::ScopedEnvironmentVariable noDefault_{"CONTAINER_DEFAULT_PLATFORM", std::nullopt};
};

TEST_F(BuildCommandChecks, Refusals) {
  // A secret with only an id takes its value from the variable of that name. After "env=" the
  // whole remainder is the variable's name, comma included, which is why "A,src=B" appears in one
  // message.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"empty"}, "dockerfile not found in context dir"},
      {{"missing-dir"}, "context dir does not exist missing-dir"},
      {{"-f", "sub/Dockerfile", "ctx"}, "dockerfile does not exist sub/Dockerfile"},
      {{"-t", "Not_A_Valid/Name", "ctx"}, "invalid reference Not_A_Valid/Name"},
      {{"--secret", "foo", "ctx"}, "secret must start with id=<key> foo"},
      {{"--secret", "id=a=b", "ctx"}, "secret id cannot contain '=' a=b"},
      {{"--secret", "id=x,junk", "ctx"}, "secret bad value junk"},
      {{"--secret", "id=NARVO_TEST_TOKEN", "ctx"}, "secret env var doesn't exist NARVO_TEST_TOKEN"},
      {{"--secret", "id=x,env=A,src=B", "ctx"}, "secret env var doesn't exist A,src=B"},
      {{"--ssh", "default", "ctx"}, "--ssh default requires SSH_AUTH_SOCK to be set"},
      {{"--ssh", "agent", "ctx"}, "only --ssh default is currently supported"},
      // The context is checked first, even when the Dockerfile comes from standard input.
      {{"-f", "-", "missing-dir"}, "context dir does not exist missing-dir"},
  };
  for (const auto& [words, message] : cases) EXPECT_EQ(refusal(words), message) << words.front();
}

TEST_F(BuildCommandChecks, DockerfileChoice) {
  // With both files in the context, Dockerfile wins over Containerfile. The expected values are
  // canonical because the command stores a resolved path, not the words given.
  EXPECT_EQ(accepted({"ctx"}).dockerfile, fs::canonical("ctx/Dockerfile").string());
  EXPECT_EQ(accepted({"only-containerfile"}).dockerfile,
            fs::canonical("only-containerfile/Containerfile").string());
  // Standard input keeps its "-" unresolved, and a context without a build file is then accepted.
  EXPECT_EQ(accepted({"-f", "-", "empty"}).dockerfile, "-");
  // Relative to the current directory, not to the context.
  EXPECT_EQ(accepted({"-f", "ctx/Containerfile", "empty"}).dockerfile,
            fs::canonical("ctx/Containerfile").string());
}

TEST_F(BuildCommandChecks, Secrets) {
  const testsupport::ScopedEnvironmentVariable token("NARVO_TEST_TOKEN", "s3cret");
  const testsupport::ScopedEnvironmentVariable other("OTHER_VAR", "");
  // Covers the four forms: the id as variable name, a separate variable, a file, and an empty id.
  // A variable that is set but empty yields zero bytes and no error, and a file secret only
  // records its path, so a file that does not exist passes here.
  const auto command =
      accepted({"--secret", "id=NARVO_TEST_TOKEN", "--secret", "id=b,env=OTHER_VAR", "--secret",
                "id=f,src=/no/such/file", "--secret", "id=,env=NARVO_TEST_TOKEN", "ctx"});
  using Data = Application::BuildCommand::SecretData;
  using File = Application::BuildCommand::SecretFile;
  const std::map<std::string, Application::BuildCommand::SecretType> expected = {
      {"NARVO_TEST_TOKEN", Data{{'s', '3', 'c', 'r', 'e', 't'}}},
      {"b", Data{{}}},
      {"f", File{"/no/such/file"}},
      {"", Data{{'s', '3', 'c', 'r', 'e', 't'}}},
  };
  EXPECT_EQ(command.secrets, expected);
  const testsupport::ScopedEnvironmentVariable socket("SSH_AUTH_SOCK", "/run/agent");
  EXPECT_EQ(accepted({"--ssh", "default", "ctx"}).ssh, "default");
}

TEST_F(BuildCommandChecks, PlatformSet) {
  // A set makes the comparison independent of order, but it also hides duplicates, which is why
  // the size of the vector is checked separately below.
  const auto descriptions = [](const std::vector<VantrelOCI::Platform>& platforms) {
    std::set<std::string> out;
    for (const auto& platform : platforms) out.insert(platform.description());
    return out;
  };
  const std::string host = "linux/" + std::string(ContainerAPIClient::Arch::hostArchitecture().rawValue());
  struct Case {
    std::vector<std::string> words;
    std::set<std::string> platforms;
  };
  // Without options the host's architecture is used. An explicit --platform makes --arch
  // irrelevant, so the third case gives arm64 alone, and a list of architectures is combined with
  // the given system: linux with amd64 and arm64 makes two platforms.
  const Case cases[] = {
      {{"ctx"}, {host}},
      {{"--platform", "linux/amd64,linux/arm64", "ctx"}, {"linux/amd64", "linux/arm64"}},
      {{"--platform", "linux/arm64", "--platform", "linux/arm64", "--arch", "amd64", "ctx"}, {"linux/arm64"}},
      {{"--os", "linux", "--arch", "amd64,arm64", "ctx"}, {"linux/amd64", "linux/arm64"}},
  };
  for (const auto& c : cases) {
    const auto platforms = accepted(c.words).platformSet(nullptr);
    EXPECT_EQ(descriptions(platforms), c.platforms) << c.words.front();
  }
  // Naming the same platform twice must yield one entry in the vector itself.
  EXPECT_EQ(
      accepted({"--platform", "linux/arm64", "--platform", "linux/arm64", "ctx"}).platformSet(nullptr).size(),
      1u);
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"--os", "plan9", "--arch", "amd64", "ctx"}, "invalid os/architecture combination plan9/amd64"},
      {{"--platform", "linux/amd64,nonsense", "ctx"}, "invalid platform specified nonsense"},
  };
  for (const auto& [words, message] : refused) {
    // The parse helper turns its usage errors into text, so one caught here comes from
    // platformSet(): these words pass the parser and are refused only when the platforms are
    // worked out.
    try {
      accepted(words).platformSet(nullptr);
      ADD_FAILURE() << "accepted " << message;
    } catch (const ArgumentParser::UsageError& error) {
      EXPECT_EQ(error.message(), message);
    }
  }
  // The variable outranks --arch: amd64 from the environment is used although arm64 was asked for.
  // It is set last because it lasts until the end of the test and would change the host default
  // expected above.
  const testsupport::ScopedEnvironmentVariable fromEnvironment("CONTAINER_DEFAULT_PLATFORM", "linux/amd64");
  EXPECT_EQ(descriptions(accepted({"--arch", "arm64", "ctx"}).platformSet(nullptr)),
            std::set<std::string>{"linux/amd64"});
}

TEST_F(BuildCommandChecks, ImageNamesAreNormalisedInOrder) {
  const auto names = accepted({"-t", "b", "-t", "example.test/a:1", "ctx"}).imageNames();
  ASSERT_EQ(names.size(), 2u);
  // A bare name gains the tag "latest", while a name that already has a tag is left alone.
  EXPECT_EQ(names[0], "b:latest");
  EXPECT_EQ(names[1], "example.test/a:1");
  // Without -t each command gets a name of its own, so two untagged builds do not end up under the
  // same one.
  const auto first = accepted({"ctx"});
  const auto second = accepted({"ctx"});
  EXPECT_NE(first.imageNames(), second.imageNames());
}

}  // namespace
