// The platform end to end: the real `container` program registers the real
// API server through the launchd stand-in, the server starts its plugins
// (images and machines), and the system commands report on, change and stop it. Every test
// has its own runtime directory, data root and configuration home.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ContainerCommands/System/CarriedInitImage.h"
#include "ContainerPersistence/ContainerSystemConfig.h"
#include "ContainerPersistence/EntityStore.h"
#include "ContainerPlugin/LaunchPlist.h"
#include "ContainerResource/ContainerSnapshot.h"
#include "ContainerResource/Volume.h"
#include "ImageTesting.h"
#include "JSONCoding/JSONCoding.h"
#include "PlatformFixture.h"
#include "RegistryFixture.h"
#include "Services/ContainerAPIService/Client/ClientImage.h"
#include "Services/ContainerAPIService/Client/ClientKernel.h"
#include "Services/ContainerAPIService/Client/ContainerClient.h"
#include "Services/MachineAPIService/Client/MachineClient.h"
#include "TestSupport.h"
#include "Vantrel/Image/ImageStore/ImageStore.h"
#include "VantrelError/VantrelError.h"
#include "launchd/JobStore.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::CommandResult;
using testsupport::ScopedEnvironmentVariable;

namespace {

using testsupport::contains;
using testsupport::linesOf;

// The three labels share the prefix "com.veduv.container." that platformJobs() filters on, and
// they stand here in the order in which the tests expect both the job list and the lines of
// `system stop`.
const std::string apiServerLabel = "com.veduv.container.apiserver";
const std::string imagesLabel = "com.veduv.container.container-core-images";
const std::string machineLabel = "com.veduv.container.machine-apiserver";

// The runtime directory, data root and configuration home come from the fixture, and nothing is
// started for a test: each one calls start() or `system start` itself if it needs a server, and
// several depend on none running. The helpers here run the command from a chosen directory, read
// JSON output through python3 instead of the platform's own decoder, and list the loaded jobs.
class Platform : public testsupport::PlatformFixture {
 protected:
  // The command run in `directory`.
  CommandResult containerIn(const fs::path& directory, std::vector<std::string> arguments) {
    // With `sh -c`, the first word after the script becomes $0 and the rest become "$@", so the
    // directory needs no quoting inside the script. `&&` keeps the command from running in the
    // wrong directory if cd fails, and exec makes the exit status that of the command itself.
    arguments.insert(arguments.begin(),
                     {"sh", "-c", "cd \"$0\" && exec \"$@\"", directory.string(), CONTAINER_EXECUTABLE});
    return testsupport::runCommand(arguments);
  }

  // What python3 prints for the expression over the JSON document `value`.
  static std::string python(const std::string& document, const std::string& expression) {
    // The document goes in on standard input, while the expression is pasted into the source as
    // the arguments of print. Several values separated by commas therefore come out on one line
    // with a space between them, ended by a newline that expected strings must include.
    const auto result = testsupport::runCommand(
        {"python3", "-c", "import json, sys\nvalue = json.load(sys.stdin)\nprint(" + expression + ")"},
        document);
    // A fatal ASSERT can only be used in a function returning void, so a failing script is
    // recorded here and the caller goes on with whatever was printed.
    EXPECT_EQ(result.exitStatus, 0) << result.standardError << document;
    return result.standardOutput;
  }

  // Loaded job labels of the platform.
  std::vector<std::string> platformJobs() {
    std::vector<std::string> labels;
    // The final dot in the prefix matters: without it, labels that merely begin with the same
    // letters would count as well. The order is the one loadedLabels() gives, and callers compare
    // against it directly.
    for (const auto& label : launchd::JobStore::open().loadedLabels())
      if (label.starts_with("com.veduv.container.")) labels.push_back(label);
    return labels;
  }

  // How many images start installs: the init image the install carries.
  std::size_t initImages() const { return ContainerCommands::CarriedInitImage::read(installRoot_) ? 1 : 0; }

  testsupport::TemporaryDirectory scratch_;
  // Two steps up from the program: for /x/bin/container this is /x. The server is expected at
  // bin/container-apiserver below it.
  const fs::path installRoot_ = fs::path(CONTAINER_EXECUTABLE).parent_path().parent_path();
};

// Walks one installation through its whole life: unregistered, started, started again, stopped,
// and stopped once more. The steps build on each other, so a start or stop that fails ends the
// test through ASSERT, while wrong details are collected with EXPECT.
TEST_F(Platform, StartsReportsAndStops) {
  const auto before = container({"system", "status"});
  EXPECT_EQ(before.exitStatus, 1);
  EXPECT_EQ(before.standardOutput, "apiserver is not running and not registered with launchd\n");
  const auto beforeJSON = container({"system", "status", "--format", "json"});
  EXPECT_EQ(beforeJSON.exitStatus, 1);
  // Sorting the items makes the comparison independent of key order. It also pins the full set of
  // keys: without a server they are still present, as empty strings, and only the status has a
  // value.
  EXPECT_EQ(
      python(beforeJSON.standardOutput, "sorted(value.items())"),
      "[('apiServerAppName', ''), ('apiServerBuild', ''), ('apiServerCommit', ''), ('apiServerVersion', ''), "
      "('appRoot', ''), ('installRoot', ''), ('status', 'unregistered')]\n");

  const auto started = container({"system", "start", "--timeout", "5", "--disable-kernel-install"});
  ASSERT_EQ(started.exitStatus, 0) << started.standardError;
  // Progress goes to standard error, which leaves standard output empty for scripts.
  EXPECT_EQ(started.standardOutput, "");
  for (const char* line : {"Launching container-apiserver...", "Testing access to container-apiserver...",
                           "Verifying machine API server is running..."})
    EXPECT_TRUE(contains(started.standardError, line)) << started.standardError;
  const auto plist = appRoot_ / "apiserver" / "apiserver.plist";
  ASSERT_TRUE(fs::exists(plist));
  // Masking with perms::all leaves the nine permission bits and any set-id or sticky bits, so
  // exactly 0600 passes.
  EXPECT_EQ(fs::status(plist).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Matching across the line break proves that `start` directly follows the server's path in the
  // argument list, which two separate searches would not show.
  EXPECT_TRUE(contains(testsupport::readFile(plist),
                       "<string>" + (installRoot_ / "bin" / "container-apiserver").string() +
                           "</string>\n\t\t<string>start</string>"));
  // The server started its plugins.
  EXPECT_EQ(platformJobs(), (std::vector<std::string>{apiServerLabel, imagesLabel, machineLabel}));

  const auto status = container({"system", "status", "--format", "json"});
  ASSERT_EQ(status.exitStatus, 0) << status.standardError;
  // No log root was given to this start, so the key is absent from the JSON rather than empty; the
  // last printed value is therefore False.
  EXPECT_EQ(
      python(status.standardOutput,
             "value['status'], value['appRoot'], value['installRoot'], "
             "value['apiServerAppName'], value['apiServerBuild'], 'logRoot' in value"),
      "running " + appRoot_.string() + " " + installRoot_.string() + " container-apiserver release False\n");
  const auto table = linesOf(container({"system", "status"}).standardOutput);
  // The size is asserted before rows are indexed. Row 0 is left unchecked, and the properties
  // begin at row 1 with their values in column 20.
  ASSERT_EQ(table.size(), 9u);
  EXPECT_EQ(table[1], "status             running");
  EXPECT_EQ(table[2], "appRoot            " + appRoot_.string());

  // Plugins that answer from their stores (holding only the init image that
  // start installed), and a container that does not exist refused, never
  // pretended.
  const auto images = ContainerAPIClient::ClientImage::list();
  // Fatal, because images[0] below relies on it: the list holds one image when the install carries
  // an init image and is empty otherwise.
  ASSERT_EQ(images.size(), initImages());
  if (!images.empty()) {
    EXPECT_EQ(images[0].reference(), ContainerPersistence::VminitConfig::defaultImage());
  }
  EXPECT_TRUE(MachineAPIClient::MachineClient().list().empty());
  // A call that returns normally has to fail the test explicitly, since an absent exception would
  // otherwise go unnoticed. The text is checked through describeError on the exception in flight.
  try {
    ContainerAPIClient::ContainerClient().delete_("c1", false);
    ADD_FAILURE() << "deleting a container pretended to work";
  } catch (const VantrelError& error) {
    EXPECT_TRUE(contains(describeError(std::current_exception()), "container c1 not found"))
        << error.description();
  }

  // A second start keeps the running server.
  const pid_t server = apiServerPid();
  // An unchanged process id is the proof: had the second start replaced the server, the new
  // process would have another one.
  start();
  EXPECT_EQ(apiServerPid(), server);

  const auto stopped = container({"system", "stop"});
  ASSERT_EQ(stopped.exitStatus, 0) << stopped.standardError;
  const auto lines = linesOf(stopped.standardOutput);
  // The count equals the number of entries in `expected`, which keeps lines[i] in range in the
  // loop below.
  ASSERT_EQ(lines.size(), 6u) << stopped.standardOutput;
  // Each pair is a text the line must contain and the text it must end with. Lines without a field
  // of interest repeat the logger name, which the loop checks anyway. The order is part of the
  // test: containers are dealt with first, then the API server is stopped, and its plugins after
  // it.
  const std::pair<std::string, std::string> expected[] = {
      {"com.veduv.container.cli:", "[ContainerCommands] checking if APIServer is alive"},
      {"stopTimeoutSeconds=5", "[ContainerCommands] stopping containers"},
      {"com.veduv.container.cli:", "[ContainerCommands] waiting for containers to exit"},
      {"label=" + domain() + "/" + apiServerLabel, "[ContainerCommands] stopping service"},
      {"label=" + domain() + "/" + imagesLabel, "[ContainerCommands] stopping service"},
      {"label=" + domain() + "/" + machineLabel, "[ContainerCommands] stopping service"},
  };
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_TRUE(contains(lines[i], " info " + std::string("com.veduv.container.cli:"))) << lines[i];
    EXPECT_TRUE(contains(lines[i], expected[i].first) && lines[i].ends_with(expected[i].second)) << lines[i];
  }
  EXPECT_TRUE(platformJobs().empty());

  const auto after = container({"system", "status"});
  EXPECT_EQ(after.exitStatus, 1);
  EXPECT_EQ(after.standardOutput, "apiserver is not running and not registered with launchd\n");
  // With nothing running, stop only says so.
  const auto again = container({"system", "stop"});
  EXPECT_EQ(again.exitStatus, 0);
  EXPECT_EQ(linesOf(again.standardOutput).size(), 2u) << again.standardOutput;
}

// Checks what `system start` puts into the service definition by reading the plist back with
// Python's plistlib, and then that the server launched from it really uses those roots.
TEST_F(Platform, StartWritesTheServiceDefinitionItWasAskedFor) {
  const auto work = scratch_ / "work";
  const auto logRoot = scratch_ / "logs";
  fs::create_directories(work);
  fs::create_directories(logRoot);
  // These stand for variables that must reach the service: one with the CONTAINER_ prefix and a
  // proxy setting. HOME, PATH and XDG_RUNTIME_DIR are looked up further down and must not be
  // there.
  const ScopedEnvironmentVariable inherited("CONTAINER_FOO", "bar");
  const ScopedEnvironmentVariable proxy("https_proxy", "http://proxy.invalid:3128");
  // The option wins over the environment: `-a data` is given as well, so the definition must name
  // work/data and not /elsewhere.
  const ScopedEnvironmentVariable ignoredRoot("CONTAINER_APP_ROOT", "/elsewhere");
  // `data` is relative and the command runs in `work`, which is not the directory of the test
  // process. The definition must hold the absolute path work/data, resolved against the command's
  // own directory.
  const auto started = containerIn(work, {"system", "start", "--debug", "-a", "data", "--log-root",
                                          logRoot.string(), "--timeout", "5", "--disable-kernel-install"});
  ASSERT_EQ(started.exitStatus, 0) << started.standardError;

  const auto plist = work / "data" / "apiserver" / "apiserver.plist";
  // The first program argument, the server's path, is cut off with [1:]. The last value on the
  // first line lists the keys other than the six named ones, so the expected [] means that the
  // definition contains nothing else. env.get prints None for a variable that was not passed on.
  const auto read = testsupport::runCommand(
      {"python3", "-c",
       "import plistlib, sys\nvalue = plistlib.load(open(sys.argv[1], 'rb'))\nenv = "
       "value['EnvironmentVariables']\n"
       "print(value['ProgramArguments'][1:], value['RunAtLoad'], list(value['MachServices']), "
       "value['LimitLoadToSessionType'], sorted(k for k in value if k not in ('Label', 'ProgramArguments', "
       "'EnvironmentVariables', 'RunAtLoad', 'MachServices', 'LimitLoadToSessionType')))\n"
       "for key in ('CONTAINER_APP_ROOT', 'CONTAINER_INSTALL_ROOT', 'CONTAINER_LOG_ROOT', 'CONTAINER_FOO', "
       "'https_proxy', 'HOME', 'PATH', 'XDG_RUNTIME_DIR'):\n    print(key, env.get(key))",
       plist.string()});
  ASSERT_EQ(read.exitStatus, 0) << read.standardError;
  EXPECT_EQ(
      read.standardOutput,
      "['start', '--debug'] True ['com.veduv.container.apiserver'] ['Aqua', 'Background', 'System'] []\n"
      "CONTAINER_APP_ROOT " +
          (work / "data").string() + "\nCONTAINER_INSTALL_ROOT " + installRoot_.string() +
          "\nCONTAINER_LOG_ROOT " + logRoot.string() +
          "\nCONTAINER_FOO bar\nhttps_proxy http://proxy.invalid:3128\nHOME None\nPATH None\n"
          "XDG_RUNTIME_DIR None\n");

  // The server logs to its file under the log root and reports that root.
  const auto status = container({"system", "status", "--format", "json"});
  ASSERT_EQ(status.exitStatus, 0) << status.standardError;
  EXPECT_EQ(python(status.standardOutput, "value['logRoot'], value['appRoot']"),
            logRoot.string() + " " + (work / "data").string() + "\n");
  EXPECT_TRUE(
      contains(testsupport::readFile(logRoot / "container-apiserver.log"), "starting container-apiserver"));
}

// Covers the state between running and unregistered: launchd knows the label, but nobody answers
// requests. Status must tell this apart from both, and stop must still remove the job.
TEST_F(Platform, AServerThatIsRegisteredButDoesNotAnswerIsNotRunningAndIsStopped) {
  // The label of the API server on a program that serves nothing.
  const auto plist = scratch_ / "apiserver.plist";
  // With runAtLoad the sleep process starts as soon as the job is bootstrapped, which gives the
  // test a process id to watch later on.
  ContainerPlugin::LaunchPlist::Options options;
  options.runAtLoad = true;
  testsupport::writeFile(
      plist, ContainerPlugin::LaunchPlist(apiServerLabel, {"/bin/sleep", "600"}, options).encode());
  // Registered with launchctl directly, because `system start` would install the real server under
  // this label.
  ASSERT_EQ(testsupport::runCommand({LAUNCHCTL_PATH, "bootstrap", domain(), plist.string()}).exitStatus, 0);
  const auto table = container({"system", "status"});
  EXPECT_EQ(table.exitStatus, 1);
  EXPECT_EQ(table.standardOutput, "apiserver is not running\n");
  const auto json = container({"system", "status", "--format", "json"});
  EXPECT_EQ(json.exitStatus, 1);
  // The two spaces are deliberate: print puts one space on each side of the empty appRoot, so 'not
  // running', '' and False give "not running  False".
  EXPECT_EQ(python(json.standardOutput, "value['status'], value['appRoot'], 'logRoot' in value"),
            "not running  False\n");
  // Another prefix names another label, which is not registered.
  EXPECT_EQ(container({"system", "status", "--prefix", "org.example."}).standardOutput,
            "apiserver is not running and not registered with launchd\n");

  // Stop takes it down all the same, or the next start would wait on it.
  const pid_t server = apiServerPid();
  // Without this guard a process id of 0 would make the kill at the end probe the test's own
  // process group, which exists, and the result would say nothing about the server.
  ASSERT_GT(server, 0);
  const auto stopped = container({"system", "stop"});
  EXPECT_EQ(stopped.exitStatus, 0) << stopped.standardError;
  EXPECT_TRUE(contains(stopped.standardOutput,
                       "[ContainerCommands] APIServer health check failed, stopping it without stopping "
                       "containers"))
      << stopped.standardOutput;
  EXPECT_TRUE(platformJobs().empty());
  // Signal 0 delivers nothing and only asks whether the process exists. A nonzero result means it
  // is gone, not merely unregistered.
  EXPECT_NE(::kill(server, 0), 0);
}

// launchctl failures reach the user; only a job that is loaded already is
// no failure of a start.
TEST_F(Platform, LaunchctlFailuresAreReported) {
  // Stands in front of the real launchctl and fails on request with status 5. FAIL_BOOTSTRAP
  // refuses every bootstrap, FAIL_BOOTOUT refuses the one target it names, and everything else is
  // handed to the real tool by exec.
  const auto wrapper = scratch_ / "launchctl";
  testsupport::writeFile(wrapper,
                         "#!/bin/sh\n"
                         "if [ \"$1\" = bootstrap ] && [ -n \"$FAIL_BOOTSTRAP\" ]; then echo 'bootstrap "
                         "refused' >&2; exit 5; fi\n"
                         "if [ \"$1\" = bootout ] && [ \"$2\" = \"$FAIL_BOOTOUT\" ]; then echo 'bootout "
                         "refused' >&2; exit 5; fi\n"
                         "exec \"$REAL_LAUNCHCTL\" \"$@\"\n");
  // The script is run as a program by its path, so it needs the execute bit.
  fs::permissions(wrapper, fs::perms::owner_all);
  // Declared outside the block below, since the wrapper needs the real path in both halves of the
  // test.
  const ScopedEnvironmentVariable real("REAL_LAUNCHCTL", LAUNCHCTL_PATH);
  {
    // The block limits both overrides to this one refused start. The start() after it has to
    // bootstrap for real.
    const ScopedEnvironmentVariable launcher("NARVO_LAUNCHCTL", wrapper.string());
    const ScopedEnvironmentVariable refuse("FAIL_BOOTSTRAP", "1");
    const auto refused = container({"system", "start", "--timeout", "5", "--disable-kernel-install"});
    EXPECT_NE(refused.exitStatus, 0);
    // Status 5 and the text after "message:" are what the wrapper returned and wrote to standard
    // error, so both have travelled through the command to the user.
    EXPECT_TRUE(contains(refused.standardError,
                         "command `launchctl bootstrap` failed with status 5, message: bootstrap refused"))
        << refused.standardError;
    EXPECT_TRUE(platformJobs().empty());
  }

  start();
  const auto extra = scratch_ / "extra.plist";
  ContainerPlugin::LaunchPlist::Options options;
  options.runAtLoad = true;
  // The extra job has the platform's prefix, so stop includes it although it is neither the server
  // nor a plugin. That gives the test one job whose removal can fail while the real ones go.
  testsupport::writeFile(
      extra,
      ContainerPlugin::LaunchPlist("com.veduv.container.extra", {"/bin/sleep", "600"}, options).encode());
  ASSERT_EQ(testsupport::runCommand({LAUNCHCTL_PATH, "bootstrap", domain(), extra.string()}).exitStatus, 0);
  const ScopedEnvironmentVariable launcher("NARVO_LAUNCHCTL", wrapper.string());
  // bootout receives its target as domain/label in $2, and the wrapper compares the whole string,
  // so no other job is refused.
  const ScopedEnvironmentVariable refuse("FAIL_BOOTOUT", domain() + "/com.veduv.container.extra");
  const auto stopped = container({"system", "stop"});
  EXPECT_NE(stopped.exitStatus, 0);
  EXPECT_TRUE(
      contains(stopped.standardError, "failed to stop services: " + domain() + "/com.veduv.container.extra"))
      << stopped.standardError;
  // One failure shows up in three places: a warning with the cause in the log on standard output,
  // a summary naming the target on standard error, and the exit status.
  EXPECT_TRUE(contains(stopped.standardOutput,
                       " warning com.veduv.container.cli: error=internalError: \"command `launchctl "
                       "bootout` failed with status 5, message: bootout refused\" label=" +
                           domain() +
                           "/com.veduv.container.extra [ContainerCommands] failed to "
                           "stop service"))
      << stopped.standardOutput;
  // The one refusal stopped nothing else.
  EXPECT_EQ(platformJobs(), std::vector<std::string>{"com.veduv.container.extra"});
}

// The check needs no server, and none is started. The second prefix lacks nothing but the final
// dot, which shows that an almost correct value is refused as well.
TEST_F(Platform, StopRefusesPrefixesThatNameNoFamilyOfServices) {
  for (const std::string prefix : {"", "com.veduv.container", "com"}) {
    const auto refused = container({"system", "stop", "--prefix", prefix});
    EXPECT_NE(refused.exitStatus, 0) << prefix;
    EXPECT_TRUE(contains(refused.standardError,
                         "invalid launchd prefix '" + prefix + "': it must not be empty and must end in '.'"))
        << refused.standardError;
  }
}

TEST_F(Platform, VersionLogsPropertiesAndDiskUsage) {
  // The user's own configuration, which start copies to the data root.
  fs::create_directories(config_ / "container");
  // Must be written before start(), which takes the copy. The unusual domain is looked for in the
  // JSON properties at the end, where it proves that the user's file took effect; the kernel path
  // beside it is not set here and shows a default.
  testsupport::writeFile(config_ / "container" / "config.toml",
                         "[registry]\ndomain = \"registry.example\"\n");
  start();
  const auto version = container({"system", "version"});
  ASSERT_EQ(version.exitStatus, 0) << version.standardError;
  const auto rows = linesOf(version.standardOutput);
  ASSERT_EQ(rows.size(), 3u) << version.standardOutput;
  // Only the beginnings of the rows are compared, because versions, builds and commits change from
  // build to build.
  EXPECT_TRUE(rows[0].starts_with("COMPONENT            VERSION  BUILD    COMMIT")) << rows[0];
  EXPECT_TRUE(rows[1].starts_with("container            ")) << rows[1];
  EXPECT_TRUE(rows[2].starts_with("container-apiserver  ")) << rows[2];
  const auto versionJSON = container({"system", "version", "--format", "json"});
  ASSERT_EQ(versionJSON.exitStatus, 0) << versionJSON.standardError;

  // The server's start is in the system log.
  const auto logs = container({"system", "logs", "--last", "1m"});
  ASSERT_EQ(logs.exitStatus, 0) << logs.standardError;
  // The one-minute window is wide enough to include the start made a moment ago.
  EXPECT_TRUE(contains(logs.standardOutput, "[com.veduv.container:APIServer] starting container-apiserver"))
      << logs.standardOutput;

  const auto properties = container({"system", "property", "list", "--format", "json"});
  ASSERT_EQ(properties.exitStatus, 0) << properties.standardError;
  // The properties come as JSON on a single line, unlike the `system df` JSON below, which has to
  // span several.
  EXPECT_EQ(linesOf(properties.standardOutput).size(), 1u);
  const auto toml = container({"system", "property", "list"});
  ASSERT_EQ(toml.exitStatus, 0) << toml.standardError;

  // Nothing in use: the init image, when there is one, can all be reclaimed.
  const auto df = container({"system", "df"});
  ASSERT_EQ(df.exitStatus, 0) << df.standardError;
  const auto dfRows = linesOf(df.standardOutput);
  ASSERT_EQ(dfRows.size(), 4u) << df.standardOutput;
  // Splitting at white space makes the checks independent of column widths. It also separates a
  // size from its unit and "Local Volumes" into two words, so that row has nine words where the
  // Containers row has eight.
  const auto words = [](const std::string& row) {
    std::vector<std::string> split;
    std::istringstream stream(row);
    for (std::string word; stream >> word;) split.push_back(word);
    return split;
  };
  EXPECT_EQ(words(dfRows[0]), (std::vector<std::string>{"TYPE", "TOTAL", "ACTIVE", "SIZE", "RECLAIMABLE"}));
  const auto imagesRow = words(dfRows[1]);
  // The eight words are the type, total, active, the size and its unit, the reclaimable size and
  // its unit, and the percentage.
  ASSERT_EQ(imagesRow.size(), 8u) << dfRows[1];
  EXPECT_EQ(imagesRow[1], std::to_string(initImages()));
  EXPECT_EQ(imagesRow[2], "0");
  // Number and unit are joined before comparing, so the whole size must be reclaimable, for
  // instance "0B" against "0B" without an init image.
  EXPECT_EQ(imagesRow[3] + imagesRow[4], imagesRow[5] + imagesRow[6]);
  // With no images, zero of zero bytes is shown as 0%, not as 100%.
  EXPECT_EQ(imagesRow[7], initImages() ? "(100%)" : "(0%)");
  EXPECT_EQ(words(dfRows[2]), (std::vector<std::string>{"Containers", "0", "0", "0", "B", "0", "B", "(0%)"}));
  EXPECT_EQ(words(dfRows[3]),
            (std::vector<std::string>{"Local", "Volumes", "0", "0", "0", "B", "0", "B", "(0%)"}));
  const auto dfJSON = container({"system", "df", "--format", "json"});
  EXPECT_GT(linesOf(dfJSON.standardOutput).size(), 3u);

  // Every structured output read by python3 (in one run: it starts slowly).
  const auto read = testsupport::runCommand(
      {"python3", "-c",
       "import json, sys, tomllib\n"
       "version, properties, toml, df = sys.argv[1:]\n"
       "version, properties, df = json.loads(version), json.loads(properties), json.loads(df)\n"
       "print([sorted(entry) for entry in version], [entry['appName'] for entry in version])\n"
       "print(list(properties), properties['kernel']['binaryPath'], properties['registry']['domain'])\n"
       "print(sorted(tomllib.loads(toml)))\n"
       "print(list(df), list(df['images']))",
       versionJSON.standardOutput, properties.standardOutput, toml.standardOutput, dfJSON.standardOutput});
  ASSERT_EQ(read.exitStatus, 0) << read.standardError;
  // The eight section names come from unsorted list(properties), so the JSON itself must list them
  // in this order. For the TOML they are sorted first, so there only the set of sections counts.
  EXPECT_EQ(read.standardOutput,
            "[['appName', 'buildType', 'commit', 'version'], ['appName', 'buildType', 'commit', 'version']] "
            "['container', 'container-apiserver']\n"
            "['build', 'container', 'dns', 'kernel', 'machine', 'network', 'registry', 'vminit'] "
            "opt/kata/share/kata-containers/vmlinux-6.18.35-197-debug registry.example\n"
            "['build', 'container', 'dns', 'kernel', 'machine', 'network', 'registry', 'vminit']\n"
            "['containers', 'images', 'volumes'] ['active', 'reclaimable', 'sizeInBytes', 'total']\n");
}

// State on disk must outlive the process. The test installs a kernel through the server, writes
// further records behind its back, kills it, and expects the server that replaces it to know all
// of them.
TEST_F(Platform, KernelsAndStoresSurviveAKilledServer) {
  NARVO_REQUIRE_PROGRAM("tar");
  start();
  // A small kernel archive in the working directory of the command.
  testsupport::writeFile(scratch_ / "vmlinux", "a kernel from a tar archive");
  // The -C option stores the file under the bare name vmlinux, which is the name `--binary` looks
  // for inside the archive.
  ASSERT_EQ(testsupport::runCommand(
                {"tar", "-cf", (scratch_ / "k.tar").string(), "-C", scratch_.path().string(), "vmlinux"})
                .exitStatus,
            0);
  // The archive is an existing file, found relative to the command's directory, so no digest is
  // required for it.
  const auto set =
      containerIn(scratch_.path(), {"system", "kernel", "set", "--tar", "./k.tar", "--binary", "vmlinux"});
  ASSERT_EQ(set.exitStatus, 0) << set.standardError;
  EXPECT_EQ(set.standardOutput, "");
  const auto platform = Vantrel::SystemPlatform::current();
  const auto kernel = ContainerAPIClient::ClientKernel::getDefaultKernel(platform);
  // The server keeps a copy of its own below the data root, so the default kernel does not depend
  // on the archive.
  EXPECT_TRUE(kernel.path.string().starts_with((appRoot_ / "kernels").string())) << kernel.path;
  EXPECT_EQ(testsupport::readFile(kernel.path), "a kernel from a tar archive");
  const auto digestOnly =
      containerIn(scratch_.path(), {"system", "kernel", "set", "--binary", "vmlinux", "--digest", "x"});
  EXPECT_NE(digestOnly.exitStatus, 0);
  EXPECT_TRUE(contains(digestOnly.standardError, "'--digest' can only be used with '--tar'"))
      << digestOnly.standardError;

  // Records the server has not seen yet: an image, a container made from it
  // and a volume it mounts.
  Vantrel::ImageStore images(appRoot_);
  // The layer of 5000 bytes gives the image a real size, which the usage figures after the restart
  // rely on.
  imagetest::recordImage(images, "app:1", [](imagetest::ImageBuilder& builder) {
    return builder.manifest(builder.config(imagetest::linuxAmd64), {builder.layer(std::string(5000, 'l'))});
  });
  auto snapshot = JSONCoding::decode<ContainerResource::ContainerSnapshot>(
      testsupport::readFile(testsupport::fixturesDir() / "ContainerResource" / "container-snapshot.json"));
  // The descriptor is read back from the store, so the container refers to exactly the image
  // recorded above. This reference makes the image count as active.
  snapshot.configuration.image =
      ContainerResource::ImageDescription("app:1", images.get("app:1").descriptor());
  // A stopped container is counted in the total but not as active, hence ('containers', 1, 0)
  // below.
  snapshot.status = ContainerResource::RuntimeStatus::stopped;
  // The name "data" ties the mount to the volume record created below. The volume counts as active
  // through it, even though the container is stopped.
  snapshot.configuration.mounts.push_back(
      ContainerResource::Filesystem::volume("data", "ext4", "/v", "/data", {}));
  ContainerLog::Logger quiet("platform-test");
  ContainerPersistence::FilesystemEntityStore<ContainerResource::ContainerSnapshot>(appRoot_ / "containers",
                                                                                    "c", quiet)
      .create(snapshot);
  ContainerPersistence::FilesystemEntityStore<ContainerResource::VolumeConfiguration>(appRoot_ / "volumes",
                                                                                      "v", quiet)
      .create(
          ContainerResource::VolumeConfiguration("data", "local", "ext4", "/v", {}, {}, {}, std::nullopt));

  // Killed, the server is started again by the next request and finds it all.
  const pid_t first = apiServerPid();
  // Essential before the kill: a process id of 0 would send SIGKILL to the test's own process
  // group, and -1 to every process the user may signal.
  ASSERT_GT(first, 0);
  // SIGKILL cannot be handled, so the server gets no chance to save anything. Whatever is found
  // afterwards was already on disk.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // The end of the process is noticed with a delay, so the test polls every 20 ms for up to 20
  // seconds. Sending the request earlier could still meet the old process id.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (apiServerPid() == first && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_NE(apiServerPid(), first) << "the supervisor never saw the server end";

  const auto df = container({"system", "df", "--format", "json"});
  ASSERT_EQ(df.exitStatus, 0) << df.standardError;
  // With an init image there are 1 + 1 = 2 images, of which only app:1 is in use, so something is
  // reclaimable. Without one, app:1 is the only image and is in use, so nothing is, and the last
  // value becomes False.
  EXPECT_EQ(python(df.standardOutput,
                   "[(kind, value[kind]['total'], value[kind]['active']) for kind in sorted(value)], "
                   "value['images']['sizeInBytes'] > 0, value['images']['reclaimable'] > 0"),
            "[('containers', 1, 0), ('images', " + std::to_string(1 + initImages()) +
                ", 1), ('volumes', 1, 1)] True " + (initImages() ? "True" : "False") + "\n");
  EXPECT_GT(apiServerPid(), 0);
  EXPECT_NE(apiServerPid(), first);
  // The same path as before the kill shows that the choice of default kernel was kept too, and
  // that the refused `--digest` call did not change it.
  EXPECT_EQ(ContainerAPIClient::ClientKernel::getDefaultKernel(platform).path, kernel.path);
  const auto listed =
      ContainerAPIClient::ContainerClient().list(ContainerResource::ContainerListFilters::all);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id(), snapshot.id());
  EXPECT_EQ(container({"system", "status"}).exitStatus, 0);
}

// A kernel fetched over HTTP must match the given digest. The refusals come first, while no kernel
// has been installed, so that each can be seen to leave the default untouched; the same archive is
// then accepted with its proper digest.
TEST_F(Platform, KernelsFromRemoteArchivesAreCheckedBeforeTheyAreInstalled) {
  NARVO_REQUIRE_PROGRAM("tar");
  NARVO_REQUIRE_PROGRAM("sha256sum");
  start();
  const auto served = scratch_ / "served";
  fs::create_directories(served);
  testsupport::writeFile(scratch_ / "vmlinux", "a kernel from a remote archive");
  ASSERT_EQ(testsupport::runCommand(
                {"tar", "-cf", (served / "k.tar").string(), "-C", scratch_.path().string(), "vmlinux"})
                .exitStatus,
            0);
  // sha256sum prints 64 hexadecimal digits and then the file name, so the first 64 characters are
  // the digest.
  const auto sum = testsupport::runExpectingSuccess({"sha256sum", (served / "k.tar").string()});
  const std::string digest = "sha256:" + sum.substr(0, 64);
  const int port = testsupport::freeLocalPort();
  testsupport::BackgroundProcess http({"python3", "-m", "http.server", std::to_string(port), "--bind",
                                       "127.0.0.1", "--directory", served.string()},
                                      scratch_ / "http.log");
  // Waiting here matters for the cases below: a connection refused by a server still starting up
  // would also fail the command, but with another message than the one under test.
  ASSERT_TRUE(testsupport::waitForLocalPort(port, http, testsupport::peerStartLimit)) << http.log();
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
  const auto platform = Vantrel::SystemPlatform::current();
  const auto set = [&](const std::string& url, const std::string& expected) {
    return container({"system", "kernel", "set", "--tar", url, "--binary", "vmlinux", "--digest", expected});
  };

  struct Refusal {
    std::string url;
    std::string digest;
    std::string message;
  };
  // The first archive exists but is given a digest that is not its own, and the message must name
  // the actual one. The second has a valid digest but no file behind its URL, so the server's 404
  // must reach the user.
  const Refusal refusals[] = {
      {base + "k.tar", "sha256:" + std::string(64, '0'), "has digest " + digest},
      {base + "absent.tar", digest, "404"},
  };
  for (const auto& [url, expected, message] : refusals) {
    const auto refused = set(url, expected);
    EXPECT_NE(refused.exitStatus, 0) << url;
    EXPECT_TRUE(contains(refused.standardError, message)) << refused.standardError;
    // The default is still the host's running kernel.
    EXPECT_EQ(ContainerAPIClient::ClientKernel::getDefaultKernel(platform).path.parent_path(),
              appRoot_ / "host-kernel");
  }

  const auto installed = set(base + "k.tar", digest);
  ASSERT_EQ(installed.exitStatus, 0) << installed.standardError;
  EXPECT_EQ(installed.standardOutput, "");
  const auto kernel = ContainerAPIClient::ClientKernel::getDefaultKernel(platform);
  EXPECT_EQ(testsupport::readFile(kernel.path), "a kernel from a remote archive");
  // Nothing of the downloads is left beside the kernel and its record.
  EXPECT_EQ(testsupport::namesIn(kernel.path.parent_path()),
            (std::vector<std::string>{"entity.json", kernel.path.filename().string()}));
}

TEST_F(Platform, StartNeedsTheServerBesideTheProgram) {
  const auto bin = scratch_ / "bin";
  fs::create_directories(bin);
  // Only the command is copied, so its directory holds no container-apiserver. The copy is then
  // run by its own path, as the container() helper would not use it.
  fs::copy_file(CONTAINER_EXECUTABLE, bin / "container");
  const auto result =
      testsupport::runCommand({(bin / "container").string(), "system", "start", "--disable-kernel-install"});
  EXPECT_NE(result.exitStatus, 0);
  // The path is compared in canonical form, with symbolic links resolved, since the temporary
  // directory may itself be reached through one.
  EXPECT_TRUE(contains(result.standardError,
                       (fs::canonical(bin) / "container-apiserver").string() + ": No such file or directory"))
      << result.standardError;
  EXPECT_FALSE(fs::exists(appRoot_ / "apiserver" / "apiserver.plist"));
  EXPECT_TRUE(platformJobs().empty());
}

// No server is started, so each message must come from the command's own checks. Where a case
// breaks two rules, the expected message also fixes which check goes first: the first one has both
// a stray `--digest` and an unknown architecture, and the digest is reported.
TEST_F(Platform, KernelSetChecksItsOptionsBeforeAskingTheServer) {
  struct Case {
    std::vector<std::string> options;
    std::string message;
  } cases[] = {
      {{"--binary", "vmlinux", "--digest", "sha256:00", "--arch", "sparc"},
       "'--digest' can only be used with '--tar'"},
      {{}, "missing argument '--binary'"},
      {{"--tar", "k.tar"}, "missing argument '--binary'"},
      {{"--binary", "vmlinux", "--arch", "aarch64"}, "unsupported architecture aarch64"},
      {{"--binary", "vmlinux", "--arch", "ARM64"}, "unsupported architecture ARM64"},
      // A relative path that names no file is taken for a URL without a protocol.
      {{"--tar", "missing.tar", "--binary", "vmlinux"},
       "'--digest' is required when '--tar' is a remote URL"},
      {{"--tar", "missing.tar", "--binary", "vmlinux", "--digest", "sha256:00"},
       "invalid remote URL 'missing.tar' for argument '--tar'. Missing protocol?"},
      {{"--tar", "no such.tar", "--binary", "vmlinux"},
       "invalid remote URL 'no such.tar' for argument '--tar'. Missing protocol?"},
      {{"--tar", "HTTPS://kernels.invalid/k.tar", "--binary", "vmlinux"},
       "'--digest' is required when '--tar' is a remote URL"},
  };
  for (const auto& [options, message] : cases) {
    std::vector<std::string> arguments{"system", "kernel", "set"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    // The scratch directory is empty in this test, so relative names such as k.tar and missing.tar
    // match no file there.
    const auto refused = containerIn(scratch_.path(), arguments);
    EXPECT_NE(refused.exitStatus, 0) << message;
    EXPECT_TRUE(contains(refused.standardError, message)) << refused.standardError;
    // Nothing reached a server: none runs, and none was asked to.
    EXPECT_FALSE(contains(refused.standardError, "XPC connection error")) << refused.standardError;
  }
}

// Runs the real command as a child, waits until it streams, interrupts it and checks that it ends
// cleanly together with the log tool. The span "not a span" is no obstacle here: together with
// `--follow` it is not refused.
TEST_F(Platform, LogsFollowsUntilInterrupted) {
  const auto output = scratch_ / "logs.out";
  // The file has to exist before the fork, because the child opens it without O_CREAT and the
  // polling below reads it straight away.
  testsupport::writeFile(output, "");
  // The command and the log tool it starts in a process group of their own.
  const pid_t child = ::fork();
  // Both sides call setpgid, since either may run first after the fork. This way the group exists
  // before the child executes the command and before the parent signals the group.
  if (child == 0) {
    ::setpgid(0, 0);
    const int fd = ::open(output.c_str(), O_WRONLY | O_TRUNC);
    ::dup2(fd, 1);
    ::execl(CONTAINER_EXECUTABLE, "container", "system", "logs", "--follow", "--last", "not a span", nullptr);
    // Reached only when execl fails. _Exit leaves without running the exit handlers copied from
    // the test process, and without returning into the test framework a second time.
    std::_Exit(127);
  }
  ::setpgid(child, child);
  // A failed ASSERT returns from the test at once, so the destructor does the cleaning up on every
  // way out. The negative id addresses the whole group, including a log tool that has outlived the
  // command.
  struct Group {
    pid_t id;
    ~Group() { ::kill(-id, SIGKILL); }
  } group{child};
  // One deadline covers both loops, so waiting for the stream and waiting for the group to empty
  // take 20 seconds together at most.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!contains(testsupport::readFile(output), "Timestamp") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(contains(testsupport::readFile(output), "Timestamp")) << "the log tool never streamed";
  // The positive id sends the signal to the command alone, unlike Ctrl-C in a terminal, which
  // reaches the whole foreground group. Ending the log tool is thus left to the command.
  ASSERT_EQ(::kill(child, SIGINT), 0);
  int status = 0;
  // Collecting the child is needed for the next loop as well: until then its process entry stays
  // in the group, and kill(-child, 0) would keep succeeding.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // An interrupt is the normal way to end following, so the command must exit by itself with 0 and
  // not die from the signal.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The tool was asked to end too: the group empties.
  while (::kill(-child, 0) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_NE(::kill(-child, 0), 0) << "the log tool outlived the command";
}

// Covers zero, a negative number, a lone suffix, unknown and upper-case suffixes, a fraction, a
// leading space and the empty string. The last value has 20 digits and exceeds the largest 64-bit
// number, 18446744073709551615, so it must be refused rather than wrap around.
TEST_F(Platform, LogsRefusesSpansThatAreNoPositiveCount) {
  for (const std::string last :
       {"0", "-5", "0m", "m", "5s", "5M", "1.5h", " 5", "", "99999999999999999999"}) {
    const auto refused = container({"system", "logs", "--last", last});
    EXPECT_NE(refused.exitStatus, 0) << last;
    EXPECT_TRUE(
        contains(refused.standardError,
                 "invalid --last value '" + last +
                     "': expected a positive integer (seconds) or a value with suffix m, h, or d (e.g. 30, "
                     "5m, 1h, 2d)"))
        << last << ": " << refused.standardError;
  }
  // A plain number means seconds and may carry a plus sign. No server has been started, so these
  // also show that reading the logs works without one.
  for (const std::string last : {"30", "+30", "5m", "1h", "2d"})
    EXPECT_EQ(container({"system", "logs", "--last", last}).exitStatus, 0) << last;
}

}  // namespace
