/*
 * Checks the property list written for a launchd job by having Python's plistlib read it back and
 * comparing the result as JSON, so the layout of the XML does not matter. The other tests look at
 * the object itself: how an environment variable decides waitForDebugger, how Mach service names
 * become a dictionary, and how session types map to names. That variable belongs to the whole
 * process, so the tests that depend on it hold it in a scope object.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "ContainerPlugin/LaunchPlist.h"
#include "TestSupport.h"

using ContainerPlugin::LaunchPlist;
using Domain = LaunchPlist::Domain;
using nlohmann::json;

namespace {

// What python3's plistlib reads from the document, as JSON (which keeps
// strings, Booleans, arrays and dictionaries apart).
json readWithPlistlib(const std::string& document) {
  testsupport::TemporaryDirectory tmp;
  testsupport::writeFile(tmp / "job.plist", document);
  // The path goes in as an argument, so the document needs no quoting inside the script.
  const auto result = testsupport::runCommand(
      {"python3", "-c",
       "import json, plistlib, sys\n"
       "with open(sys.argv[1], 'rb') as f: value = plistlib.load(f, fmt=plistlib.FMT_XML)\n"
       "print(json.dumps(value))\n",
       (tmp / "job.plist").string()});
  EXPECT_EQ(result.exitStatus, 0) << result.standardError;
  // On failure this returns JSON null, which matches none of the expected dictionaries, and avoids
  // parsing output that is not JSON.
  return result.exitStatus == 0 ? json::parse(result.standardOutput) : json();
}

// Sets or clears CONTAINER_DEBUG_LAUNCHD_LABEL for one scope.
class DebugLabel {
 public:
  // A null value means the variable is to be absent, which is not the same as empty.
  explicit DebugLabel(const char* value) {
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // Leaves the variable unset whatever it held before, so nothing carries over into the next case.
  ~DebugLabel() { ::unsetenv(name); }

 private:
  static constexpr const char* name = "CONTAINER_DEBUG_LAUNCHD_LABEL";
};

}  // namespace

TEST(LaunchPlist, EncodesToAPropertyListWithTheLaunchdKeysAndTypes) {
  NARVO_REQUIRE_PROGRAM("python3");
  // A value inherited from the caller's environment could otherwise add WaitForDebugger to the
  // output.
  DebugLabel unset(nullptr);

  LaunchPlist::Options full;
  // The ampersand and angle brackets have to be escaped in XML and come back unchanged.
  full.environment = std::map<std::string, std::string>{{"A", "1 & <2>"}, {"https_proxy", "http://u:p@h"}};
  full.cwd = "/w";
  full.username = "u";
  full.groupname = "g";
  full.limitLoadToSessionType = std::vector{Domain::Aqua, Domain::Background, Domain::System};
  full.runAtLoad = true;
  full.stdin = "/in";
  full.stdout = "/out";
  full.stderr = "/err";
  // False is a given value and must be written; only options left unset are omitted.
  full.disabled = false;
  full.program = "/bin/p";
  full.keepAlive = true;
  // The repeated name must end up as a single key.
  full.machServices = std::vector<std::string>{"a.one", "a.two", "a.one"};
  full.waitForDebugger = false;

  LaunchPlist::Options aquaOnly;
  // A single session type is still written as an array, not as a plain string.
  aquaOnly.limitLoadToSessionType = std::vector{Domain::Aqua};
  // Given but empty: the dictionaries must appear in the output as empty ones, unlike options that
  // were never set.
  LaunchPlist::Options empties;
  empties.environment = std::map<std::string, std::string>{};
  empties.machServices = std::vector<std::string>{};

  struct Case {
    const char* name;
    LaunchPlist plist;
    // Empty containers are spelled json::array() and json::object(), because bare braces would
    // give null.
    json expected;
  } cases[] = {
      {"label and arguments only",
       LaunchPlist("x", {"/bin/x", "start"}),
       {{"Label", "x"}, {"ProgramArguments", {"/bin/x", "start"}}}},
      {"every member",
       LaunchPlist("x", {}, full),
       {{"Label", "x"},
        {"ProgramArguments", json::array()},
        {"EnvironmentVariables", {{"A", "1 & <2>"}, {"https_proxy", "http://u:p@h"}}},
        {"WorkingDirectory", "/w"},
        {"UserName", "u"},
        {"GroupName", "g"},
        {"LimitLoadToSessionType", {"Aqua", "Background", "System"}},
        {"RunAtLoad", true},
        {"StandardInPath", "/in"},
        {"StandardOutPath", "/out"},
        {"StandardErrorPath", "/err"},
        {"Disabled", false},
        {"Program", "/bin/p"},
        {"KeepAlive", true},
        {"MachServices", {{"a.one", true}, {"a.two", true}}},
        {"WaitForDebugger", false}}},
      {"one session type",
       LaunchPlist("x", {"/x"}, aquaOnly),
       {{"Label", "x"}, {"ProgramArguments", {"/x"}}, {"LimitLoadToSessionType", {"Aqua"}}}},
      {"empty list and dictionaries",
       LaunchPlist("x", {"/x"}, empties),
       {{"Label", "x"},
        {"ProgramArguments", {"/x"}},
        {"EnvironmentVariables", json::object()},
        {"MachServices", json::object()}}},
  };
  for (const auto& c : cases) EXPECT_EQ(readWithPlistlib(c.plist.encode()), c.expected) << c.name;
}

TEST(LaunchPlist, DebugLabelVariableDecidesWaitForDebugger) {
  // The variable matches a label that is equal to it or continues it after a dot: a.b covers a.b.c
  // but not a.bc. A value given in the options wins over the match, and with no match the setting
  // stays unset.
  struct Case {
    const char* variable;
    const char* label;
    std::optional<bool> given;
    std::optional<bool> expected;
  } cases[] = {
      {"a.b", "a.b", std::nullopt, true},
      {"a.b", "a.b.c", std::nullopt, true},
      {"a.b", "a.bc", std::nullopt, std::nullopt},
      {"a.b", "a", std::nullopt, std::nullopt},
      {"a.b", "a.b", false, false},
      {nullptr, "a.b", std::nullopt, std::nullopt},
      {nullptr, "a.b", true, true},
  };
  for (const auto& c : cases) {
    // Has to be set before the plist is built, and is cleared again at the end of each pass.
    DebugLabel variable(c.variable);
    LaunchPlist::Options options;
    options.waitForDebugger = c.given;
    EXPECT_EQ(LaunchPlist(c.label, {"/x"}, options).waitForDebugger(), c.expected)
        << (c.variable ? c.variable : "<unset>") << " " << c.label;
  }
}

TEST(LaunchPlist, MachServicesAreStoredAsADictionary) {
  LaunchPlist::Options options;
  options.machServices = std::vector<std::string>{"b", "a", "b"};
  const LaunchPlist plist("x", {"/x"}, options);
  ASSERT_TRUE(plist.machServices().has_value());
  // Three names with one repeat become two keys, each with the value true.
  EXPECT_EQ(*plist.machServices(), (std::map<std::string, bool>{{"a", true}, {"b", true}}));
  EXPECT_FALSE(LaunchPlist("x", {"/x"}).machServices().has_value());
}

TEST(LaunchPlist, SessionTypesTravelAsTheirNames) {
  for (Domain domain : {Domain::Aqua, Domain::Background, Domain::System})
    EXPECT_EQ(LaunchPlist::domainFromName(LaunchPlist::domainName(domain)), domain);
  // Names are matched with their exact case, and unknown ones give no value.
  EXPECT_EQ(LaunchPlist::domainFromName("aqua"), std::nullopt);
  EXPECT_EQ(LaunchPlist::domainFromName("LoginWindow"), std::nullopt);
}
