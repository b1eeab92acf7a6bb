// The builder commands against a scripted API server: status in each format
// and state, stop and delete with and without a builder; and the rules of
// `builder start` that decide whether an existing builder is kept.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../../host/xpc/XPCTestSupport.h"
#include "ContainerCommands/Builder/BuilderCommands.h"
#include "ContainerCommands/Builder/PrintableBuilder.h"
#include "FakeAPIServer.h"
#include "JSONCoding/JSONCoding.h"
#include "Services/ContainerAPIService/Client/Flags/Arch.h"
#include "TestSupport.h"

namespace {

using ContainerCommands::Application;
using testsupport::FakeReply;

// The builder as the API server lists it, in the given state.
std::string builderList(const std::string& state, std::uint64_t memory = 2ull << 30,
                        const std::vector<std::string>& addresses = {"192.168.64.3/24"}) {
  // The fixture file supplies a complete record, and only the fields that the tests look at are
  // replaced.
  auto snapshot = nlohmann::json::parse(
      testsupport::readFile(testsupport::fixturesDir() / "ContainerResource" / "container-snapshot.json"));
  snapshot["status"] = state;
  snapshot["configuration"]["id"] = "buildkit";
  snapshot["configuration"]["image"]["reference"] = "example.test/builder:1";
  snapshot["configuration"]["resources"]["cpus"] = 2;
  snapshot["configuration"]["resources"]["memoryInBytes"] = memory;
  auto networks = nlohmann::json::array();
  // Each address becomes an attachment of its own, which lets a test give the builder several
  // addresses.
  for (const auto& address : addresses)
    networks.push_back({{"network", "default"},
                        {"hostname", "buildkit"},
                        {"ipv4Address", address},
                        {"ipv4Gateway", "192.168.64.1"}});
  snapshot["networks"] = networks;
  // The reply is a list, so the single record is wrapped in brackets.
  return "[" + snapshot.dump() + "]";
}

// The table with every run of blanks as one blank.
std::string singleSpaced(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out.push_back(c);
  }
  std::string trimmed;
  // After the first pass at most one blank stands before a line end, so looking one character
  // ahead is enough to drop it. For example, "ID   IMAGE  " followed by a newline becomes "ID
  // IMAGE" and the newline.
  for (std::size_t i = 0; i < out.size(); ++i)
    if (!(out[i] == ' ' && (i + 1 == out.size() || out[i + 1] == '\n'))) trimmed.push_back(out[i]);
  return trimmed;
}

// Runs the container executable as a separate process against a fake API server. Tests queue the
// server's answers, start it and then run their commands, so the answers must be queued in the
// order in which the commands will ask for them. The runtime directory is declared first and
// therefore exists before the server is constructed and outlives it.
class BuilderCommands : public ::testing::Test {
 protected:
  testsupport::CommandResult container(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), CONTAINER_EXECUTABLE);
    return testsupport::runCommand(arguments);
  }

  xpctest::RuntimeDirectory runtime_;
  testsupport::FakeAPIServer server_;
};

TEST_F(BuilderCommands, StatusWithoutABuilder) {
  // One answer for each of the four commands below, each of which asks for the list once.
  for (int i = 0; i < 4; ++i) server_.answer("containerList", FakeReply().data("containers", "[]"));
  server_.start();
  struct Case {
    std::vector<std::string> words;
    std::string output;
  };
  // Quiet silences the notice in the table form only; with JSON an empty list is printed either
  // way, so a script still gets something it can parse.
  const Case cases[] = {
      {{"builder", "status"}, "builder is not running\n"},
      {{"builder", "status", "--quiet"}, ""},
      {{"builder", "status", "--format", "json"}, "[]\n"},
      {{"builder", "status", "--format", "json", "-q"}, "[]\n"},
  };
  for (const auto& c : cases) {
    const auto result = container(c.words);
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(result.standardOutput, c.output) << c.words.back();
  }
}

TEST_F(BuilderCommands, StatusOfABuilderByStateAndFormat) {
  struct Case {
    std::string state;
    std::vector<std::string> options;
    std::string output;
  };
  // Quiet prints the id only for a running builder, whereas the table shows a stopped one too.
  const Case cases[] = {
      {"running", {"-q"}, "buildkit\n"},
      {"stopped", {"-q"}, ""},
      {"stopping", {"-q"}, ""},
      {"unknown", {"--quiet"}, ""},
      {"stopped",
       {},
       "ID IMAGE STATE IP CPUS MEMORY\nbuildkit example.test/builder:1 stopped 192.168.64.3/24 2 2048 MB\n"},
  };
  // The answers follow the order of the commands: one for each case, then the stopped builder for
  // the JSON form, then the running one for the last table.
  for (const auto& c : cases)
    server_.answer("containerList", FakeReply().data("containers", builderList(c.state)));
  server_.answer("containerList", FakeReply().data("containers", builderList("stopped")));
  // 3 * 2^29 bytes are 1536 MiB, and the extra 12345 bytes are less than one more, so they show
  // that the size is rounded down.
  server_.answer("containerList",
                 FakeReply().data("containers", builderList("running", (3ull << 29) + 12345,
                                                            {"10.0.0.2/16", "10.1.0.2/16"})));
  server_.start();
  for (const auto& c : cases) {
    std::vector<std::string> words{"builder", "status"};
    words.insert(words.end(), c.options.begin(), c.options.end());
    const auto result = container(words);
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    // Column padding is collapsed first, so the expected text need not follow the width of the
    // columns.
    EXPECT_EQ(singleSpaced(result.standardOutput), c.output) << c.state;
  }
  // The structured forms show the whole record whatever the state.
  const auto json = container({"builder", "status", "--format", "json", "-q"});
  const auto records = nlohmann::json::parse(json.standardOutput);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["id"], "buildkit");
  EXPECT_EQ(records[0]["status"]["state"], "stopped");
  // Memory in whole mebibytes, addresses joined by a comma alone.
  const auto row = container({"builder", "status"});
  EXPECT_NE(row.standardOutput.find("10.0.0.2/16,10.1.0.2/16"), std::string::npos) << row.standardOutput;
  EXPECT_NE(row.standardOutput.find("1536 MB"), std::string::npos) << row.standardOutput;
}

TEST_F(BuilderCommands, StopAndDelete) {
  // Each request name has its own sequence of answers. The lists serve the four delete commands in
  // turn: no builder, running and refused, running and forced, then stopped. The first stop answer
  // goes to the stop command and the second to the forced delete.
  server_.answer("containerStop", FakeReply::error("notFound", "container buildkit not found"));
  server_.answer("containerList", FakeReply().data("containers", "[]"));
  server_.answer("containerList", FakeReply().data("containers", builderList("running")));
  server_.answer("containerList", FakeReply().data("containers", builderList("running")));
  server_.answer("containerStop", FakeReply());
  server_.answer("containerDelete", FakeReply());
  server_.answer("containerList", FakeReply().data("containers", builderList("stopped")));
  server_.answer("containerDelete", FakeReply());
  server_.start();

  // A notFound error from the server counts as already stopped: the user gets a notice and the
  // exit status stays 0.
  const auto stopMissing = container({"builder", "stop"});
  EXPECT_EQ(stopMissing.exitStatus, 0) << stopMissing.standardError;
  EXPECT_NE(stopMissing.standardError.find("builder is not running"), std::string::npos)
      << stopMissing.standardError;

  // Deleting a builder that does not exist succeeds without a word, unlike stopping one.
  const auto deleteMissing = container({"builder", "rm"});
  EXPECT_EQ(deleteMissing.exitStatus, 0) << deleteMissing.standardError;
  EXPECT_EQ(deleteMissing.standardOutput + deleteMissing.standardError, "");

  // The refusal must come before anything is sent to stop or delete the builder; the request
  // counts at the end confirm it.
  const auto refused = container({"builder", "delete"});
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_NE(refused.standardError.find("BuildKit container is not stopped, use --force to override"),
            std::string::npos)
      << refused.standardError;

  const auto forced = container({"builder", "delete", "--force"});
  EXPECT_EQ(forced.exitStatus, 0) << forced.standardError;
  const auto stopped = container({"builder", "delete"});
  EXPECT_EQ(stopped.exitStatus, 0) << stopped.standardError;

  const auto stops = server_.requestsFor("containerStop");
  // One stop comes from the stop command and one from the forced delete, which is therefore at
  // index 1. The plain deletes add none.
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_EQ(stops[1].text("id"), "buildkit");
  EXPECT_EQ(nlohmann::json::parse(stops[1].text("stopOptions"))["timeoutInSeconds"], 5);
  const auto deletes = server_.requestsFor("containerDelete");
  ASSERT_EQ(deletes.size(), 2u);
  // Even with --force the server is not asked to force the deletion, because the command stops the
  // builder first and then deletes it in the ordinary way.
  for (const auto& request : deletes) EXPECT_EQ(request.text("forceDelete"), "false");
}

// The builder that the rules below compare against. Its environment also holds PATH and lists the
// colour variables in another order than the wanted ones, so the unchanged case shows that neither
// makes a difference.
ContainerResource::ContainerConfiguration existingBuilder() {
  ContainerResource::ContainerConfiguration configuration(
      "buildkit", ContainerResource::ImageDescription("example.test/builder:1", VantrelOCI::Descriptor{}),
      ContainerResource::ProcessConfiguration(
          "/usr/local/bin/container-builder-shim", {},
          {"PATH=/bin", "NO_COLOR=true", "BUILDKIT_COLORS=run=green"}, "/", false,
          ContainerResource::ProcessConfiguration::User::id(0, 0), {}, {}));
  configuration.resources.cpus = 2;
  configuration.resources.memoryInBytes = 2ull << 30;
  configuration.dns =
      ContainerResource::ContainerConfiguration::DNSConfiguration({"1.1.1.1"}, "lan", {"corp"}, {"ndots:2"});
  return configuration;
}

TEST(BuilderStartRules, AnExistingBuilderIsKeptOnlyWhenWhatIsComparedIsTheSame) {
  using Wanted = Application::BuilderStart::Wanted;
  // Matches existingBuilder() in image, CPUs, memory and colours. The DNS fields are left empty
  // although the existing builder has DNS settings: a choice that was not given is not compared.
  const Wanted same{"example.test/builder:1",
                    {2, 2ull << 30, std::nullopt, 1},
                    {"BUILDKIT_COLORS=run=green", "NO_COLOR=true"},
                    {},
                    std::nullopt,
                    {},
                    {},
                    false};
  struct Case {
    const char* name;
    std::function<void(Wanted&)> change;
    bool kept;
  };
  const Case cases[] = {
      {"nothing changed", [](Wanted&) {}, true},
      {"other image", [](Wanted& w) { w.image = "example.test/builder:2"; }, false},
      {"other CPUs", [](Wanted& w) { w.resources.cpus = 4; }, false},
      {"other memory", [](Wanted& w) { w.resources.memoryInBytes = 1ull << 30; }, false},
      {"storage is not compared", [](Wanted& w) { w.resources.storage = 5; }, true},
      {"colour environment", [](Wanted& w) { w.colorEnvironment = {"NO_COLOR=true"}; }, false},
      {"same nameservers", [](Wanted& w) { w.dnsNameservers = {"1.1.1.1"}; }, true},
      {"other nameservers", [](Wanted& w) { w.dnsNameservers = {"8.8.8.8"}; }, false},
      // Only the first DNS choice given is compared.
      {"same nameservers, other domain",
       [](Wanted& w) {
         w.dnsNameservers = {"1.1.1.1"};
         w.dnsDomain = "other";
       },
       true},
      {"other domain", [](Wanted& w) { w.dnsDomain = "other"; }, false},
      {"same search domains", [](Wanted& w) { w.dnsSearchDomains = {"corp"}; }, true},
      {"other options", [](Wanted& w) { w.dnsOptions = {"ndots:5"}; }, false},
      {"SSH forwarding wanted", [](Wanted& w) { w.ssh = true; }, false},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy, so a change does not carry over into the next.
    Wanted wanted = same;
    c.change(wanted);
    EXPECT_EQ(wanted.sameAs(existingBuilder()), c.kept) << c.name;
  }
  // Without DNS settings on the existing builder, a request that names none still matches, but one
  // that asks for nameservers cannot.
  auto withoutDNS = existingBuilder();
  withoutDNS.dns.reset();
  EXPECT_TRUE(same.sameAs(withoutDNS));
  Wanted nameservers = same;
  nameservers.dnsNameservers = {"1.1.1.1"};
  EXPECT_FALSE(nameservers.sameAs(withoutDNS));
}

TEST(BuilderStartRules, ColourEnvironmentAndPlatform) {
  using Map = std::map<std::string, std::string>;
  // The presence of NO_COLOR is what counts: both an empty value and "0" become "true".
  // BUILDKIT_COLORS keeps its value, even an empty one, and unrelated variables such as TERM are
  // left out.
  EXPECT_EQ(Application::BuilderStart::colorEnvironment(Map{{"NO_COLOR", ""}, {"BUILDKIT_COLORS", ""}}),
            (std::vector<std::string>{"BUILDKIT_COLORS=", "NO_COLOR=true"}));
  EXPECT_EQ(Application::BuilderStart::colorEnvironment(Map{{"NO_COLOR", "0"}}),
            std::vector<std::string>{"NO_COLOR=true"});
  EXPECT_TRUE(Application::BuilderStart::colorEnvironment(Map{{"TERM", "xterm"}}).empty());
  // The builder runs Linux whatever the host system is, but on the host's own architecture.
  const auto platform = Application::BuilderStart::builderPlatform();
  EXPECT_EQ(platform.os(), "linux");
  EXPECT_EQ(platform.architecture(), std::string(ContainerAPIClient::Arch::hostArchitecture().rawValue()));
}

}  // namespace
