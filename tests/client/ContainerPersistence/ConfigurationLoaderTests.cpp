/*
 * Runs ConfigurationLoader against real TOML files in a temporary directory and checks which file
 * supplies a value, how failures are worded, and what the read-only copy leaves on disk. The
 * fixture points the app and install roots into that directory through environment variables, so a
 * load without arguments reads files the test wrote. A typical test writes one or both files,
 * loads, and compares typed settings or the exact error text. Variables must be set before the
 * call that should see them, because the roots are looked up anew on each call. Old values return
 * when the fixture is destroyed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "ContainerPersistence/ConfigurationLoader.h"
#include "ContainerVersion/CommandLine.h"
#include "TestSupport.h"
#include "VantrelError/VantrelError.h"

using namespace ContainerPersistence;
using PathUtils::BaseConfigPath;
namespace fs = std::filesystem;

namespace {

// Target type for loadForPlugin. Its pluginId selects the [plugin.x] table, and the members are
// filled from that table's keys.
struct WorkerPlugin {
  static constexpr std::string_view pluginId = "x";
  std::int64_t workers = 1;
  std::optional<std::string> mode;
  std::optional<std::uint16_t> port;
};

struct NamelessPlugin {
  static constexpr std::string_view pluginId = "";
  std::int64_t workers = 1;
};

}  // namespace

// The specializations sit at global scope because C++ does not allow a JSONCoding template to be
// specialized from inside an unrelated unnamed namespace. They must also come before the first
// test that decodes these types.
template <>
struct JSONCoding::Coding<WorkerPlugin> : JSONCoding::RecordCoding<WorkerPlugin> {
  static constexpr auto fields() {
    // A missing workers key keeps the member's initial value of 1, while the two optional members
    // become nullopt when their keys are absent.
    return std::tuple{field("workers", &WorkerPlugin::workers, Presence::defaulted),
                      field("mode", &WorkerPlugin::mode), field("port", &WorkerPlugin::port)};
  }
};
template <>
struct JSONCoding::Coding<NamelessPlugin> : JSONCoding::RecordCoding<NamelessPlugin> {
  static constexpr auto fields() { return std::tuple{field("workers", &NamelessPlugin::workers)}; }
};

namespace {

// Sets environment variables for one test and puts the old values back.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  // A copy would hold the same saved values and restore them a second time, possibly undoing a
  // later set.
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment() {
    // A null entry means the variable did not exist before, so it is removed again rather than
    // left behind as an empty one.
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

  // Passing nullopt removes the variable for the duration of the test. The old value is recorded
  // before the change.
  void set(const std::string& name, const std::optional<std::string>& value) {
    // Recording happens on the first change of a name only. BasePathsFromTheEnvironment sets
    // XDG_CONFIG_HOME twice, and without this check the destructor would restore the test's first
    // value instead of the original.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      // The text is copied into a string because the pointer from getenv may become invalid once
      // setenv changes the same variable.
      saved_.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Creates the parent directories first, so a test can name a deep path under a root that does not
// exist yet.
void writeConfig(const fs::path& file, const std::string& toml) {
  fs::create_directories(file.parent_path());
  testsupport::writeFile(file, toml);
}

// Passes when load throws a VantrelError with code invalidArgument and exactly this message. A
// normal return is recorded as a failure, and an exception of another type escapes to the test
// framework, which fails the test.
void expectLoadError(const std::function<void()>& load, const std::string& message) {
  try {
    load();
    ADD_FAILURE() << "loaded, expected: " << message;
  } catch (const VantrelError& error) {
    EXPECT_EQ(error.code, VantrelError::Code::invalidArgument);
    EXPECT_EQ(error.message, message);
  }
}

// Member order matters here: root is built first because both file paths derive from it, and env
// is destroyed before root, so the variables stop pointing into the directory before it goes.
class ConfigurationLoaderTest : public ::testing::Test {
 protected:
  testsupport::TemporaryDirectory root;
  ScopedEnvironment env;
  fs::path appFile = ConfigurationLoader::configurationFile(root / "app", BaseConfigPath::appRoot);
  fs::path installFile =
      ConfigurationLoader::configurationFile(root / "install", BaseConfigPath::installRoot);

  // Both roots are redirected before the test body runs, which keeps load() without arguments away
  // from configuration installed on the machine.
  void SetUp() override {
    env.set("CONTAINER_APP_ROOT", (root / "app").string());
    env.set("CONTAINER_INSTALL_ROOT", (root / "install").string());
  }
};

TEST_F(ConfigurationLoaderTest, FilesUnderEachBase) {
  EXPECT_EQ(appFile, root / "app/config/config.toml");
  EXPECT_EQ(installFile, root / "install/etc/container/config.toml");
  EXPECT_EQ(ConfigurationLoader::configurationFile("/h", BaseConfigPath::home), fs::path("/h/config.toml"));
  // The order of this list is the precedence: the app file comes first and therefore wins over the
  // install file for a key they share.
  EXPECT_EQ(ConfigurationLoader::defaultConfigFiles(), (std::vector<fs::path>{appFile, installFile}));
}

TEST_F(ConfigurationLoaderTest, DefaultFilesAreLayeredPerKey) {
  writeConfig(appFile, "[build]\ncpus = 6\n[container]\ncpus = 7\n");
  writeConfig(installFile,
              "[build]\ncpus = 1\nmemory = \"3g\"\n[container]\ncpus = 1\n[registry]\ndomain = "
              "\"install.example\"\n");
  auto config = ConfigurationLoader::load();
  EXPECT_EQ(config.build().cpus(), 6);                   // the earlier file wins ...
  EXPECT_EQ(config.build().memory(), MemorySize("3g"));  // ... per key, not per table
  EXPECT_EQ(config.container().cpus(), 7);
  EXPECT_EQ(config.registry().domain(), "install.example");  // only the later file has it
  // Neither file has a [vminit] table, so the section keeps its defaults.
  EXPECT_EQ(config.vminit(), VminitConfig());

  // A given list is used as it is, in its own order.
  EXPECT_EQ(ConfigurationLoader::load({installFile, appFile}).build().cpus(), 1);
  EXPECT_EQ(ConfigurationLoader::load({installFile}).container().cpus(), 1);
}

// A path that does not exist is skipped, even if its directory is missing too, and the remaining
// files still count. With nothing to read the result equals a default-constructed configuration.
TEST_F(ConfigurationLoaderTest, MissingFiles) {
  EXPECT_EQ(ConfigurationLoader::load(), ContainerSystemConfig());
  EXPECT_EQ(ConfigurationLoader::load({root / "none.toml", root / "nothing/config.toml"}),
            ContainerSystemConfig());
  writeConfig(installFile, "[dns]\ndomain = \"only.install\"\n");
  EXPECT_EQ(ConfigurationLoader::load().dns().domain(), "only.install");
}

// One unreadable layer fails the whole load, even though the earlier file is valid and already
// supplies build.cpus. The message names the file at fault. Column 7 is the newline straight after
// the six characters of "[build".
TEST_F(ConfigurationLoaderTest, FilesThatDoNotLoad) {
  writeConfig(appFile, "[build]\ncpus = 2\n");
  writeConfig(installFile, "[build\ncpus = 2\n");
  expectLoadError([] { ConfigurationLoader::load(); },
                  "failed to load configuration from '" + installFile.string() +
                      "': Error while parsing table header: expected ']', saw '\\n' (line 1, column 7)");

  // A path that exists but is a directory is an error, unlike a missing path.
  fs::create_directories(root / "dir.toml");
  expectLoadError([&] { ConfigurationLoader::load({root / "dir.toml"}); },
                  "failed to load configuration from '" + (root / "dir.toml").string() + "': Is a directory");
}

TEST_F(ConfigurationLoaderTest, ValuesThatDoNotDecode) {
  // Each pair holds a document and the start of the message it must produce. Wrong kinds report a
  // typeMismatch with the dotted key, while values of the right kind that fail later carry the
  // text of their own check. Such text can show the normalized value: "512m" is reported as
  // '512mb', and "1 GB B" as the symbol 'gb b'.
  const std::pair<std::string, std::string> cases[] = {
      {"[container]\ncpus = \"four\"\n",
       "failed to decode configuration: typeMismatch at container.cpus: Expected Int at \"container.cpus\" "
       "but found "
       "a value of a different type."},
      {"[build]\nrosetta = 1\n",
       "failed to decode configuration: typeMismatch at build.rosetta: Expected Bool at \"build.rosetta\" "
       "but found "
       "a value of a different type."},
      {"[container]\nmemory = \"1 GB B\"\n", "failed to decode configuration: invalid symbol: gb b"},
      {"[machine]\nmemory = \"512m\"\n",
       "failed to decode configuration: invalidArgument: \"invalid memory value '512mb'. Must be greater "
       "than 1gb.\""},
      {"[kernel]\nurl = \"https://mirror.example/k.tar\"\n",
       "failed to decode configuration: dataCorrupted at kernel.digest: kernel.digest is required when "
       "kernel.url is "
       "not the default URL"},
      {"[network]\nsubnet = \"10.0.0.0\"\n", "failed to decode configuration: "},
      // A value of the wrong kind is never taken for an absent one.
      {"[container]\nmemory = 2048\n",
       "failed to decode configuration: typeMismatch at container.memory: Expected MemorySize at "
       "\"container.memory\" but found a value of a different type."},
      {"[machine]\nmemory = 5\n",
       "failed to decode configuration: typeMismatch at machine.memory: Expected MemorySize at "
       "\"machine.memory\" but found a value of a different type."},
      {"[registry]\ndomain = 1979-05-27\n",
       "failed to decode configuration: typeMismatch at registry.domain: Expected String at "
       "\"registry.domain\" but found a value of a different type."},
      {"[dns]\ndomain = [\"a.test\"]\n",
       "failed to decode configuration: typeMismatch at dns.domain: Expected String at \"dns.domain\" but "
       "found a value of a different type."},
      {"[network]\nsubnet = 1979-05-27\n",
       "failed to decode configuration: typeMismatch at network.subnet: Expected CIDRv4 at "
       "\"network.subnet\" but found a value of a different type."},
      {"[build.cpus]\nmany = 1\n",
       "failed to decode configuration: typeMismatch at build.cpus: Expected Int at \"build.cpus\" but found "
       "a value of a different type."},
      {"build = 5\n",
       "failed to decode configuration: typeMismatch at build: Expected BuildConfig at \"build\" but found a "
       "value of a different type."},
  };
  for (const auto& [toml, message] : cases) {
    SCOPED_TRACE(toml);
    // The install file is not written in this test, so the one layer in play is the case just
    // stored.
    writeConfig(appFile, toml);
    try {
      ConfigurationLoader::load();
      ADD_FAILURE() << "loaded";
    } catch (const VantrelError& error) {
      EXPECT_EQ(error.code, VantrelError::Code::invalidArgument);
      EXPECT_EQ(error.message.substr(0, message.size()), message);
      // The underlying exception stays attached, so a caller can reach more than the flattened
      // text.
      EXPECT_NE(error.cause, nullptr);
    }
  }
}

// Plugin settings are layered per key like the system ones: workers is 3 from the app file, and
// mode is "fast" from the install file because the app file's [plugin.x] lacks it. The mode under
// [plugin.y] belongs to another plugin and is not picked up.
TEST_F(ConfigurationLoaderTest, PluginTable) {
  writeConfig(appFile, "[plugin.x]\nworkers = 3\n[plugin.y]\nmode = \"other\"\n[build]\ncpus = 9\n");
  writeConfig(installFile, "[plugin.x]\nworkers = 1\nmode = \"fast\"\n");
  auto plugin = ConfigurationLoader::loadForPlugin<WorkerPlugin>();
  EXPECT_EQ(plugin.workers, 3);
  EXPECT_EQ(plugin.mode, "fast");

  // A top-level mode key lies outside [plugin.x], so it does not reach the plugin and mode stays
  // empty.
  writeConfig(installFile, "mode = \"top\"\n");
  EXPECT_EQ(ConfigurationLoader::loadForPlugin<WorkerPlugin>().mode, std::nullopt);

  writeConfig(appFile, "[plugin.x]\nworkers = \"many\"\n");
  // The reported path is relative to the plugin's own table, "workers" rather than
  // "plugin.x.workers"; the id appears in the lead-in instead.
  expectLoadError([] { ConfigurationLoader::loadForPlugin<WorkerPlugin>(); },
                  "failed to decode plugin configuration for 'x': typeMismatch at workers: Expected Int at "
                  "\"workers\" but found a value of a different type.");
  expectLoadError([] { ConfigurationLoader::loadForPlugin<NamelessPlugin>(); },
                  "plugin id must not be empty");
  EXPECT_EQ(ConfigurationLoader::loadForPlugin<WorkerPlugin>({root / "none.toml"}).workers, 1);
}

TEST_F(ConfigurationLoaderTest, BasePathsFromTheEnvironment) {
  // These calls pass their own variable map, so the result does not depend on the process
  // environment. XDG_CONFIG_HOME is preferred to HOME, and a directory name is appended to
  // whichever is used.
  EXPECT_EQ(PathUtils::basePath(BaseConfigPath::home, {{"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/home/u"}}),
            fs::path("/cfg/container"));
  EXPECT_EQ(PathUtils::basePath(BaseConfigPath::home, {{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}}),
            fs::path("/home/u/.config/container"));
  // An explicit root is taken as given: nothing is appended and a relative path is not made
  // absolute.
  EXPECT_EQ(PathUtils::basePath(BaseConfigPath::appRoot, {{"CONTAINER_APP_ROOT", "relative/app"}}),
            fs::path("relative/app"));
  EXPECT_EQ(
      PathUtils::basePath(BaseConfigPath::appRoot, {{"CONTAINER_APP_ROOT", ""}, {"XDG_DATA_HOME", "/data"}}),
      fs::path("/data/com.veduv.container"));
  // With neither an explicit root nor XDG_DATA_HOME in the map, the app root falls back to
  // .local/share below HOME.
  EXPECT_EQ(PathUtils::basePath(BaseConfigPath::appRoot, {{"HOME", "/home/u"}}),
            fs::path("/home/u/.local/share/com.veduv.container"));
  EXPECT_EQ(PathUtils::basePath(BaseConfigPath::installRoot, {{"CONTAINER_INSTALL_ROOT", "/opt/c"}}),
            fs::path("/opt/c"));
  // Unset: the directory above the one holding this executable.
  EXPECT_EQ(PathUtils::basePath(BaseConfigPath::installRoot, {{"CONTAINER_INSTALL_ROOT", ""}}),
            ContainerVersion::CommandLine::executablePath().parent_path().parent_path());

  // The process environment is read at every call.
  env.set("XDG_CONFIG_HOME", (root / "user").string());
  EXPECT_EQ(ConfigurationLoader::configurationFile(BaseConfigPath::home),
            root / "user/container/config.toml");
  env.set("XDG_CONFIG_HOME", "");
  env.set("HOME", (root / "h").string());
  EXPECT_EQ(ConfigurationLoader::configurationFile(BaseConfigPath::home),
            root / "h/.config/container/config.toml");
}

// Follows the copy of the user's file through creation, replacement and removal. XDG_CONFIG_HOME
// is redirected first so that the real user's configuration is not the source.
TEST_F(ConfigurationLoaderTest, ReadOnlyCopyOfTheUsersFile) {
  env.set("XDG_CONFIG_HOME", (root / "user").string());
  auto userFile = root / "user/container/config.toml";

  writeConfig(userFile, "[build]\ncpus = 5\n");
  ConfigurationLoader::copyConfigurationToReadOnly();
  EXPECT_EQ(testsupport::readFile(appFile), "[build]\ncpus = 5\n");
  struct stat info {};
  // A fatal check, because the mode tested next has no meaning if stat failed.
  ASSERT_EQ(::stat(appFile.c_str(), &info), 0);
  // The mask drops the file type bits but keeps the permission and special bits, so the mode must
  // be exactly read-only for everyone.
  EXPECT_EQ(info.st_mode & 07777, 0444u);
  EXPECT_EQ(ConfigurationLoader::load().build().cpus(), 5);

  // The read-only copy is replaced, not written into.
  writeConfig(userFile, "[build]\ncpus = 6\n");
  ConfigurationLoader::copyConfigurationToReadOnly();
  EXPECT_EQ(testsupport::readFile(appFile), "[build]\ncpus = 6\n");

  // The user removed the file: the copy goes too, so that settings nobody
  // sees any more (a broken file among them) stop applying.
  writeConfig(userFile, "[build\n");
  // The copy does not parse its source: a broken file is copied without complaint, and the error
  // appears at the next load.
  ConfigurationLoader::copyConfigurationToReadOnly();
  EXPECT_THROW(ConfigurationLoader::load(), VantrelError);
  fs::remove(userFile);
  ConfigurationLoader::copyConfigurationToReadOnly();
  // symlink_status does not follow links, so even a dangling link left at this path would count as
  // existing and fail the check.
  EXPECT_FALSE(fs::exists(fs::symlink_status(appFile)));
  EXPECT_NO_THROW(ConfigurationLoader::load());
  // Nor is it an error when there is neither.
  EXPECT_NO_THROW(ConfigurationLoader::copyConfigurationToReadOnly());

  // Explicit source and destination root.
  writeConfig(root / "elsewhere.toml", "[dns]\ndomain = \"d\"\n");
  // The second argument is a root, not a file: the copy lands at config/config.toml below it.
  ConfigurationLoader::copyConfigurationToReadOnly(root / "elsewhere.toml", root / "other");
  EXPECT_EQ(testsupport::readFile(root / "other/config/config.toml"), "[dns]\ndomain = \"d\"\n");

  // Looks for leftovers in both destination directories. In the first one the copy itself has been
  // removed, so that directory may be empty.
  for (const auto& directory : {appFile.parent_path(), root / "other/config"})
    for (const auto& entry : fs::directory_iterator(directory))
      EXPECT_EQ(entry.path().filename(), "config.toml") << "left behind: " << entry.path();
}

TEST_F(ConfigurationLoaderTest, FailedMoveRemovesTheTemporaryFile) {
  writeConfig(root / "source.toml", "a = 1\n");
  // A non-empty directory where the file should go cannot be replaced.
  writeConfig(root / "dest/config/config.toml/inside", "x");
  try {
    ConfigurationLoader::copyConfigurationToReadOnly(root / "source.toml", root / "dest");
    ADD_FAILURE() << "copied";
  } catch (const VantrelError& error) {
    EXPECT_EQ(error.code, VantrelError::Code::internalError);
    // The temporary file's name has a suffix the test cannot predict, so the message is checked in
    // two pieces: the start up to ".config.toml.", found by rfind at position 0, and the part
    // naming the destination.
    EXPECT_EQ(error.message.rfind("failed to move '" + (root / "dest/config/.config.toml.").string(), 0), 0u)
        << error.message;
    EXPECT_NE(error.message.find("' to '" + (root / "dest/config/config.toml").string() + "': "),
              std::string::npos)
        << error.message;
  }
  // Only the blocking directory may remain, which shows that the temporary file was deleted after
  // the move failed.
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(root / "dest/config"))
    entries.push_back(entry.path().filename());
  EXPECT_EQ(entries, std::vector<fs::path>{"config.toml"});
}

}  // namespace
