#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ContainerPlugin/PluginLoader.h"
#include "ContainerPlugin/ServiceManager.h"
#include "PluginTestSupport.h"
#include "VantrelError/VantrelError.h"
#include "VantrelOS/PropertyList.h"

namespace fs = std::filesystem;
using namespace ContainerPlugin;
using plugintest::RecordingLog;

namespace {

const char* cliConfig = "abstract = \"does foo\"\n";
const char* serviceConfig =
    "abstract = \"svc\"\n[servicesConfig]\nloadAtBoot = true\nrunAtLoad = true\ndefaultArguments = [\"a\", "
    "\"b\"]\n"
    "[[servicesConfig.services]]\ntype = \"network\"\n";

// <dir>/<name>/config.toml and <dir>/<name>/bin/<name>.
fs::path plainPlugin(const fs::path& dir, const std::string& name, const std::string& config = cliConfig,
                     const std::string& configName = "config.toml") {
  testsupport::writeFile((fs::create_directories(dir / name / "bin"), dir / name / configName), config);
  plugintest::writeExecutable(dir / name / "bin" / name, "#!/bin/sh\n");
  return dir / name;
}

// <dir>/<name>.app/Contents/{Resources/config.toml,MacOS/<name>}.
fs::path bundlePlugin(const fs::path& dir, const std::string& name) {
  const auto entry = dir / (name + ".app");
  fs::create_directories(entry / "Contents/Resources");
  testsupport::writeFile(entry / "Contents/Resources/config.toml", cliConfig);
  plugintest::writeExecutable(entry / "Contents/MacOS" / name, "#!/bin/sh\n");
  return entry;
}

class PluginLoaderTest : public ::testing::Test {
 protected:
  PluginLoader loader(std::vector<fs::path> directories) {
    return PluginLoader(tmp / "app", tmp / "install", std::nullopt, std::move(directories),
                        {std::make_shared<DefaultPluginFactory>(factoryLog.logger),
                         std::make_shared<AppBundlePluginFactory>(factoryLog.logger)},
                        loaderLog.logger);
  }
  std::vector<std::string> names(const std::vector<Plugin>& plugins) {
    std::vector<std::string> out;
    for (const auto& plugin : plugins) out.push_back(plugin.name());
    std::sort(out.begin(), out.end());
    return out;
  }

  testsupport::TemporaryDirectory tmp;
  RecordingLog factoryLog;
  RecordingLog loaderLog;
};

TEST_F(PluginLoaderTest, FindsPlainAndBundlePlugins) {
  const auto dir = tmp / "plugins";
  plainPlugin(dir, "foo");
  fs::create_directories(dir / "foo/resources");
  bundlePlugin(dir, "bar");
  fs::create_directories(dir / "bar.app/Contents/Resources/resources");

  const auto plugins = loader({dir}).findPlugins();
  ASSERT_EQ(names(plugins), (std::vector<std::string>{"bar", "foo"}));
  for (const auto& plugin : plugins) {
    if (plugin.name() == "foo") {
      EXPECT_EQ(plugin.binaryURL, fs::canonical(dir) / "foo/bin/foo");
      EXPECT_EQ(plugin.resourceURL, fs::canonical(dir) / "foo/resources");
    } else {
      EXPECT_EQ(plugin.binaryURL, fs::canonical(dir) / "bar.app/Contents/MacOS/bar");
      EXPECT_EQ(plugin.resourceURL, fs::canonical(dir) / "bar.app/Contents/Resources/resources");
    }
  }
  EXPECT_TRUE(loaderLog.lines().empty());
  EXPECT_TRUE(fs::is_directory(tmp / "app/plugin-state")) << "the loader makes its state directory";
}

TEST_F(PluginLoaderTest, EarlierDirectoriesShadowLaterOnes) {
  const auto first = plainPlugin(tmp / "one", "foo", "abstract = \"first\"\n");
  const auto second = plainPlugin(tmp / "two", "foo", "abstract = \"second\"\n");
  const auto plugins = loader({tmp / "missing", tmp / "one", tmp / "two"}).findPlugins();
  ASSERT_EQ(plugins.size(), 1u);
  EXPECT_EQ(plugins[0].config.abstract, "first");
  EXPECT_EQ(loaderLog.lines(), std::vector<std::string>{"not installing shadowed plugin name=foo path=" +
                                                        (fs::canonical(tmp / "two") / "foo").string()});
}

TEST_F(PluginLoaderTest, ConfigurationChoiceAndLegacyWarning) {
  const auto dir = tmp / "plugins";
  plainPlugin(dir, "both");
  testsupport::writeFile(dir / "both/config.json", "{\"abstract\":\"json\"}");
  plainPlugin(dir, "legacy", "{\"abstract\":\"json\"}", "config.json");

  const auto plugins = loader({dir}).findPlugins();
  ASSERT_EQ(names(plugins), (std::vector<std::string>{"both", "legacy"}));
  for (const auto& plugin : plugins)
    EXPECT_EQ(plugin.config.abstract, plugin.name() == "both" ? "does foo" : "json");
  EXPECT_EQ(factoryLog.lines(),
            std::vector<std::string>{"Plugin using legacy config.json; please migrate to config.toml path=" +
                                     (fs::canonical(dir) / "legacy/config.json").string()});
}

TEST_F(PluginLoaderTest, EntriesThatAreNoPluginsAreSkipped) {
  const auto dir = tmp / "plugins";
  plainPlugin(dir, ".hidden", "abstract = ");  // would be invalid if looked at
  testsupport::writeFile(dir / "file", "x");
  fs::create_directories(dir / "noexec");
  testsupport::writeFile(dir / "noexec/config.toml", cliConfig);
  plainPlugin(dir, "broken", "abstract = ");
  plainPlugin(dir, "good");
  // A bundle entry without the suffix: a configuration, but no plugin.
  fs::create_directories(dir / "nosuffix/Contents/Resources");
  testsupport::writeFile(dir / "nosuffix/Contents/Resources/config.toml", cliConfig);

  EXPECT_EQ(names(loader({dir}).findPlugins()), std::vector<std::string>{"good"});
  auto lines = loaderLog.lines();
  std::sort(lines.begin(), lines.end());
  const auto root = fs::canonical(dir);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("not installing plugin with invalid configuration error=")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" path=" + (root / "broken").string())) << lines[0];
  EXPECT_EQ(lines[1], "not installing plugin with missing configuration path=" + (root / "noexec").string());
  EXPECT_EQ(lines[2],
            "not installing plugin with missing configuration path=" + (root / "nosuffix").string());
}

TEST_F(PluginLoaderTest, SymlinkedPluginKeepsTheLinkPath) {
  plainPlugin(tmp / "elsewhere", "foo");
  fs::create_directories(tmp / "plugins");
  fs::create_directory_symlink(tmp / "elsewhere/foo", tmp / "plugins/foo");
  fs::create_directory_symlink(tmp / "gone", tmp / "plugins/dangling");
  fs::create_directory_symlink(tmp / "plugins", tmp / "linkdir");

  const auto pluginLoader = loader({tmp / "linkdir"});
  const auto plugins = pluginLoader.findPlugins();
  ASSERT_EQ(plugins.size(), 1u);
  EXPECT_EQ(plugins[0].binaryURL, fs::canonical(tmp / "plugins") / "foo/bin/foo");
  EXPECT_TRUE(loaderLog.lines().empty());

  // The executable is matched by its canonical path, through any link.
  const auto found = pluginLoader.findPlugin(fs::path(tmp / "elsewhere/foo/bin/../bin/foo"));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->name(), "foo");
  EXPECT_EQ(pluginLoader.findPlugin(fs::path(tmp / "missing")), std::nullopt);
  EXPECT_EQ(pluginLoader.findPlugin(fs::path(tmp / "plugins/foo/config.toml")), std::nullopt);
}

TEST_F(PluginLoaderTest, FindPluginByName) {
  plainPlugin(tmp / "two", "foo");
  bundlePlugin(tmp / "one", "bar");
  plainPlugin(tmp / "two", "bad", "abstract = ");
  const auto pluginLoader = loader({tmp / "one", tmp / "two"});
  RecordingLog callLog;

  EXPECT_EQ(pluginLoader.findPlugin("foo", &callLog.logger)->binaryURL, tmp / "two/foo/bin/foo");
  EXPECT_EQ(pluginLoader.findPlugin("bar", &callLog.logger)->binaryURL,
            tmp / "one/bar.app/Contents/MacOS/bar");
  EXPECT_EQ(pluginLoader.findPlugin("none", &callLog.logger), std::nullopt);
  EXPECT_TRUE(callLog.lines().empty());

  EXPECT_EQ(pluginLoader.findPlugin("a/b", &callLog.logger), std::nullopt);
  EXPECT_EQ(pluginLoader.findPlugin("bad", &callLog.logger), std::nullopt);
  EXPECT_EQ(pluginLoader.findPlugin("a/b", nullptr), std::nullopt);
  const auto lines = callLog.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(
      lines[0],
      "not installing plugin with invalid configuration error=invalidArgument: \"invalid plugin name a/b\" "
      "name=a/b");
  EXPECT_TRUE(lines[1].ends_with(" name=bad")) << lines[1];
  EXPECT_TRUE(loaderLog.lines().empty());
}

TEST_F(PluginLoaderTest, HelpTextListsCommandLinePlugins) {
  const std::string original = "USAGE: container\n\nOPTIONS:\n  -h\n";
  EXPECT_EQ(loader({tmp / "none"}).alterCLIHelpText(original), original);

  const auto dir = tmp / "plugins";
  plainPlugin(dir, "svc", serviceConfig);
  EXPECT_EQ(loader({dir}).alterCLIHelpText(original), original);

  plainPlugin(dir, "foo", "abstract = \"X\"\n");
  EXPECT_EQ(loader({dir}).alterCLIHelpText(original),
            "USAGE: container\nOPTIONS:\n  -h\nPLUGINS:\n  foo" + std::string(21, ' ') + "X");

  fs::remove_all(dir / "foo");
  const std::string longName(30, 'n');
  plainPlugin(dir, longName, "abstract = \"Y\"\n");
  EXPECT_EQ(loader({dir}).alterCLIHelpText("a"), "a\nPLUGINS:\n  " + std::string(24, 'n') + "Y");
}

TEST(PluginLoaderStatic, FilterEnvironmentKeepsPlatformAndProxyVariables) {
  const std::map<std::string, std::string> env = {
      {"CONTAINER_ANYTHING", "1"}, {"CONTAINER_", "2"}, {"https_proxy", "http://u:p@h"},
      {"NO_PROXY", "x"},           {"PATH", "/bin"},    {"container_x", "3"},
      {"HTTPS_PROXYX", "4"},
  };
  EXPECT_EQ(PluginLoader::filterEnvironment(env, PluginLoader::proxyKeys()),
            (std::map<std::string, std::string>{{"CONTAINER_", "2"},
                                                {"CONTAINER_ANYTHING", "1"},
                                                {"NO_PROXY", "x"},
                                                {"https_proxy", "http://u:p@h"}}));
  EXPECT_EQ(PluginLoader::filterEnvironment(env, {"PATH"}).count("PATH"), 1u);
  EXPECT_EQ(PluginLoader::proxyKeys().size(), 6u);
}

TEST(PluginLoaderStatic, UserPluginsDirResolvesLinks) {
  testsupport::TemporaryDirectory tmp;
  fs::create_directories(tmp / "real/libexec/container-plugins");
  fs::create_directory_symlink(tmp / "real", tmp / "install");
  EXPECT_EQ(PluginLoader::userPluginsDir(tmp / "install"),
            fs::canonical(tmp / "real/libexec/container-plugins"));
}

class RegistrationTest : public PluginLoaderTest {
 protected:
  void SetUp() override {
    ServiceManager::setLauncherPath(launcher.script());
    launcher.write("Background", 0, "", 0);
    ::setenv("CONTAINER_TEST_VALUE", "v", 1);
    ::setenv("https_proxy", "http://user:secret@proxy:3128", 1);
    ::setenv("SSL_CERT_FILE", "/etc/narvo-test/roots.pem", 1);
    ::unsetenv("CONTAINER_DEBUG_LAUNCHD_LABEL");
  }
  void TearDown() override {
    ServiceManager::setLauncherPath(std::nullopt);
    ::unsetenv("CONTAINER_TEST_VALUE");
    ::unsetenv("https_proxy");
    ::unsetenv("SSL_CERT_FILE");
  }

  Plugin servicePlugin(bool withResources) {
    const auto entry = plainPlugin(tmp / "plugins", "net", serviceConfig);
    if (withResources) fs::create_directories(entry / "resources");
    return *DefaultPluginFactory(factoryLog.logger).create(entry);
  }

  VantrelOS::PropertyListValue readPlist(const fs::path& path) {
    return VantrelOS::readXMLPropertyList(testsupport::readFile(path));
  }

  static std::vector<std::string> strings(const VantrelOS::PropertyListValue& value) {
    std::vector<std::string> out;
    for (const auto& element : *value.array()) out.push_back(*element.string());
    return out;
  }

  plugintest::FakeLauncher launcher{tmp / "launcher"};
};

TEST_F(RegistrationTest, RegisterWritesAPrivatePlistAndBootstrapsIt) {
  launcher.write("Background", 0, "", 0);
  const Plugin plugin = servicePlugin(true);
  PluginLoader pluginLoader(tmp / "app", tmp / "install", fs::path("logs"), {}, {}, loaderLog.logger);

  struct Case {
    std::optional<std::vector<std::string>> args;
    bool debug;
    std::vector<std::string> expected;
  } cases[] = {
      {std::nullopt,
       false,
       {plugin.binaryURL.string(), "start", "--resources", plugin.resourceURL->string(), "a", "b"}},
      {std::vector<std::string>{"run"},
       true,
       {plugin.binaryURL.string(), "run", "--resources", plugin.resourceURL->string(), "--debug", "a", "b"}},
  };
  const auto plistPath = tmp / "app/plugin-state/net/service.plist";
  for (const auto& c : cases) {
    pluginLoader.registerWithLaunchd(plugin, std::nullopt, c.args, std::nullopt, c.debug);
    const auto plist = readPlist(plistPath);
    EXPECT_EQ(strings(*plist.find("ProgramArguments")), c.expected);
  }

  const auto plist = readPlist(plistPath);
  EXPECT_EQ(*plist.find("Label")->string(), "com.veduv.container.net");
  EXPECT_EQ(*plist.find("RunAtLoad")->boolean(), true);
  EXPECT_EQ(strings(*plist.find("LimitLoadToSessionType")),
            (std::vector<std::string>{"Aqua", "Background", "System"}));
  EXPECT_EQ(*plist.find("MachServices")->find("com.veduv.container.network.net")->boolean(), true);
  EXPECT_EQ(plist.find("WaitForDebugger"), nullptr);
  EXPECT_EQ(plist.find("KeepAlive"), nullptr);
  const auto* environment = plist.find("EnvironmentVariables");
  ASSERT_NE(environment, nullptr);
  EXPECT_EQ(*environment->find("CONTAINER_APP_ROOT")->string(), (tmp / "app").string());
  EXPECT_EQ(*environment->find("CONTAINER_INSTALL_ROOT")->string(), (tmp / "install").string());
  EXPECT_EQ(*environment->find("CONTAINER_LOG_ROOT")->string(), (fs::current_path() / "logs").string());
  EXPECT_EQ(*environment->find("CONTAINER_TEST_VALUE")->string(), "v");
  EXPECT_EQ(*environment->find("https_proxy")->string(), "http://user:secret@proxy:3128");
  EXPECT_EQ(*environment->find("SSL_CERT_FILE")->string(), "/etc/narvo-test/roots.pem");
  EXPECT_EQ(environment->find("PATH"), nullptr);

  // The proxy credentials are readable by the owner only; no temporary file stays.
  struct stat status {};
  ASSERT_EQ(::stat(plistPath.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(plistPath.parent_path()), fs::directory_iterator()), 1);

  const auto calls = launcher.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1], (std::vector<std::string>{"bootstrap", "user/" + std::to_string(::getuid()),
                                                plistPath.string()}));
  EXPECT_EQ(loaderLog.lines().front(), "Registering plugin id=com.veduv.container.net");
}

TEST_F(RegistrationTest, StateDirectoryInstanceAndDeregistration) {
  launcher.write("Aqua", 0, "", 0);
  const Plugin plugin = servicePlugin(false);
  PluginLoader pluginLoader(tmp / "app", tmp / "install", std::nullopt, {}, {}, loaderLog.logger);
  ::setenv("CONTAINER_DEBUG_LAUNCHD_LABEL", "com.veduv.container.net", 1);

  pluginLoader.registerWithLaunchd(plugin, tmp / "state", std::nullopt, "2", false);
  ::unsetenv("CONTAINER_DEBUG_LAUNCHD_LABEL");
  const auto plist = readPlist(tmp / "state/service.plist");
  EXPECT_EQ(strings(*plist.find("ProgramArguments")),
            (std::vector<std::string>{plugin.binaryURL.string(), "start", "a", "b"}));
  EXPECT_EQ(*plist.find("Label")->string(), "com.veduv.container.net.2");
  EXPECT_EQ(*plist.find("WaitForDebugger")->boolean(), true);
  EXPECT_EQ(plist.find("EnvironmentVariables")->find("CONTAINER_LOG_ROOT"), nullptr);

  pluginLoader.deregisterWithLaunchd(plugin, "2");
  const auto calls = launcher.calls();
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"bootout", "gui/" + std::to_string(::getuid()) +
                                                                   "/com.veduv.container.net.2"}));
  EXPECT_EQ(loaderLog.lines().back(), "Deregistering plugin id=com.veduv.container.net");
  EXPECT_TRUE(fs::exists(tmp / "state/service.plist"));

  // A plugin without services is never registered.
  const Plugin cli{plugin.binaryURL, PluginConfig{"A", std::nullopt, std::nullopt}, std::nullopt};
  const auto before = launcher.calls().size();
  pluginLoader.registerWithLaunchd(cli);
  pluginLoader.deregisterWithLaunchd(cli);
  EXPECT_EQ(launcher.calls().size(), before);
  EXPECT_FALSE(fs::exists(tmp / "app/plugin-state/net"));
}

TEST_F(RegistrationTest, FailedBootstrapIsAnErrorButAnAlreadyLoadedJobIsKept) {
  const Plugin plugin = servicePlugin(false);
  PluginLoader pluginLoader(tmp / "app", tmp / "install", std::nullopt, {}, {}, loaderLog.logger);

  launcher.write("Background", 0, "", 17, "already loaded\n");
  EXPECT_NO_THROW(pluginLoader.registerWithLaunchd(plugin));
  launcher.write("Background", 0, "", 22, "bad property list\n");
  EXPECT_THROW(pluginLoader.registerWithLaunchd(plugin), VantrelError);
  launcher.write("Background", 0, "", 1, "cannot\n");
  EXPECT_THROW(pluginLoader.deregisterWithLaunchd(plugin), VantrelError);
}

}  // namespace
