// A real service registered through ServiceManager and the launchctl of the
// stand-in, reached over the XPC stand-in.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "ContainerPlugin/LaunchPlist.h"
#include "ContainerPlugin/ServiceManager.h"
#include "ContainerXPC/XPCClient.h"
#include "LaunchdTestSupport.h"
#include "VantrelError/VantrelError.h"

using namespace launchdtest;
using namespace std::chrono_literals;
using ContainerPlugin::LaunchPlist;
using ContainerPlugin::ServiceManager;
using ContainerXPC::XPCClient;
using ContainerXPC::XPCMessage;

namespace {

class LiveService : public LaunchdFixture {
 protected:
  void SetUp() override {
    LaunchdFixture::SetUp();
    ServiceManager::setLauncherPath(LAUNCHCTL_PATH);
  }
  void TearDown() override {
    ServiceManager::setLauncherPath(std::nullopt);
    LaunchdFixture::TearDown();
  }

  // The service's answer to "whoami", or nothing when it cannot be reached.
  std::optional<std::pair<std::int64_t, std::string>> whoami() {
    try {
      auto client = std::make_shared<XPCClient>(service);
      XPCMessage request("whoami");
      request.set("name", "GREETING");
      const auto reply = client->send(request, 5s);
      reply.error();
      return std::pair{reply.int64("pid"), reply.string("value").value_or("")};
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  const std::string label = "com.veduv.container.launchd-test";
  const std::string service = "com.veduv.container.auxiliary.launchd-test";
};

TEST_F(LiveService, RegisterReachKillRestartAndDeregister) {
  const std::string domain = ServiceManager::getDomainString();
  EXPECT_EQ(domain, LaunchdFixture::domain());

  LaunchPlist::Options options;
  options.environment = std::map<std::string, std::string>{{"GREETING", "hi"}};
  options.runAtLoad = true;
  options.keepAlive = true;
  options.machServices = std::vector<std::string>{service};
  const auto plistPath = scratch_ / "service.plist";
  testsupport::writeFile(plistPath, LaunchPlist(label, {LAUNCHD_TEST_SERVICE, service}, options).encode());

  EXPECT_FALSE(ServiceManager::isRegistered(label));
  ServiceManager::registerService(plistPath);
  EXPECT_TRUE(ServiceManager::isRegistered(label));
  const auto labels = ServiceManager::enumerate();
  EXPECT_NE(std::find(labels.begin(), labels.end(), label), labels.end());
  std::optional<std::pair<std::int64_t, std::string>> first;
  ASSERT_TRUE(waitFor([&] { return (first = whoami()).has_value(); })) << "the service never answered";
  EXPECT_EQ(first->second, "hi");

  // A second registration keeps the running job.
  EXPECT_NO_THROW(ServiceManager::registerService(plistPath));
  EXPECT_EQ(whoami(), first);

  // Killed, it is started again because it is kept alive.
  ServiceManager::kill(domain + "/" + label, SIGKILL);
  std::optional<std::pair<std::int64_t, std::string>> second;
  ASSERT_TRUE(waitFor([&] {
    second = whoami();
    return second && second->first != first->first;
  })) << "the service was not restarted";
  EXPECT_FALSE(processExists(static_cast<pid_t>(first->first)));

  ServiceManager::deregister(domain + "/" + label);
  EXPECT_FALSE(ServiceManager::isRegistered(label));
  EXPECT_FALSE(processExists(static_cast<pid_t>(second->first)));
  EXPECT_EQ(whoami(), std::nullopt);
  const auto after = ServiceManager::enumerate();
  EXPECT_EQ(std::find(after.begin(), after.end(), label), after.end());

  // Gone, it is neither started, signalled nor an error to remove again.
  EXPECT_THROW(ServiceManager::kickstart(domain + "/" + label), VantrelError);
  EXPECT_THROW(ServiceManager::kill(domain + "/" + label, SIGTERM), VantrelError);
  EXPECT_NO_THROW(ServiceManager::deregister(domain + "/" + label));
}

// The job's service is there from its load on, as launchd's are: a client
// that connects before the job listens is answered once it does, and a
// client of a job that has no process starts it.
TEST_F(LiveService, ServicesWaitForTheJobAndStartItOnDemand) {
  const std::string domain = ServiceManager::getDomainString();
  LaunchPlist::Options options;
  options.runAtLoad = true;
  options.machServices = std::vector<std::string>{service};
  const auto plistPath = scratch_ / "service.plist";
  testsupport::writeFile(plistPath,
                         LaunchPlist(label, {LAUNCHD_TEST_SERVICE, service, "1500"}, options).encode());
  ServiceManager::registerService(plistPath);

  // Asked at once, with no retry: the connection waits for the slow start.
  const auto first = whoami();
  ASSERT_TRUE(first.has_value()) << "the request made before the job listened was not answered";

  // Killed and not kept alive, the job stays down until a client comes.
  ServiceManager::kill(domain + "/" + label, SIGKILL);
  ASSERT_TRUE(waitFor([&] { return listedPid(label) == "-"; })) << "the killed job still has a process";
  const auto second = whoami();
  ASSERT_TRUE(second.has_value()) << "a client of the stopped job did not start it";
  EXPECT_NE(second->first, first->first);

  // Unloaded, its service is gone at once: a client fails instead of waiting.
  ServiceManager::deregister(domain + "/" + label);
  EXPECT_FALSE(std::filesystem::exists(runtime_ / service));
  const auto refusal = testsupport::timeTaken([&] { EXPECT_EQ(whoami(), std::nullopt); });
  EXPECT_LT(refusal, 3s);
}

}  // namespace
