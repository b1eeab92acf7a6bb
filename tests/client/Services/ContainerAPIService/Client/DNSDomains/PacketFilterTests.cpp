#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "../ClientTestSupport.h"
#include "ContainerPlugin/Roots.h"
#include "JSONCoding/JSONCoding.h"
#include "RegistryFixture.h"
#include "Services/ContainerAPIService/Client/DNSDomains/PacketFilter.h"
#include "TestSupport.h"
#include "VantrelError/VantrelError.h"

namespace {

namespace fs = std::filesystem;
using ContainerAPIClient::PacketFilter;
using DNSServer::DNSName;
using VantrelExtras::IPAddress;

const IPAddress loopback("127.0.0.1");

class PacketFilterTest : public ::testing::Test {
 protected:
  std::string hookLines() const {
    return "scrub-anchor \"com.veduv.container\"\n"
           "nat-anchor \"com.veduv.container\"\n"
           "rdr-anchor \"com.veduv.container\"\n"
           "dummynet-anchor \"com.veduv.container\"\n"
           "anchor \"com.veduv.container\"\n" +
           loadLine() + "\n";
  }
  std::string loadLine() const {
    return "load anchor \"com.veduv.container\" from \"" + (anchors / "com.veduv.container").string() + "\"";
  }
  std::string anchorText() const { return testsupport::readFile(anchors / "com.veduv.container"); }
  std::string configText() const { return testsupport::readFile(config); }

  testsupport::TemporaryDirectory scratch;
  // Neither exists at first, nor do their directories.
  fs::path config = scratch / "pf" / "pf.conf";
  fs::path anchors = scratch / "pf" / "pf.anchors";
  PacketFilter filter{config, anchors};
};

TEST_F(PacketFilterTest, FirstRuleCreatesTheAnchorFileAndHooksItIn) {
  filter.createRedirectRule(IPAddress("10.0.0.5"), loopback, DNSName("web.test"));
  EXPECT_EQ(anchorText(), "rdr inet from any to 10.0.0.5 -> 127.0.0.1 # web.test\n");
  EXPECT_EQ(configText(), hookLines());

  // The same rule again changes nothing; an IPv6 address makes an inet6 rule.
  filter.createRedirectRule(IPAddress("10.0.0.5"), loopback, DNSName("web.test"));
  filter.createRedirectRule(IPAddress("fd00::5"), loopback, DNSName("six.test"));
  EXPECT_EQ(anchorText(),
            "rdr inet from any to 10.0.0.5 -> 127.0.0.1 # web.test\n"
            "rdr inet6 from any to fd00::5 -> 127.0.0.1 # six.test\n");
  EXPECT_EQ(configText(), hookLines());
}

TEST_F(PacketFilterTest, HookLinesGoAboveTheFirstLineOfTheirKeyword) {
  const std::string existing =
      "# the system's own rules\n"
      "scrub-anchor \"com.apple/*\"\n"
      "nat-anchor \"com.apple/*\"\n"
      "rdr-anchor \"com.apple/*\"\n"
      "dummynet-anchor \"com.apple/*\"\n"
      "anchor \"com.apple/*\"\n"
      "load anchor \"com.apple\" from \"/etc/pf.anchors/com.apple\"\n";
  fs::create_directories(config.parent_path());
  testsupport::writeFile(config, existing);
  filter.createRedirectRule(IPAddress("10.0.0.5"), loopback, DNSName("web.test"));
  EXPECT_EQ(configText(),
            "# the system's own rules\n"
            "scrub-anchor \"com.veduv.container\"\n"
            "scrub-anchor \"com.apple/*\"\n"
            "nat-anchor \"com.veduv.container\"\n"
            "nat-anchor \"com.apple/*\"\n"
            "rdr-anchor \"com.veduv.container\"\n"
            "rdr-anchor \"com.apple/*\"\n"
            "dummynet-anchor \"com.veduv.container\"\n"
            "dummynet-anchor \"com.apple/*\"\n"
            "anchor \"com.veduv.container\"\n"
            "anchor \"com.apple/*\"\n"
            "load anchor \"com.apple\" from \"/etc/pf.anchors/com.apple\"\n" +
                loadLine() + "\n");

  // Removing the last rule takes out exactly the lines added.
  filter.removeRedirectRule(IPAddress("10.0.0.5"), loopback, DNSName("web.test"));
  EXPECT_EQ(configText(), existing);
  EXPECT_FALSE(fs::exists(anchors / "com.veduv.container"));
}

TEST_F(PacketFilterTest, LinesAreComparedWholeNeverAsPartsOfOtherLines) {
  // The rdr-anchor line holds the plain anchor line's text, and a comment
  // mentions the anchor: the plain line is still added.
  fs::create_directories(config.parent_path());
  testsupport::writeFile(config,
                         "# com.veduv.container redirects container domains\n"
                         "rdr-anchor \"com.veduv.container\"\n"
                         "anchor \"com.veduv.container/extra\"\n");
  filter.createRedirectRule(IPAddress("10.0.0.5"), loopback, DNSName("web.test.example"));
  filter.createRedirectRule(IPAddress("10.0.0.5"), loopback, DNSName("web.test"));
  EXPECT_EQ(anchorText(),
            "rdr inet from any to 10.0.0.5 -> 127.0.0.1 # web.test.example\n"
            "rdr inet from any to 10.0.0.5 -> 127.0.0.1 # web.test\n");
  EXPECT_EQ(configText(),
            "# com.veduv.container redirects container domains\n"
            "scrub-anchor \"com.veduv.container\"\n"
            "nat-anchor \"com.veduv.container\"\n"
            "rdr-anchor \"com.veduv.container\"\n"
            "dummynet-anchor \"com.veduv.container\"\n"
            "anchor \"com.veduv.container\"\n"
            "anchor \"com.veduv.container/extra\"\n" +
                loadLine() + "\n");

  // A rule that is not there rewrites the file unchanged.
  filter.removeRedirectRule(IPAddress("10.0.0.6"), loopback, DNSName("web.test"));
  EXPECT_EQ(anchorText(),
            "rdr inet from any to 10.0.0.5 -> 127.0.0.1 # web.test.example\n"
            "rdr inet from any to 10.0.0.5 -> 127.0.0.1 # web.test\n");

  // A rule line with blanks around it, as an editor may leave it, is still that rule.
  testsupport::writeFile(anchors / "com.veduv.container",
                         "rdr inet from any to 10.0.0.5 -> 127.0.0.1 # web.test.example\n"
                         "  rdr inet from any to 10.0.0.5 -> 127.0.0.1 # web.test \t\n");
  filter.removeRedirectRule(IPAddress("10.0.0.5"), loopback, DNSName("web.test"));
  EXPECT_EQ(anchorText(), "rdr inet from any to 10.0.0.5 -> 127.0.0.1 # web.test.example\n");
  filter.removeRedirectRule(IPAddress("10.0.0.5"), loopback, DNSName("web.test.example"));
  EXPECT_FALSE(fs::exists(anchors / "com.veduv.container"));
  // Only the lines this code wrote go; the comment and the other anchor stay.
  EXPECT_EQ(configText(),
            "# com.veduv.container redirects container domains\n"
            "anchor \"com.veduv.container/extra\"\n");
}

TEST_F(PacketFilterTest, RulesetHoldsTheHookedRedirectionsOnly) {
  const std::string empty = "table inet narvo\ndelete table inet narvo\n";
  EXPECT_EQ(filter.renderRuleset(), empty);

  filter.createRedirectRule(IPAddress("10.0.0.5"), loopback, DNSName("web.test"));
  filter.createRedirectRule(IPAddress("fd00::5"), IPAddress("::1"), DNSName("six.test"));
  EXPECT_EQ(filter.renderRuleset(), empty +
                                        "table inet narvo {\n"
                                        "\tchain output {\n"
                                        "\t\ttype nat hook output priority -100; policy accept;\n"
                                        "\t\tip daddr 10.0.0.5 dnat ip to 127.0.0.1 comment \"web.test\"\n"
                                        "\t\tip6 daddr fd00::5 dnat ip6 to ::1 comment \"six.test\"\n"
                                        "\t}\n"
                                        "}\n");

  // Without its rdr-anchor hook the anchor redirects nothing.
  testsupport::writeFile(config, loadLine() + "\n");
  EXPECT_EQ(filter.renderRuleset(), empty);

  // A line that is no redirection this code can render, and a rule whose
  // addresses are of two families, make the configuration invalid.
  testsupport::writeFile(config, hookLines());
  for (const std::string rule : {"rdr inet from any to 10.0.0.5 -> 127.0.0.1; flush ruleset",
                                 "rdr inet6 from any to fd00::5 -> 127.0.0.1 # six.test", "pass in all"}) {
    testsupport::writeFile(anchors / "com.veduv.container", rule + "\n");
    const auto error = clienttests::thrownBy([&] { filter.renderRuleset(); });
    EXPECT_EQ(error.code, VantrelError::Code::internalError) << rule;
    EXPECT_EQ(error.message, "invalid pf config \"" + config.string() + "\"") << rule;
  }
}

TEST_F(PacketFilterTest, ProgramFailuresAreReportedStepByStep) {
  filter.createRedirectRule(IPAddress("10.0.0.5"), loopback, DNSName("web.test"));
  // A stand-in nft that logs its arguments and exits with the status the
  // test chooses for the check and for the load.
  const auto log = scratch / "nft.log";
  const auto script = scratch / "nft";
  const auto writeScript = [&](int checkStatus, int loadStatus) {
    testsupport::writeFile(script, "#!/bin/sh\necho \"$@\" >> " + log.string() +
                                       "\n[ \"$1\" = -c ] && exit " + std::to_string(checkStatus) +
                                       "\nexit " + std::to_string(loadStatus) + "\n");
    fs::permissions(script, fs::perms(0755));
    fs::remove(log);
  };
  const auto rendered = filter.renderedRulesetFile().string();

  testsupport::ScopedEnvironmentVariable nft("NARVO_NFT", script.string());
  writeScript(1, 0);
  auto error = clienttests::thrownBy([&] { filter.reinitialize(); });
  EXPECT_EQ(error.code, VantrelError::Code::internalError);
  EXPECT_EQ(error.message, "invalid pf config \"" + config.string() + "\"");
  EXPECT_EQ(testsupport::readFile(log), "-c -f " + rendered + "\n");

  writeScript(0, 2);
  error = clienttests::thrownBy([&] { filter.reinitialize(); });
  EXPECT_EQ(error.code, VantrelError::Code::invalidState);
  EXPECT_EQ(error.message, "nft -f \"" + rendered + "\" failed with status 2");
  EXPECT_EQ(testsupport::readFile(log), "-c -f " + rendered + "\n-f " + rendered + "\n");
  EXPECT_EQ(testsupport::readFile(rendered), filter.renderRuleset());

  testsupport::ScopedEnvironmentVariable missing("NARVO_NFT", (scratch / "no-nft").string());
  error = clienttests::thrownBy([&] { filter.reinitialize(); });
  EXPECT_EQ(error.code, VantrelError::Code::internalError);
  EXPECT_TRUE(error.message.starts_with("nft rule check exec failed: \"")) << error.message;
}

TEST(PacketFilterSettings, PathsAndProgram) {
  testsupport::TemporaryDirectory scratch;
  {
    testsupport::ScopedEnvironmentVariable conf("NARVO_PF_CONF", std::nullopt);
    testsupport::ScopedEnvironmentVariable anchors("NARVO_PF_ANCHORS", std::nullopt);
    EXPECT_EQ(PacketFilter::defaultConfigPath(), ContainerPlugin::ApplicationRoot::path() / "pf" / "pf.conf");
    EXPECT_EQ(PacketFilter::defaultAnchorsPath(),
              ContainerPlugin::ApplicationRoot::path() / "pf" / "pf.anchors");
  }
  testsupport::ScopedEnvironmentVariable conf("NARVO_PF_CONF", (scratch / "pf.conf").string());
  testsupport::ScopedEnvironmentVariable anchors("NARVO_PF_ANCHORS", (scratch / "anchors").string());
  EXPECT_EQ(PacketFilter::defaultConfigPath(), scratch / "pf.conf");
  EXPECT_EQ(PacketFilter::defaultAnchorsPath(), scratch / "anchors");
}

// Each rule's destination, redirection target and comment in table inet
// narvo, as `nft -j list ruleset` reads the loaded ruleset back; none when
// the table is not there.
std::optional<std::vector<std::tuple<std::string, std::string, std::string>>> loadedRedirects() {
  const auto json = JSONCoding::parse(testsupport::runExpectingSuccess({"nft", "-j", "list", "ruleset"}));
  bool tablePresent = false;
  std::vector<std::tuple<std::string, std::string, std::string>> redirects;
  for (const auto& object : json.at("nftables")) {
    if (object.contains("table") && object["table"]["name"] == "narvo" && object["table"]["family"] == "inet")
      tablePresent = true;
    if (!object.contains("rule") || object["rule"]["table"] != "narvo") continue;
    const auto& rule = object["rule"];
    std::string destination, target;
    for (const auto& expression : rule["expr"]) {
      if (expression.contains("match")) destination = expression["match"]["right"].get<std::string>();
      if (expression.contains("dnat")) target = expression["dnat"]["addr"].get<std::string>();
    }
    redirects.emplace_back(destination, target, rule.value("comment", ""));
  }
  if (!tablePresent) return std::nullopt;
  return redirects;
}

// Whether a connection to address:port gets through to a listener that is
// bound to 127.0.0.1 only.
bool reachesLoopbackListener(const std::string& address, int port) {
  return testsupport::runCommand({"python3", "-c",
                                  "import socket, sys\n"
                                  "listener = socket.create_server(('127.0.0.1', " +
                                      std::to_string(port) +
                                      "))\n"
                                      "try:\n"
                                      "    socket.create_connection(('" +
                                      address + "', " + std::to_string(port) +
                                      "), timeout=5)\n"
                                      "except OSError:\n"
                                      "    sys.exit(1)\n"})
             .exitStatus == 0;
}

TEST_F(PacketFilterTest, NftLoadsTheRedirectionsAndTakesThemAwayAgain) {
  NARVO_REQUIRE_ROOT();
  NARVO_REQUIRE_PROGRAM("nft");
  using Redirects = std::vector<std::tuple<std::string, std::string, std::string>>;
  testsupport::inEmptyNetworkNamespace([&] {
    testsupport::runExpectingSuccess({"ip", "link", "set", "lo", "up"});
    testsupport::runExpectingSuccess({"ip", "address", "add", "10.0.0.5/32", "dev", "lo"});
    EXPECT_FALSE(reachesLoopbackListener("10.0.0.5", 5353));

    filter.createRedirectRule(IPAddress("10.0.0.5"), loopback, DNSName("web.test"));
    filter.createRedirectRule(IPAddress("10.0.0.6"), loopback, DNSName("api.test"));
    filter.reinitialize();
    EXPECT_EQ(loadedRedirects(),
              (Redirects{{"10.0.0.5", "127.0.0.1", "web.test"}, {"10.0.0.6", "127.0.0.1", "api.test"}}));
    EXPECT_TRUE(reachesLoopbackListener("10.0.0.5", 5353));

    // Loading again replaces the table rather than adding to it.
    filter.removeRedirectRule(IPAddress("10.0.0.6"), loopback, DNSName("api.test"));
    filter.reinitialize();
    EXPECT_EQ(loadedRedirects(), (Redirects{{"10.0.0.5", "127.0.0.1", "web.test"}}));

    filter.removeRedirectRule(IPAddress("10.0.0.5"), loopback, DNSName("web.test"));
    filter.reinitialize();
    EXPECT_EQ(loadedRedirects(), std::nullopt);
    EXPECT_FALSE(reachesLoopbackListener("10.0.0.5", 5353));
  });
}

TEST_F(PacketFilterTest, RulesetThatNftRefusesIsNotLoaded) {
  NARVO_REQUIRE_ROOT();
  NARVO_REQUIRE_PROGRAM("nft");
  testsupport::inEmptyNetworkNamespace([&] {
    filter.createRedirectRule(IPAddress("10.0.0.5"), loopback, DNSName("web.test"));
    filter.reinitialize();
    // An address with a zone is a valid rule here, but nft has no syntax for it.
    filter.createRedirectRule(IPAddress("fe80::1%lo"), IPAddress("::1"), DNSName("zoned.test"));
    const auto error = clienttests::thrownBy([&] { filter.reinitialize(); });
    EXPECT_EQ(error.message, "invalid pf config \"" + config.string() + "\"");
    EXPECT_EQ(loadedRedirects()->size(), 1u);
  });
}

}  // namespace
