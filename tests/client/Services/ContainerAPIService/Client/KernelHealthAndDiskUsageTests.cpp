/*
 * Runs the kernel, health check and disk usage clients against a scripted server and checks both
 * what they send and what they make of the replies. A test queues replies by route with answer,
 * calls start, makes its client calls and then reads the recorded requests. Replies queued for one
 * route are used up in order, so the calls must follow the order of the queue. The platform test
 * and the last JSON test need no server.
 */
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <chrono>
#include <map>
#include <mutex>

#include "ClientTestSupport.h"
#include "JSONCoding/JSONCoding.h"
#include "Services/ContainerAPIService/Client/ClientDiskUsage.h"
#include "Services/ContainerAPIService/Client/ClientHealthCheck.h"
#include "Services/ContainerAPIService/Client/ClientKernel.h"

using namespace ContainerAPIClient;
using namespace clienttests;
using namespace std::chrono_literals;
using testsupport::FakeReply;
using Vantrel::SystemPlatform;

namespace {

using ClientKernelTest = APIServerTest;
using HealthCheckTest = APIServerTest;
using DiskUsageTest = APIServerTest;

// A complete ping reply, from which the tests below leave out or replace values. The two roots are
// file URLs, one with an escaped space, while logRoot is a plain path; the ping tests rely on this
// difference.
const std::map<std::string, std::string> healthyReply = {
    {"appRoot", "file:///var/lib/narvo%20data/"},
    {"installRoot", "file:///opt/narvo/"},
    {"logRoot", "/var/log/narvo"},
    {"apiServerVersion", "1.3.1"},
    {"apiServerCommit", "abc123"},
    {"apiServerBuild", "release"},
    {"apiServerAppName", "container-apiserver"},
};

// Builds the healthy reply minus the keys in left; an empty list gives the whole reply. The result
// is returned by value, so a caller can go on chaining, for example to put a bad appRoot in place
// of the one left out or to delay the answer.
FakeReply healthReplyWithout(const std::vector<std::string>& left) {
  FakeReply reply;
  for (const auto& [key, value] : healthyReply)
    if (std::find(left.begin(), left.end(), key) == left.end()) reply.string(key, value);
  return reply;
}

// Serves both as the server's reply and as the exact text expected from encoding, so the order of
// members matters. The two large volume figures are 2^64 - 1, which a signed 64-bit integer or a
// double could not hold exactly.
const std::string diskUsageJSON =
    R"({"images":{"total":3,"active":1,"sizeInBytes":300,"reclaimable":200},)"
    R"("containers":{"total":2,"active":2,"sizeInBytes":50,"reclaimable":0},)"
    R"("volumes":{"total":1,"active":0,"sizeInBytes":18446744073709551615,"reclaimable":18446744073709551615}})";

// Compares the platform with what uname reports for the running machine. The operating system is
// checked before the branches, so that check still counts on a machine whose architecture is
// skipped.
TEST(SystemPlatformCurrent, IsLinuxOnTheHostsArchitecture) {
  struct utsname host {};
  ASSERT_EQ(::uname(&host), 0);
  const std::string machine = host.machine;
  const auto platform = SystemPlatform::current();
  EXPECT_EQ(platform.os(), SystemPlatform::OS::linux);
  if (machine == "x86_64")
    EXPECT_EQ(platform.architecture(), SystemPlatform::Architecture::amd64);
  else if (machine == "aarch64")
    EXPECT_EQ(platform.architecture(), SystemPlatform::Architecture::arm64);
  else
    GTEST_SKIP() << "no expectation for a " << machine << " host";
}

TEST_F(ClientKernelTest, InstallRequestsInBothForms) {
  // One empty reply for each of the three installs below; an install needs nothing back but the
  // absence of an error.
  for (int reply = 0; reply < 3; ++reply) server_.answer("installKernel", FakeReply());
  server_.start();
  ClientKernel::installKernel("/kernels/vmlinux-6.1", SystemPlatform::linuxArm, true);
  ClientKernel::installKernelFromTar("https://example.test/kernel.tar.xz", "opt/kata/vmlinux",
                                     SystemPlatform::linuxAmd, {}, "sha256:0123", false);
  // No digest and no progress handler this time, to see whether their keys are left out or sent
  // empty.
  ClientKernel::installKernelFromTar("/tmp/kernel.tar", "vmlinux", SystemPlatform::linuxAmd, {}, std::nullopt,
                                     false);

  const auto requests = server_.requests(3);
  ASSERT_EQ(requests.size(), 3u);
  const auto& file = requests[0];
  // Exactly three values: path, force flag and platform. The count would reveal an archive key
  // slipping into the plain file form.
  EXPECT_EQ(file.values.size(), 3u);
  EXPECT_EQ(file.text("kernelFilePath"), "/kernels/vmlinux-6.1");
  EXPECT_EQ(file.type("kernelForce"), "bool");
  EXPECT_EQ(file.text("kernelForce"), "true");
  // The platform travels as JSON bytes, not as a string, and the text comparison also fixes the
  // order of its members.
  EXPECT_EQ(file.type("systemPlatform"), "data");
  EXPECT_EQ(file.text("systemPlatform"), R"({"os":"linux","architecture":"arm64"})");

  const auto& archive = requests[1];
  EXPECT_EQ(archive.type("kernelTarURL"), "string");
  EXPECT_EQ(archive.text("kernelTarURL"), "https://example.test/kernel.tar.xz");
  // The same key as in the file form, but here it carries the second argument, the kernel's path
  // within the archive, while the archive's own location goes under kernelTarURL.
  EXPECT_EQ(archive.text("kernelFilePath"), "opt/kata/vmlinux");
  EXPECT_EQ(archive.text("kernelForce"), "false");
  EXPECT_EQ(archive.type("kernelDigest"), "string");
  EXPECT_EQ(archive.text("kernelDigest"), "sha256:0123");
  EXPECT_EQ(archive.text("systemPlatform"), R"({"os":"linux","architecture":"amd64"})");

  // Absent options leave their keys out altogether. That makes four values: archive location,
  // kernel path, force flag and platform.
  EXPECT_FALSE(requests[2].has("kernelDigest"));
  EXPECT_FALSE(requests[2].has("progressUpdateEndpoint"));
  EXPECT_EQ(requests[2].values.size(), 4u);
}

TEST_F(ClientKernelTest, ArchiveInstallReportsTheServersProgressBeforeItReturns) {
  server_.answer("installKernel",
                 FakeReply()
                     .progress({{"progressUpdateAddTotalSize", 100}})
                     .progress({{"progressUpdateAddSize", 40}, {"progressUpdateAddItems", 1}})
                     .progress({{"progressUpdateAddSize", 60}}));
  // The second install fails after a progress message of its own. The batches are compared before
  // that install starts, so its 7 cannot turn up among them.
  server_.answer(
      "installKernel",
      FakeReply::error("internalError", "archive corrupt").progress({{"progressUpdateAddSize", 7}}));
  server_.start();

  std::mutex mutex;
  std::vector<std::vector<TerminalProgress::ProgressUpdateEvent>> batches;
  // The handler may run on another thread than the test, hence the mutex around batches here and
  // in the comparison.
  const auto handler = [&](std::vector<TerminalProgress::ProgressUpdateEvent> events) {
    std::lock_guard lock(mutex);
    batches.push_back(std::move(events));
  };
  ClientKernel::installKernelFromTar("/tmp/kernel.tar", "vmlinux", SystemPlatform::linuxAmd, handler,
                                     std::nullopt, true);
  using Event = TerminalProgress::ProgressUpdateEvent;
  {
    // The comparison follows the return directly, with no waiting, so a batch delivered late would
    // fail it. Each progress message gives one batch: 100 announced, then 40 with one item, then
    // 60. In the second batch the item event comes before the size event, although the reply names
    // the size first.
    std::lock_guard lock(mutex);
    EXPECT_EQ(batches, (std::vector<std::vector<Event>>{{Event::addTotalSize(100)},
                                                        {Event::addItems(1), Event::addSize(40)},
                                                        {Event::addSize(60)}}));
  }
  // Read before the second install, while there has been just one request.
  EXPECT_EQ(server_.onlyRequest().type("progressUpdateEndpoint"), "endpoint");

  // A failed install passes the server's error on as it came.
  EXPECT_EQ(thrownBy([&] {
              ClientKernel::installKernelFromTar("/tmp/kernel.tar", "vmlinux", SystemPlatform::linuxAmd,
                                                 handler, std::nullopt, true);
            }),
            VantrelError(VantrelError::Code::internalError, "archive corrupt"));
}

// Walks through four outcomes in queue order: a kernel, a notFound error, a reply without data and
// some other error.
TEST_F(ClientKernelTest, DefaultKernelAndItsFailures) {
  const Vantrel::Kernel kernel("/kernels/vmlinux", SystemPlatform::linuxAmd,
                               Vantrel::Kernel::CommandLine({"console=hvc0"}, {"--debug"}));
  server_.answer("getDefaultKernel", FakeReply().data("kernel", JSONCoding::encode(kernel)));
  server_.answer("getDefaultKernel", FakeReply::error("notFound", "no kernel here"));
  server_.answer("getDefaultKernel", FakeReply());
  server_.answer("getDefaultKernel", FakeReply::error("invalidState", "kernel store busy"));
  server_.start();

  const auto found = ClientKernel::getDefaultKernel(SystemPlatform::linuxAmd);
  EXPECT_EQ(found.path, "/kernels/vmlinux");
  EXPECT_EQ(found.initArgs(), std::vector<std::string>{"--debug"});
  auto notConfigured = thrownBy([] { ClientKernel::getDefaultKernel(SystemPlatform::linuxAmd); });
  // notFound is the one code rewritten here: the server's own text gives way to a hint that names
  // the architecture asked for and the command to run. The original error is not kept as the cause
  // either.
  EXPECT_EQ(notConfigured,
            VantrelError(VantrelError::Code::notFound,
                         "default kernel not configured for architecture amd64, please use the "
                         "`container system kernel set` command to configure it"));
  EXPECT_FALSE(notConfigured.cause);
  // A reply that carries no error but lacks the kernel is a failure in its own right, not an
  // unconfigured default.
  EXPECT_EQ(thrownBy([] { ClientKernel::getDefaultKernel(SystemPlatform::linuxArm); }),
            VantrelError(VantrelError::Code::internalError, "missing kernel data from XPC response"));
  // Other codes pass through with the server's code and message, in contrast to notFound above.
  EXPECT_EQ(thrownBy([] { ClientKernel::getDefaultKernel(SystemPlatform::linuxArm); }),
            VantrelError(VantrelError::Code::invalidState, "kernel store busy"));

  const auto request = server_.requests(1).front();
  EXPECT_EQ(request.values.size(), 1u);
  EXPECT_EQ(request.text("systemPlatform"), R"({"os":"linux","architecture":"amd64"})");
}

TEST_F(HealthCheckTest, PingReadsTheRootsAsFileURLsAndTheVersions) {
  server_.answer("ping", healthReplyWithout({}));
  server_.answer("ping", healthReplyWithout({"logRoot"}));
  server_.start();
  const auto health = ClientHealthCheck::ping();
  EXPECT_EQ(health.appRoot, "/var/lib/narvo data/");
  EXPECT_EQ(health.installRoot, "/opt/narvo/");
  EXPECT_EQ(health.logRoot, std::filesystem::path("/var/log/narvo"));
  EXPECT_EQ(health.apiServerVersion, "1.3.1");
  EXPECT_EQ(health.apiServerCommit, "abc123");
  EXPECT_EQ(health.apiServerBuild, "release");
  EXPECT_EQ(health.apiServerAppName, "container-apiserver");
  // Encoding turns the roots back into escaped file URLs but leaves logRoot a plain path. The next
  // check shows that decoding accepts this form again.
  EXPECT_EQ(JSONCoding::encode(health),
            R"({"appRoot":"file:///var/lib/narvo%20data/","installRoot":"file:///opt/narvo/",)"
            R"("logRoot":"/var/log/narvo","apiServerVersion":"1.3.1","apiServerCommit":"abc123",)"
            R"("apiServerBuild":"release","apiServerAppName":"container-apiserver"})");
  EXPECT_EQ(JSONCoding::decode<SystemHealth>(JSONCoding::encode(health)), health);

  // logRoot is the optional value: without it the ping succeeds, and encoding omits the key
  // instead of writing null.
  const auto withoutLog = ClientHealthCheck::ping();
  EXPECT_EQ(withoutLog.logRoot, std::nullopt);
  EXPECT_EQ(JSONCoding::encode(withoutLog).find("logRoot"), std::string::npos);
  EXPECT_TRUE(server_.requests(2).front().values.empty());
}

TEST_F(HealthCheckTest, TheFirstMissingOrUnreadableValueFailsThePing) {
  struct Case {
    FakeReply reply;
    const char* failedKey;
  };
  // The bad roots are a plain path where a file URL is needed and a URL with another scheme. Two
  // cases leave out a pair of keys to pin the reading order: commit is reported ahead of build,
  // and version ahead of the app name. logRoot has no case because a ping may lack it.
  std::vector<Case> cases = {
      {healthReplyWithout({"appRoot"}), "appRoot"},
      {healthReplyWithout({"appRoot"}).string("appRoot", "/var/lib/narvo"), "appRoot"},
      {healthReplyWithout({"installRoot"}).string("installRoot", "https://example.test/opt"), "installRoot"},
      {healthReplyWithout({"apiServerCommit", "apiServerBuild"}), "apiServerCommit"},
      {healthReplyWithout({"apiServerVersion", "apiServerAppName"}), "apiServerVersion"},
      {healthReplyWithout({"apiServerAppName"}), "apiServerAppName"},
  };
  // Replies are queued in the order of the cases, so the ping in the loop below meets the reply of
  // its own case.
  for (auto& c : cases) server_.answer("ping", c.reply);
  server_.start();
  for (const auto& c : cases) {
    EXPECT_EQ(thrownBy([] { ClientHealthCheck::ping(); }),
              VantrelError(VantrelError::Code::internalError,
                           "failed to decode " + std::string(c.failedKey) + " in health check"));
  }
}

TEST_F(HealthCheckTest, PingFailsWithTheSendersErrorWhenNoServerAnswers) {
  // The reply is held back for one second. The first ping reaches no server and so leaves it in
  // the queue for the second, whose limit of 300 ms runs out first.
  server_.answer("ping", healthReplyWithout({}).after(1s));
  // No server yet: the connection cannot be made.
  auto absent = thrownBy([] { ClientHealthCheck::ping(2s); });
  // Just the start of the message is compared, since what follows depends on how the connection
  // failed.
  EXPECT_EQ(absent.message.rfind("XPC connection error", 0), 0u) << absent.message;

  server_.start();
  auto slow = thrownBy([] { ClientHealthCheck::ping(300ms); });
  EXPECT_EQ(slow, VantrelError(VantrelError::Code::internalError,
                               "XPC timeout for request to com.veduv.container.apiserver/ping"));
}

TEST_F(DiskUsageTest, GetDecodesTheFiguresOrNamesTheMissingData) {
  server_.answer("systemDiskUsage", FakeReply().data("diskUsageStats", diskUsageJSON));
  server_.answer("systemDiskUsage", FakeReply());
  server_.answer("systemDiskUsage", FakeReply::error("internalError", "store unreadable"));
  server_.start();
  const auto stats = ClientDiskUsage::get();
  EXPECT_EQ(stats, (DiskUsageStats{{3, 1, 300, 200}, {2, 2, 50, 0}, {1, 0, UINT64_MAX, UINT64_MAX}}));
  // Decoding and encoding again must give the reply byte for byte, including the two figures at
  // the top of the 64-bit range.
  EXPECT_EQ(JSONCoding::encode(stats), diskUsageJSON);
  // An empty reply is an error and not a set of zero figures, which would look like an empty
  // store.
  EXPECT_EQ(thrownBy([] { ClientDiskUsage::get(); }),
            VantrelError(VantrelError::Code::internalError,
                         "invalid response from server: missing disk usage data"));
  EXPECT_EQ(thrownBy([] { ClientDiskUsage::get(); }),
            VantrelError(VantrelError::Code::internalError, "store unreadable"));
  EXPECT_TRUE(server_.requests(3).front().values.empty());
}

TEST(DiskUsageStatsJSON, EveryFigureIsRequired) {
  // One member at a time is removed from the volumes entry. A missing figure must make decoding
  // throw instead of being read as zero.
  for (const char* member : {"total", "active", "sizeInBytes", "reclaimable"}) {
    SCOPED_TRACE(member);
    // Parsed afresh in each round, so that members erased earlier are back and a single one is
    // missing.
    auto json = JSONCoding::parse(diskUsageJSON);
    json["volumes"].erase(member);
    EXPECT_THROW(JSONCoding::fromJson<DiskUsageStats>(json), JSONCoding::DecodingError);
  }
}

}  // namespace
