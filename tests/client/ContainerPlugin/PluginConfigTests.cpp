/*
 * Checks how plugin configurations are read from TOML and JSON files, and what a plugin derives
 * from them: its kind, launchd label, Mach service names and JSON form. Reading has two ways to
 * fail. A file that is missing, has another extension or is not valid UTF-8 gives no value, while
 * content that is read but does not decode throws. The last test runs a real executable, in a
 * forked child because a successful exec never returns.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <toml++/toml.h>
#include <unistd.h>

#include "ContainerPlugin/Plugin.h"
#include "ContainerPlugin/PluginConfig.h"
#include "JSONCoding/JSONCoding.h"
#include "PluginTestSupport.h"

using namespace ContainerPlugin;
using Type = PluginConfig::DaemonPluginType;

namespace {

// The file name is a parameter because its extension selects the format. The result is either a
// config, no value, or an exception passed on to the caller.
std::optional<PluginConfig> configFrom(const std::string& fileName, const std::string& content) {
  testsupport::TemporaryDirectory tmp;
  testsupport::writeFile(tmp / fileName, content);
  return PluginConfig::fromConfigURL(tmp / fileName);
}

// The path need not exist, since these tests only take the name foo from it. An empty service list
// still counts as having a services section.
Plugin pluginWith(std::vector<PluginConfig::Service> services, bool loadAtBoot = true) {
  return Plugin{"/p/foo/bin/foo",
                PluginConfig{"A", std::nullopt,
                             PluginConfig::ServicesConfig{loadAtBoot, false, std::move(services), {}}},
                std::nullopt};
}

}  // namespace

TEST(PluginConfig, ReadsTOMLAndJSON) {
  // The unknown key must be ignored. Each double-bracket header adds one service, and the first
  // has no description, which must stay unset.
  const std::string servicesTOML =
      "abstract = \"net\"\nauthor = \"me\"\nunknown = 1\n"
      "[servicesConfig]\nloadAtBoot = true\nrunAtLoad = false\ndefaultArguments = [\"a\", \"b\"]\n"
      "[[servicesConfig.services]]\ntype = \"runtime\"\n"
      "[[servicesConfig.services]]\ntype = \"network\"\ndescription = \"d\"\n";
  const PluginConfig services{
      "net", "me",
      PluginConfig::ServicesConfig{
          true, false, {{Type::runtime, std::nullopt}, {Type::network, "d"}}, {"a", "b"}}};

  // The extension is matched with its exact case, so config.TOML and config.Json give no value.
  // The \xff case is not valid UTF-8 and also gives no value, not an error.
  struct Case {
    const char* file;
    std::string content;
    std::optional<PluginConfig> expected;
  } cases[] = {
      {"config.toml", "abstract = \"only\"\n", PluginConfig{"only", std::nullopt, std::nullopt}},
      {"config.toml", servicesTOML, services},
      {"config.toml",
       "abstract = \"x\"\n[servicesConfig]\nloadAtBoot = false\nrunAtLoad = true\nservices = []\n"
       "defaultArguments = []\n",
       PluginConfig{"x", std::nullopt, PluginConfig::ServicesConfig{false, true, {}, {}}}},
      {"config.json",
       R"({"abstract":"net","author":"me","servicesConfig":{"loadAtBoot":true,"runAtLoad":false,)"
       R"("services":[{"type":"runtime"},{"type":"network","description":"d"}],"defaultArguments":["a","b"]}})",
       services},
      {"config.yaml", "abstract: x\n", std::nullopt},
      {"config.TOML", "abstract = \"x\"\n", std::nullopt},
      {"config.Json", "{\"abstract\":\"x\"}", std::nullopt},
      {"config.toml", "abstract = \"\xff\"\n", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(configFrom(c.file, c.content), c.expected) << c.file << ": " << c.content;

  EXPECT_EQ(PluginConfig::fromConfigURL("/nonexistent/config.toml"), std::nullopt);
}

TEST(PluginConfig, ContentThatDoesNotDecodeIsThrown) {
  using Kind = JSONCoding::DecodingError::Kind;
  // Text appended to this lands in the servicesConfig table.
  const std::string header = "abstract = \"x\"\n[servicesConfig]\n";
  struct Case {
    const char* file;
    std::string content;
    std::optional<Kind> kind;  // nothing: a TOML syntax error
  } cases[] = {
      {"config.toml", "abstract = \n", std::nullopt},
      {"config.toml", "author = \"me\"\n", Kind::keyNotFound},
      {"config.toml", header + "loadAtBoot = true\nrunAtLoad = true\nservices = []\n", Kind::keyNotFound},
      {"config.toml",
       header + "loadAtBoot = true\nrunAtLoad = true\ndefaultArguments = []\nservices = [{}]\n",
       Kind::keyNotFound},
      {"config.toml",
       header + "loadAtBoot = true\nrunAtLoad = true\ndefaultArguments = []\nservices = [{type = \"gpu\"}]\n",
       Kind::dataCorrupted},
      {"config.toml",
       header + "loadAtBoot = \"yes\"\nrunAtLoad = true\ndefaultArguments = []\nservices = []\n",
       Kind::typeMismatch},
      {"config.toml", "abstract = 3\n", Kind::typeMismatch},
      {"config.json", "{\"abstract\":", Kind::dataCorrupted},
      {"config.json", "{\"author\":\"me\"}", Kind::keyNotFound},
  };
  // Both handlers check the same column. A DecodingError must match the kind given, and a TOML
  // syntax error is right only where no kind is given. Broken JSON, by contrast, is reported as a
  // DecodingError of kind dataCorrupted.
  for (const auto& c : cases) {
    try {
      configFrom(c.file, c.content);
      ADD_FAILURE() << "no error for " << c.content;
    } catch (const JSONCoding::DecodingError& error) {
      EXPECT_EQ(std::optional(error.kind()), c.kind) << c.content << ": " << error.what();
    } catch (const toml::parse_error& error) {
      EXPECT_EQ(c.kind, std::nullopt) << c.content << ": " << error.what();
    }
  }
}

TEST(Plugin, KindLabelsAndServiceNames) {
  // With no services section the plugin counts as a command line one: it is not started at boot
  // and offers no Mach services.
  const Plugin cli{"/p/foo/bin/foo", PluginConfig{"A", std::nullopt, std::nullopt}, std::nullopt};
  EXPECT_TRUE(cli.config.isCLI());
  EXPECT_FALSE(cli.shouldBoot());
  EXPECT_TRUE(cli.getMachServices().empty());
  EXPECT_EQ(cli.name(), "foo");

  const Plugin network = pluginWith({{Type::network, std::nullopt}});
  EXPECT_EQ(network.getLaunchdLabel(), "com.veduv.container.foo");
  EXPECT_EQ(network.getLaunchdLabel("2"), "com.veduv.container.foo.2");
  // An empty instance ID is still an ID and leaves a trailing dot; only leaving it out drops the
  // suffix.
  EXPECT_EQ(network.getLaunchdLabel(""), "com.veduv.container.foo.");
  EXPECT_EQ(network.getMachServices(), std::vector<std::string>{"com.veduv.container.network.foo"});
  EXPECT_EQ(network.getMachServices("2"), std::vector<std::string>{"com.veduv.container.network.foo.2"});

  const Plugin two = pluginWith({{Type::runtime, std::nullopt}, {Type::network, std::nullopt}});
  // The names follow the order in which the services are listed.
  EXPECT_EQ(two.getMachServices(),
            (std::vector<std::string>{"com.veduv.container.runtime.foo", "com.veduv.container.network.foo"}));
  EXPECT_EQ(two.getMachService("1", Type::runtime), "com.veduv.container.runtime.foo.1");
  // Asking for a type the plugin does not have gives no value.
  EXPECT_EQ(two.getMachService(std::nullopt, Type::core), std::nullopt);
  EXPECT_TRUE(two.hasType(Type::network));
  EXPECT_FALSE(two.hasType(Type::auxiliary));
  EXPECT_TRUE(two.shouldBoot());
  EXPECT_FALSE(pluginWith({{Type::runtime, std::nullopt}}, false).shouldBoot());

  // Repeated types are not merged, so the same name comes back twice.
  const Plugin same = pluginWith({{Type::core, std::nullopt}, {Type::core, std::nullopt}});
  EXPECT_EQ(same.getMachServices().size(), 2u);
}

TEST(Plugin, KeyedFormRoundTrips) {
  Plugin plugin = pluginWith({{Type::runtime, "r"}});
  // The space has to be percent-encoded in the file URL and decoded again on the way back.
  plugin.resourceURL = "/p/foo/resources dir";
  const auto json = JSONCoding::toJson(plugin);
  EXPECT_EQ(json["binaryURL"], "file:///p/foo/bin/foo");
  EXPECT_EQ(json["resourceURL"], "file:///p/foo/resources%20dir");
  EXPECT_EQ(JSONCoding::fromJson<Plugin>(json), plugin);
  EXPECT_FALSE(JSONCoding::toJson(pluginWith({})).contains("resourceURL"));
}

TEST(Plugin, ExecReplacesTheProcessWithTheExecutable) {
  testsupport::TemporaryDirectory tmp;
  // The script writes its argument count and its own path to a file beside itself, which the
  // parent can read after the child has ended.
  plugintest::writeExecutable(tmp / "foo/bin/foo",
                              "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$0\" > \"$(dirname \"$0\")/out\"\n");
  const Plugin plugin{tmp / "foo/bin/foo", PluginConfig{"A", std::nullopt, std::nullopt}, std::nullopt};

  // Exec replaces the calling process, so it runs in a child and the test runner survives.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // If exec fails, the child must not go on to run the rest of the tests. _exit ends it without
  // the parent's exit handlers or buffered output, and 99 marks the failure.
  if (child == 0) {
    try {
      plugin.exec({"container-foo"});
    } catch (...) {
    }
    ::_exit(99);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The single argument passed takes the place of argv[0], so the script counts 0. For a script
  // started through its #! line the system passes the file's path, so $0 is that path and not
  // container-foo.
  EXPECT_EQ(testsupport::readFile(tmp / "foo/bin/out"), "0|" + (tmp / "foo/bin/foo").string());

  // No fork is needed here: the exec fails, so the test's own process keeps running and receives
  // the exception.
  const Plugin missing{tmp / "none/bin/none", PluginConfig{"A", std::nullopt, std::nullopt}, std::nullopt};
  try {
    missing.exec({"x", "y"});
    ADD_FAILURE() << "exec of a missing file returned";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::error_code(ENOENT, std::generic_category()));
  }
}
