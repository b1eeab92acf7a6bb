/*
 * Pins the rules for network names and modes, the JSON forms a network configuration is read from
 * and written to, and what a network resource derives from its configuration. Configurations are
 * either constructed directly or decoded, and both ways enforce the name rule with the same error.
 * Most tests are tables that compare the complete result or error text, so member order and
 * wording are part of what is fixed here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ContainerResource/Network.h"
#include "RecordTestSupport.h"
#include "VantrelError/VantrelError.h"

namespace {

using namespace ContainerResource;

// Runs each name through both nameValid and the constructor, so the two cannot drift apart. A name
// has 1 to 63 characters, and its first and last may not be a hyphen; upper case, spaces, slashes,
// newlines and non-ASCII bytes are refused.
TEST(NetworkNames, RuleAndConstructorError) {
  struct Case {
    std::string name;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"a", true},
      {"default", true},
      {"net-1", true},
      {"a.b_c-d", true},
      {std::string(63, 'n'), true},
      {"", false},
      {"Net", false},
      {"-net", false},
      {"net-", false},
      {"my net", false},
      {std::string(64, 'n'), false},
      {"..", false},
      {"a/b", false},
      {"net\n", false},
      {"caf\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NetworkResource::nameValid(c.name), c.valid) << c.name;
    // The object is built just for its side effect of throwing; failureOf turns the exception into
    // text, or gives "no error" when nothing is thrown.
    std::string failure = recordtests::failureOf([&] {
      NetworkConfiguration(c.name, NetworkMode::nat, std::nullopt, std::nullopt, ResourceLabels(), "p", {});
    });
    EXPECT_EQ(failure,
              c.valid ? "no error" : "vantrel: invalidArgument: \"invalid network name: " + c.name + "\"")
        << c.name;
  }
}

// networkMode ignores case, while networkModeFromRawValue wants the exact spelling. Neither one
// guesses: bridge yields no value from both.
TEST(NetworkModes, ExactAndCaseInsensitiveParsing) {
  struct Case {
    const char* text;
    std::optional<NetworkMode> lenient;
    std::optional<NetworkMode> exact;
  };
  const std::vector<Case> cases = {
      {"hostOnly", NetworkMode::hostOnly, NetworkMode::hostOnly},
      {"hostonly", NetworkMode::hostOnly, std::nullopt},
      {"HOSTONLY", NetworkMode::hostOnly, std::nullopt},
      {"Nat", NetworkMode::nat, std::nullopt},
      {"nat", NetworkMode::nat, NetworkMode::nat},
      {"bridge", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(networkMode(c.text), c.lenient) << c.text;
    EXPECT_EQ(networkModeFromRawValue(c.text), c.exact) << c.text;
  }
  // A value-initialized mode is nat, so the order or numbering of the enumerators cannot change
  // without this noticing.
  EXPECT_EQ(NetworkMode{}, NetworkMode::nat);
  EXPECT_EQ(rawValue(NetworkMode::hostOnly), "hostOnly");
}

// Older input may use id for name, subnet for ipv4Subnet and pluginInfo for plugin and options;
// the output uses the current keys only. A missing creation date becomes -978307200, which is
// second 0 of the Unix clock in a count that starts 978307200 seconds later.
TEST(NetworkConfigurations, OlderKeysAreReadAndTheCurrentFormWritten) {
  struct Case {
    std::string text;
    std::string result;  // the configuration written back, or the failure
  };
  // The current key wins when both are there, but a null ipv4Subnet counts as absent and falls
  // back to subnet. The options member is read only next to plugin: with pluginInfo, or with
  // neither, it is ignored. With neither, the plugin is container-network-vmnet. When name and id
  // are both missing the error names id, as that is the last key tried.
  const std::vector<Case> cases = {
      {R"({"id":"old","mode":"nat","subnet":"192.168.64.0/24","pluginInfo":{"plugin":"p","variant":"shared"}})",
       R"({"name":"old","creationDate":-978307200,"mode":"nat","ipv4Subnet":"192.168.64.0\/24","labels":{},)"
       R"("plugin":"p","options":{"variant":"shared"}})"},
      {R"({"name":"new","id":"old","mode":"hostOnly","creationDate":5})",
       R"({"name":"new","creationDate":5,"mode":"hostOnly","labels":{},"plugin":"container-network-vmnet","options":{}})"},
      {R"({"name":"n","mode":"nat","ipv4Subnet":"10.0.0.0/8","subnet":"192.168.64.0/24","plugin":"p"})",
       R"({"name":"n","creationDate":-978307200,"mode":"nat","ipv4Subnet":"10.0.0.0\/8","labels":{},"plugin":"p",)"
       R"("options":{}})"},
      {R"({"name":"n","mode":"nat","ipv4Subnet":null,"subnet":"192.168.64.0/24","plugin":"p"})",
       R"({"name":"n","creationDate":-978307200,"mode":"nat","ipv4Subnet":"192.168.64.0\/24","labels":{},)"
       R"("plugin":"p","options":{}})"},
      {R"({"name":"n","mode":"nat","pluginInfo":{"plugin":"p"},"options":{"ignored":"1"}})",
       R"({"name":"n","creationDate":-978307200,"mode":"nat","labels":{},"plugin":"p","options":{}})"},
      {R"({"name":"n","mode":"nat","options":{"ignored":"1"}})",
       R"({"name":"n","creationDate":-978307200,"mode":"nat","labels":{},"plugin":"container-network-vmnet",)"
       R"("options":{}})"},
      {R"({"name":"n","mode":"nat","plugin":"p","pluginInfo":{"plugin":"q","variant":"v"},"options":{"k":"v"}})",
       R"({"name":"n","creationDate":-978307200,"mode":"nat","labels":{},"plugin":"p","options":{"k":"v"}})"},
      {R"({"name":"n","mode":"nat","ipv6Subnet":"fd00::/64","plugin":"p","options":null})",
       R"({"name":"n","creationDate":-978307200,"mode":"nat","ipv6Subnet":"fd00::\/64","labels":{},"plugin":"p",)"
       R"("options":{}})"},
      {R"({"mode":"nat"})", "decoding: keyNotFound: No value associated with key \"id\"."},
      {R"({"name":"n"})", "decoding: keyNotFound: No value associated with key \"mode\"."},
      {R"({"name":"n","mode":"bridge"})",
       "decoding: dataCorrupted at mode: Cannot initialize NetworkMode from invalid String value bridge"},
      {R"({"name":"n","mode":"nat","pluginInfo":{"variant":"v"}})",
       "decoding: keyNotFound at pluginInfo: No value associated with key \"plugin\"."},
      {R"({"name":"Bad Name","mode":"nat"})", "vantrel: invalidArgument: \"invalid network name: Bad Name\""},
      {R"({"name":"../x","mode":"nat"})", "vantrel: invalidArgument: \"invalid network name: ../x\""},
      {R"({"name":"n","mode":"nat","labels":{"Bad":"x"}})",
       "label: invalid_label_key_content (key: \"Bad\")"},
      // The name rule comes last, after the labels.
      {R"({"name":"N","mode":"nat","labels":{"Bad":"x"}})",
       "label: invalid_label_key_content (key: \"Bad\")"},
  };
  for (const auto& c : cases) {
    std::string outcome;
    try {
      outcome = recordtests::roundTrip<NetworkConfiguration>(c.text);
    } catch (...) {
      // The bare throw passes on the exception being handled here, so failureOf can turn any type
      // of it into text. It works only while this handler is active.
      outcome = recordtests::failureOf([] { throw; });
    }
    EXPECT_EQ(outcome, c.result) << c.text;
  }
  // A prefix of 33 is too long for IPv4, and an IPv6 subnet needs a prefix at all. Only the fact
  // of a failure is checked, not its wording.
  EXPECT_NE(
      recordtests::decodeFailure<NetworkConfiguration>(R"({"name":"n","mode":"nat","subnet":"10.0.0.0/33"})"),
      "no error");
  EXPECT_NE(
      recordtests::decodeFailure<NetworkConfiguration>(R"({"name":"n","mode":"nat","ipv6Subnet":"fd00::"})"),
      "no error");
}

// The id in the JSON may be missing or differ, since the resource takes its id from the
// configuration's name. The status has no default, and its gateway is required along with the
// subnet.
TEST(NetworkResources, StatusIsRequiredAndIdIgnored) {
  const std::string configuration = R"({"name":"n","mode":"nat"})";
  struct Case {
    std::string text;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {R"({"configuration":)" + configuration +
           R"(,"status":{"ipv4Subnet":"10.0.0.0/8","ipv4Gateway":"10.0.0.1"}})",
       "no error"},
      {R"({"id":"other","configuration":)" + configuration +
           R"(,"status":{"ipv4Subnet":"10.0.0.0/8","ipv4Gateway":"10.0.0.1"}})",
       "no error"},
      {R"({"configuration":)" + configuration + "}",
       "decoding: keyNotFound: No value associated with key \"status\"."},
      {R"({"configuration":)" + configuration + R"(,"status":{"ipv4Subnet":"10.0.0.0/8"}})",
       "decoding: keyNotFound at status: No value associated with key \"ipv4Gateway\"."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(recordtests::decodeFailure<NetworkResource>(c.text), c.failure) << c.text;
  // Uses the row whose id is other, so that n can only have come from the configuration. Moving
  // the rows means changing this index.
  auto resource = recordtests::decode<NetworkResource>(cases[1].text);
  EXPECT_EQ(resource.id(), "n");
  EXPECT_EQ(resource.name(), "n");
  EXPECT_EQ(resource.status().ipv4Gateway().description(), "10.0.0.1");
  EXPECT_EQ(resource.status().ipv6Subnet(), std::nullopt);
  // rfind with position 0 finds a match only at the very start, which makes this a prefix check:
  // id comes first, then the configuration.
  EXPECT_EQ(recordtests::encode(resource).rfind(R"({"id":"n","configuration":{"name":"n",)", 0), 0u);
}

// The role label must have the value builtin; another role, or no label, leaves the network an
// ordinary one. The name default plays no part, as the three rows share it and differ in their
// labels.
TEST(NetworkResources, BuiltinFollowsTheRoleLabel) {
  struct Case {
    ResourceLabels::Map labels;
    bool builtin;
  };
  const std::vector<Case> cases = {
      {{{"com.veduv.container.resource.role", "builtin"}}, true},
      {{{"com.veduv.container.resource.role", "builder"}}, false},
      {{}, false},
  };
  NetworkStatus status(VantrelExtras::CIDRv4("10.0.0.0/8"), VantrelExtras::IPv4Address("10.0.0.1"),
                       std::nullopt);
  for (const auto& c : cases) {
    NetworkResource resource(NetworkConfiguration("default", NetworkMode::nat, std::nullopt, std::nullopt,
                                                  ResourceLabels(c.labels), "p", {}),
                             status);
    EXPECT_EQ(resource.isBuiltin(), c.builtin);
    EXPECT_EQ(resource.labels().dictionary(), c.labels);
  }
}

TEST(NetworkConfigurations, ConstructionStampsTheCurrentTime) {
  auto before = JSONCoding::Date::now();
  NetworkConfiguration configuration("n", NetworkMode::nat, VantrelExtras::CIDRv4("192.168.64.3/24"),
                                     std::nullopt, ResourceLabels(), "p", {{"k", "v"}});
  EXPECT_LE(before, configuration.creationDate());
  EXPECT_LE(configuration.creationDate(), JSONCoding::Date::now());
  EXPECT_EQ(configuration.id(), "n");
  EXPECT_EQ(configuration.ipv4Subnet()->description(), "192.168.64.3/24");  // stored as given
  EXPECT_EQ(NetworkResource::generateId().size(), 64u);
}

}  // namespace
