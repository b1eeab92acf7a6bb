// The facade's container operations against the real platform: run, list,
// start, stop (with the expected-stop mark), restart, kill, delete, prune,
// statistics, logs, stop reasons, exec and the file and volume browsers.
// Containers join no network.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "BusyboxImage.h"
#include "FacadePlatform.h"
#include "PrivateSessionBus.h"
#include "Services/ContainerAPIService/Client/ContainerClient.h"
#include "Tarnwick/Backend/CLIError.h"
#include "Tarnwick/Backend/ContainerService.h"
#include "Tarnwick/Backend/ExpectedStops.h"
#include "Tarnwick/Backend/LogStreamer.h"
#include "Tarnwick/Backend/StopNotifier.h"
#include "Tarnwick/Backend/UserDefaults.h"
#include "Tarnwick/Backend/VolumeBrowser.h"
#include "Tarnwick/FileSystem/ContainerExec.h"
#include "Tarnwick/FileSystem/ContainerFiles.h"
#include "VantrelError/VantrelError.h"

namespace {

using namespace std::chrono_literals;
using ContainerResource::RuntimeStatus;

// Until the API server creates containers, the tests that need one wait.
#define RUN_OR_SKIP(...)                                                    \
  do {                                                                      \
    if (auto missing = runContainer(__VA_ARGS__)) GTEST_SKIP() << *missing; \
  } while (0)

// Calls the facade, ContainerService and its helpers, inside the test process, and checks the
// results against the container client, which also sees what the facade hides. SetUp pushes the
// image, starts the platform and pulls the image, in that order, and TearDown deletes every
// container before the base class cleans up. A test creates its first container through
// RUN_OR_SKIP, which skips the test if the API server cannot create containers; later ones must
// succeed. Stops, logs and timeouts happen over time, so those tests poll with a limit or wait on
// the streamer instead of expecting an instant result.
class ContainerOperations : public facadetest::FacadePlatform {
 protected:
  void SetUp() override {
    FacadePlatform::SetUp();
    // After a skip in the base class there may be no platform to push to or start.
    if (IsSkipped()) return;
    push("narvo/busybox:v1");
    start();
    image_ = reference("narvo/busybox:v1");
    ContainerService::pullImage(image_, {});
  }

  void TearDown() override {
    // Comes before the base class's TearDown, while the platform can still be asked to delete
    // containers.
    if (!IsSkipped()) testsupport::deleteEveryContainer();
    FacadePlatform::TearDown();
  }

  // Runs a container of the test image; the reason to skip when the API
  // server cannot create containers yet, else none.
  std::optional<std::string> runContainer(const std::string& name, const std::vector<std::string>& command,
                                          const std::vector<std::string>& resources = {},
                                          const std::vector<std::string>& management = {},
                                          const std::optional<std::string>& image = std::nullopt) {
    std::vector<std::string> options{"--network", "none"};
    options.insert(options.end(), management.begin(), management.end());
    try {
      ContainerService::runContainer(image.value_or(image_), name, {}, options, resources, command, false,
                                     false);
    } catch (const CLIError& error) {
      // Just this one message becomes a reason to skip. Any other CLIError is thrown again and
      // fails the test, so that real faults are not hidden as skips.
      if (error.message.find("is not supported by this API server yet") != std::string::npos)
        return "the API server does not run containers yet: " + error.message;
      throw;
    }
    return std::nullopt;
  }

  static RuntimeStatus statusOf(const std::string& id) {
    return ContainerAPIClient::ContainerClient().get(id).status;
  }

  // Looks every 100 ms and gives false, not an exception, once the limit has passed. A status that
  // comes and goes between two looks is missed, so wait for one that lasts, such as stopped.
  static bool waitForStatus(const std::string& id, RuntimeStatus status, std::chrono::seconds limit = 120s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (statusOf(id) == status) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Sorted, so that tests can compare with a fixed list whatever order the facade gives. Helpers
  // of the volume browser are left out of this list; use the container client to see them.
  static std::vector<std::string> listedIds() {
    std::vector<std::string> ids;
    for (const auto& record : ContainerService::listContainers()) ids.push_back(record.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  std::string image_;
};

TEST_F(ContainerOperations, RunListStopRestartKillDeleteAndPrune) {
  RUN_OR_SKIP("first", {"sleep", "600"});
  // Once the first container was created, a reason to skip is no longer acceptable, so it counts
  // as a failure here.
  ASSERT_FALSE(runContainer("second", {"sleep", "600"}));
  ASSERT_FALSE(runContainer("third", {"sleep", "600"}));
  EXPECT_EQ(listedIds(), (std::vector<std::string>{"first", "second", "third"}));
  const auto records = ContainerService::listContainers();
  // front() may be any of the three, which is fine because they all run the same command.
  EXPECT_EQ(records.front().state(), Tarnwick::ContainerState::running);
  EXPECT_EQ(records.front().command(), "sleep 600");

  ContainerService::stop("first", 1, std::nullopt);
  EXPECT_EQ(statusOf("first"), RuntimeStatus::stopped);
  // consume takes the mark that stop left. Such a mark is what tells a stop someone asked for from
  // an unexpected one.
  EXPECT_TRUE(ExpectedStops::shared().consume("first")) << "the stop was asked for just now";

  ContainerService::start("first", false);
  EXPECT_EQ(statusOf("first"), RuntimeStatus::running);
  ContainerService::start("first", false);  // already running: nothing happens
  EXPECT_EQ(statusOf("first"), RuntimeStatus::running);

  ContainerService::kill("first");
  // Unlike after stop, the status is waited for here, since the container may end a little after
  // kill returns.
  EXPECT_TRUE(waitForStatus("first", RuntimeStatus::stopped));
  EXPECT_TRUE(ExpectedStops::shared().stampOf("first"));

  ContainerService::stop("third", 1, std::nullopt);
  ContainerService::pruneContainers();
  // first was killed and third stopped, so prune takes both and leaves second, which is still
  // running.
  EXPECT_EQ(listedIds(), std::vector<std::string>{"second"});

  ContainerService::stopAll();
  EXPECT_EQ(statusOf("second"), RuntimeStatus::stopped);
  ContainerService::delete_("second", false);
  EXPECT_TRUE(listedIds().empty());

  try {
    ContainerService::start("gone", false);
    ADD_FAILURE() << "no such container";
  } catch (const VantrelError& error) {
    // An unknown container is reported as a VantrelError with a code, not as the CLIError that
    // other facade calls throw.
    EXPECT_EQ(error.code, VantrelError::Code::notFound);
  }
}

TEST_F(ContainerOperations, StatisticsAndDiskUsageFanOutOverSeveralContainers) {
  RUN_OR_SKIP("s1", {"sleep", "600"});
  ASSERT_FALSE(runContainer("s2", {"sleep", "600"}));
  ASSERT_FALSE(runContainer("s3", {"sleep", "600"}));
  // The unknown id stands between real ones, to show that one failed lookup does not lose the
  // answers before or after it.
  const std::vector<std::string> ids{"s1", "s2", "missing", "s3"};
  const auto stats = ContainerService::stats(ids);
  std::vector<std::string> answered;
  for (const auto& record : stats) {
    answered.push_back(record.id);
    // A missing figure counts as 0 and so fails the check, just as a real 0 would.
    EXPECT_GT(record.memoryUsageBytes.value_or(0), 0) << record.id;
    EXPECT_GE(record.numProcesses.value_or(0), 1) << record.id;
  }
  // The answers are sorted first, so the test does not depend on which container answers first.
  std::sort(answered.begin(), answered.end());
  EXPECT_EQ(answered, (std::vector<std::string>{"s1", "s2", "s3"}));
  const auto sizes = ContainerService::containerDiskUsage(ids);
  EXPECT_EQ(sizes.size(), 3u);
  EXPECT_FALSE(sizes.contains("missing"));
  EXPECT_EQ(ContainerService::diskUsage().containers->total, 3);
}

TEST_F(ContainerOperations, AnOutOfMemoryKillGivesTheMemoryReasonAndANotice) {
  // The shell doubles a string until the 64 MiB limit stops it.
  RUN_OR_SKIP("hungry", {"sh", "-c", "x=aaaaaaaa; while true; do x=$x$x; done"}, {"--memory", "64m"});
  ASSERT_TRUE(waitForStatus("hungry", RuntimeStatus::stopped, 300s));
  const auto reason = ContainerService::stopReason("hungry");
  ASSERT_TRUE(reason);
  ASSERT_TRUE(std::holds_alternative<StopReason::OutOfMemory>(reason->value));
  // No mark may exist here, because a marked stop would count as asked for.
  EXPECT_FALSE(ExpectedStops::shared().consume("hungry")) << "nobody asked for this stop";

  testsupport::TemporaryDirectory configuration;
  // The setting below is then written to a folder of the test's own, and not to the user's
  // configuration. It has to be in place before setString is called.
  testsupport::ScopedEnvironmentVariable configHome{"XDG_CONFIG_HOME", configuration.path().string()};
  facadetest::PrivateSessionBus bus;
  // Sends the notice to a private bus whose log the test can read.
  testsupport::ScopedEnvironmentVariable busAddress{"DBUS_SESSION_BUS_ADDRESS", bus.address()};
  UserDefaults::setString("notifyUnexpectedStops", "true");
  // 67108864 is 64 × 1024 × 1024. The notice counts in millions of bytes, hence 67.1 MB.
  StopNotifier::notifyStopped("hungry", reason, 67108864);
  ASSERT_TRUE(bus.waitForLog("was killed for exceeding its memory limit (limit 67.1 MB)")) << bus.log();
  EXPECT_NE(bus.log().find("Container ran out of memory"), std::string::npos);

  EXPECT_FALSE(ContainerService::stopReason("nobody"));
}

TEST_F(ContainerOperations, LogsAreFollowedAsTheContainerWrites) {
  // 3000 lines at 0.05 seconds each take at least 150 seconds, so the container is still writing
  // while the first streamer follows it.
  RUN_OR_SKIP("talker",
              {"sh", "-c", "i=0; while [ $i -lt 3000 ]; do echo line$i; i=$((i+1)); sleep 0.05; done"});
  // The streamer keeps at most this many lines and drops older ones, as the size check below
  // shows.
  LogStreamer streamer(50);
  streamer.start(LogStreamer::Container{"talker"}, false, true, 5);
  ASSERT_TRUE(streamer.waitFor(
      [](const LogStreamer::State& state) {
        // line60 lies beyond the first 50 lines, so it can be held only if old lines make room. It
        // stays for about 50 more lines, some 2.5 seconds at this pace, and must be seen in that
        // time.
        return std::find(state.lines.begin(), state.lines.end(), "line60") != state.lines.end();
      },
      120s))
      << ::testing::PrintToString(streamer.state().lines);
  auto state = streamer.state();
  EXPECT_TRUE(state.isRunning);
  EXPECT_LE(state.lines.size(), 50u);
  streamer.stop();
  EXPECT_FALSE(streamer.state().isRunning);

  LogStreamer once(1000);
  // With the third argument false the streamer ends by itself after the last 3 lines, where the
  // one above went on until stop.
  once.start(LogStreamer::Container{"talker"}, false, false, 3);
  ASSERT_TRUE(once.waitFor([](const auto& s) { return !s.isRunning; }, 60s));
  EXPECT_EQ(once.state().lines.size(), 3u);
}

TEST_F(ContainerOperations, ExecGivesUpAfterItsTimeOut) {
  RUN_OR_SKIP("worker", {"sleep", "600"});
  const auto began = std::chrono::steady_clock::now();
  try {
    ContainerService::exec("worker", {"sleep", "10"}, 2s, false);
    ADD_FAILURE() << "no time-out";
  } catch (const ContainerService::ExecTimeout& timeout) {
    // The message gives the limit with one decimal and the command's words joined by spaces.
    EXPECT_STREQ(timeout.what(), "exec timed out after 2.0 seconds: sleep 10");
  }
  // The command sleeps for 10 seconds, so less than 9 proves that exec gave up and did not wait
  // for it to end.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 9s);

  // A command that fails is an ordinary result: the status 3 comes back with both outputs kept
  // apart, and nothing is thrown.
  const auto result = ContainerService::exec("worker", {"sh", "-c", "pwd; echo err >&2; exit 3"}, 30s, false);
  EXPECT_EQ(result.stdoutString(), "/\n");
  EXPECT_EQ(result.stderr_, "err\n");
  EXPECT_EQ(result.exitCode, 3);
  EXPECT_EQ(ContainerService::exec("worker", {"id", "-u"}, std::nullopt, true).stdoutString(), "0\n");
}

TEST_F(ContainerOperations, TheFileBrowserListsUploadsDownloadsAndDeletes) {
  RUN_OR_SKIP("files", {"sleep", "600"});
  // The space and the line feed would break a listing that splits its output at blanks or lines.
  const std::string odd = "/tmp/a dir\nwith newline";
  ASSERT_EQ(ContainerService::exec("files", {"mkdir", "-p", odd}, 30s, false).exitCode, 0);
  testsupport::TemporaryDirectory host;
  const auto upload = host / "name with spaces.txt";
  testsupport::writeFile(upload, "hello from the host\n");
  ContainerService::uploadFile("files", upload, odd);

  const auto entries = ContainerService::listDirectory("files", odd);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "name with spaces.txt");
  // "hello from the host" has 19 characters, and the line feed makes 20.
  EXPECT_EQ(entries[0].size, 20);
  EXPECT_TRUE(entries[0].mtime);

  const auto tmp = ContainerService::listDirectory("files", "/tmp");
  ASSERT_FALSE(tmp.empty());
  EXPECT_EQ(tmp[0].name, "a dir\nwith newline");
  EXPECT_TRUE(tmp[0].isDirectory);

  // path(odd) puts the folder in front of the entry's name, so the listing's own result is used
  // for the download.
  const auto download = host / "back.txt";
  ContainerService::downloadFile("files", entries[0].path(odd), download);
  EXPECT_EQ(testsupport::readFile(download), "hello from the host\n");

  // The folder still holds the uploaded file, so this also shows that the contents go with it.
  ContainerService::deletePath("files", odd);
  try {
    ContainerService::listDirectory("files", odd);
    ADD_FAILURE() << "the directory is gone";
  } catch (const CLIError& error) {
    EXPECT_EQ(error.command, "list " + odd);
    EXPECT_EQ(error.message, "not a directory or not accessible");
  }
  try {
    ContainerService::downloadFile("files", "/no/such/file", host / "x");
    ADD_FAILURE() << "nothing to download";
  } catch (const CLIError& error) {
    // rfind with position 0 can match at the start only, so this is a test for a prefix.
    EXPECT_EQ(error.message.rfind("download /no/such/file: ", 0), 0u) << error.message;
  }
}

TEST_F(ContainerOperations, TheVolumeBrowserOpensAHiddenHelperOnTheVolume) {
  // The helpers' image, as the store would have it after a pull.
  ContainerService::tagImage(image_, VolumeBrowser::image());
  // The capital letter is deliberate: the helper's name uses "data" in lower case, while its label
  // must keep "Data" as it was given.
  ContainerService::createVolume("Data", std::nullopt);
  // As long as a helper's id, with a volume as a helper mounts it.
  RUN_OR_SKIP("narvo-volume-data-probe0", {"sleep", "600"}, {},
              {"--mount", "type=volume,source=Data,target=/probe"});
  // Removed while still running, so that the volume is free and the empty listing below is about
  // the helper alone.
  ContainerService::delete_("narvo-volume-data-probe0", true);

  const auto helper = VolumeBrowser::open("Data");
  EXPECT_EQ(helper.rfind("narvo-volume-data-", 0), 0u) << helper;
  // The prefix has 18 characters and 6 more follow, 24 in all, the same length as the probe's name
  // above.
  EXPECT_EQ(helper.size(), std::string("narvo-volume-data-").size() + 6);
  EXPECT_TRUE(listedIds().empty()) << "helpers are not listed";
  // The facade does not list the helper, but the client still finds it by its id.
  const auto snapshot = ContainerAPIClient::ContainerClient().get(helper);
  EXPECT_EQ(snapshot.configuration.labels.at(VolumeBrowser::label), "Data");

  testsupport::TemporaryDirectory host;
  testsupport::writeFile(host / "kept.txt", "in the volume\n");
  // Files reach the volume through the helper, by the same calls that serve ordinary containers.
  ContainerService::uploadFile(helper, host / "kept.txt", VolumeBrowser::mountPoint);
  const auto entries = ContainerService::listDirectory(helper, VolumeBrowser::mountPoint);
  EXPECT_TRUE(
      std::any_of(entries.begin(), entries.end(), [](const auto& e) { return e.name == "kept.txt"; }));
}

TEST_F(ContainerOperations, AHelperThatCannotStartIsDeleted) {
  // The test image without sleep: the helper is made, but its command cannot start.
  testsupport::TemporaryDirectory scratch;
  const auto layout = scratch / "layout";
  // Works on a copy, because the layout is shared with other tests and the repack below changes
  // it.
  std::filesystem::copy(testsupport::busyboxImageLayout(), layout, std::filesystem::copy_options::recursive);
  const auto image = layout.string() + ":latest";
  testsupport::runExpectingSuccess(
      {"umoci", "unpack", "--rootless", "--image", image, (scratch / "b").string()});
  // Has to happen between unpack and repack: the repack then records the missing file as a new
  // layer under the same tag.
  std::filesystem::remove(scratch / "b" / "rootfs" / "bin" / "sleep");
  testsupport::runExpectingSuccess({"umoci", "repack", "--image", image, (scratch / "b").string()});
  testsupport::runExpectingSuccess({"skopeo", "copy", "--quiet", "--dest-tls-verify=false", "oci:" + image,
                                    "docker://" + reference("narvo/nosleep:v1")});
  ContainerService::pullImage(reference("narvo/nosleep:v1"), {});
  // open takes its helper from this tag, so the image without sleep stands in for the usual one.
  ContainerService::tagImage(reference("narvo/nosleep:v1"), VolumeBrowser::image());
  ContainerService::createVolume("data", std::nullopt);
  try {
    VolumeBrowser::open("data");
    ADD_FAILURE() << "the helper cannot start";
  } catch (const CLIError& error) {
    // The failed step is the start, which shows that the helper had already been created and there
    // was something to delete.
    EXPECT_EQ(error.command.rfind("start narvo-volume-data-", 0), 0u)
        << error.command << ": " << error.message;
  }
  // Asks the client for all containers, since the facade's list would hide a helper that was left
  // behind.
  EXPECT_TRUE(
      ContainerAPIClient::ContainerClient().list(ContainerResource::ContainerListFilters::all).empty())
      << "the helper that could not start is gone";
}

TEST_F(ContainerOperations, LeftoverHelpersAreSwept) {
  ContainerService::tagImage(image_, VolumeBrowser::image());
  // Gives a container the two labels of a real helper: the volume it serves and the process that
  // opened it, written as pid:tick. The names may then be anything, as h-mine shows.
  const auto helperOptions = [](const std::string& owner) {
    return std::vector<std::string>{"--label", std::string(VolumeBrowser::label) + "=data", "--label",
                                    std::string(VolumeBrowser::ownerLabel) + "=" + owner};
  };
  RUN_OR_SKIP("h-mine", {"sleep", "600"}, {}, helperOptions(VolumeBrowser::ownerOfThisProcess()));
  // Opened by a process that is gone (pid 1 never started at tick 0).
  ASSERT_FALSE(runContainer("h-orphan", {"sleep", "600"}, {}, helperOptions("1:0")));
  // Stopped: a helper whose sleep ended or whose platform restarted.
  ASSERT_FALSE(runContainer("h-ended", {"true"}, {}, helperOptions(VolumeBrowser::ownerOfThisProcess())));
  // The sweep must find it stopped; while it still runs under this process's label it would look
  // like a helper in use.
  ASSERT_TRUE(waitForStatus("h-ended", RuntimeStatus::stopped));
  ASSERT_FALSE(runContainer("ordinary", {"true"}));
  ASSERT_TRUE(waitForStatus("ordinary", RuntimeStatus::stopped));

  // All three helpers are hidden, whether running or stopped.
  EXPECT_EQ(listedIds(), std::vector<std::string>{"ordinary"});
  VolumeBrowser::sweepLeftoverHelpers();
  std::vector<std::string> left;
  for (const auto& c :
       ContainerAPIClient::ContainerClient().list(ContainerResource::ContainerListFilters::all))
    left.push_back(c.id());
  std::sort(left.begin(), left.end());
  // h-orphan goes because its owner is gone, although it runs; h-ended goes because it has
  // stopped, although its owner lives. h-mine is running with a living owner, and ordinary carries
  // no helper label, so its being stopped does not matter.
  EXPECT_EQ(left, (std::vector<std::string>{"h-mine", "ordinary"}));
}

}  // namespace
