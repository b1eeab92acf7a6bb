// A three-service project on the real platform: a web server with a
// healthcheck, a one-shot migration, and an app that waits for both. It
// comes up in order, its services reach each other by name, it is listed,
// its logs are printed and followed, it is stopped, started and restarted
// in order, and taken down with its network and volume.
#include <gtest/gtest.h>

#include <future>

#include "ComposeProjectFixture.h"
#include "Tarnwick/Compose/ComposeError.h"

namespace composelifecycletests {

using namespace std::chrono_literals;
using composeplatform::contains;
using composeplatform::indexOfPrefix;
using composeplatform::stepEvents;

const std::string shopText = R"(
services:
  web:
    image: ${IMAGE}
    command: ["sh", "-c", "mkdir -p /www && echo hello-from-web > /www/index.html && echo web ready && exec httpd -f -p 80 -h /www"]
    networks: [shopnet]
    stop_grace_period: 1s
    healthcheck:
      test: ["CMD", "wget", "-q", "-O", "/dev/null", "http://127.0.0.1/"]
      interval: 1s
      timeout: 10s
      retries: 30
  migrate:
    image: ${IMAGE}
    command: ["sh", "-c", "echo migrated"]
    networks: [shopnet]
  app:
    image: ${IMAGE}
    command: ["sh", "-c", "echo app started; while true; do echo tick; sleep 1; done"]
    networks: [shopnet]
    stop_grace_period: 1s
    depends_on:
      web:
        condition: service_healthy
      migrate:
        condition: service_completed_successfully
networks:
  shopnet: {}
volumes:
  data: {}
)";

class ComposeLifecycle : public composeplatform::ComposeProject {
 protected:
  // Per service of the plan, in the given order, its step events.
  static std::vector<std::string> serviceSteps(std::vector<std::string> keys) {
    std::vector<std::string> events;
    for (const auto& key : keys) {
      for (auto& event : stepEvents("service " + key)) events.push_back(std::move(event));
    }
    return events;
  }
};

TEST_F(ComposeLifecycle, AProjectRunsFromUpToDown) {
  const auto shop = plan(shopText, "shop");
  std::vector<std::string> order;
  for (const auto& service : shop.services) order.push_back(service.service);
  ASSERT_EQ(order.back(), "app");
  std::vector<std::string> reversed(order.rbegin(), order.rend());

  // Up: the volume, the network, then the services in order; the app only
  // after the migration completed and the web server answered its probe.
  composeplatform::Recorder up;
  std::vector<std::string> touched;
  std::vector<std::string> created;
  const auto result = Compose::up(
      shop, up.diagnostic(), [&](const std::string& key) { touched.push_back(key); },
      [&](const std::string& name) { created.push_back(name); }, up.progress());
  EXPECT_TRUE(result.reused.empty());
  EXPECT_TRUE(result.warnings.empty()) << result.warnings.front();
  EXPECT_EQ(touched, order);
  EXPECT_EQ(created, std::vector<std::string>{"shopnet"});

  std::vector<std::string> expected = stepEvents("volume data");
  for (auto& event : stepEvents("network shopnet")) expected.push_back(event);
  for (const auto& key : order) {
    if (key == "app") {
      for (const auto& wait :
           {"waiting migrate (service_completed_successfully)", "waiting web (service_healthy)"})
        for (auto& event : stepEvents(wait)) expected.push_back(event);
    }
    for (auto& event : stepEvents("service " + key)) expected.push_back(event);
  }
  EXPECT_EQ(up.events(), expected);

  const auto lines = up.lines();
  const auto passed = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("web: health probe #") && line.ends_with(" \u2014 exit 0");
  });
  ASSERT_NE(passed, lines.end()) << "no passing probe";
  EXPECT_LT(static_cast<std::size_t>(passed - lines.begin()), indexOfPrefix(lines, "app: container run "))
      << "the app was announced before the web server was healthy";
  EXPECT_TRUE(contains(lines, "hosts: syncing 2 entries for shop")) << "the migration has ended";

  // Services reach each other by service name.
  EXPECT_EQ(outputOf("shop-app", {"wget", "-q", "-O", "-", "http://web/"}), "hello-from-web\n");
  EXPECT_NE(outputOf("shop-web", {"cat", "/etc/hosts"}).find(" app shop-app # narvo-compose\n"),
            std::string::npos);

  // Listing and lookup.
  std::vector<Compose::PSRecord> rows;
  for (const auto& key : order) {
    rows.push_back({key, "shop-" + key, key == "migrate" ? "stopped" : "running", "-"});
  }
  EXPECT_EQ(Compose::ps(shop), rows);
  EXPECT_EQ(Compose::runningContainer(shop, "app"), "shop-app");
  try {
    Compose::runningContainer(shop, "migrate");
    ADD_FAILURE() << "the migration does not run";
  } catch (const Compose::Error& error) {
    EXPECT_EQ(error.kind(), Compose::Error::Case::serviceNotRunning);
  }

  // The logs of all three, each line behind its container's padded name.
  composeplatform::Recorder logs;
  Compose::logs(shop, {}, std::nullopt, {}, false, logs.output());
  const auto printed = logs.printed();
  EXPECT_TRUE(contains(printed, "shop-web      | web ready\n"));
  EXPECT_TRUE(contains(printed, "shop-migrate  | migrated\n"));
  EXPECT_TRUE(contains(printed, "shop-app      | app started\n"));
  logs.clear();
  Compose::logs(shop, {"app"}, 1, {}, false, logs.output());
  EXPECT_EQ(logs.printed(), std::vector<std::string>{"shop-app  | tick\n"});

  // Following all three prints the earlier lines of the web server and the
  // migration, only the new lines of the app, and ends once they stop; the
  // stop goes from the last service to the first.
  logs.clear();
  auto following = std::async(std::launch::async,
                              [&] { Compose::logs(shop, {}, std::nullopt, {"app"}, true, logs.output()); });
  EXPECT_TRUE(eventually([&] { return contains(logs.printed(), "shop-app      | tick\n"); }))
      << "no line followed";
  composeplatform::Recorder stop;
  EXPECT_TRUE(Compose::stop(shop, stop.progress()).empty());
  EXPECT_EQ(stop.events(), serviceSteps(reversed));
  ASSERT_EQ(following.wait_for(30s), std::future_status::ready) << "following did not end";
  following.get();
  const auto followed = logs.printed();
  EXPECT_TRUE(contains(followed, "shop-web      | web ready\n"));
  EXPECT_TRUE(contains(followed, "shop-migrate  | migrated\n"));
  EXPECT_FALSE(contains(followed, "shop-app      | app started\n"));
  EXPECT_FALSE(running("shop-web"));
  EXPECT_FALSE(running("shop-app"));

  // Start goes from the first service to the last and writes the hosts
  // entries again.
  composeplatform::Recorder start;
  EXPECT_EQ(Compose::start(shop, start.diagnostic(), start.progress()), std::vector<std::string>{});
  EXPECT_EQ(start.events(), serviceSteps(order));
  EXPECT_EQ(indexOfPrefix(start.lines(), "hosts: syncing "), 0u);
  EXPECT_TRUE(eventually([&] {
    return outputOf("shop-app", {"wget", "-q", "-O", "-", "http://web/"}) == "hello-from-web\n";
  }));

  // Restart shows only its start.
  composeplatform::Recorder restart;
  EXPECT_TRUE(Compose::restart(shop, restart.diagnostic(), restart.progress()).empty());
  EXPECT_EQ(restart.events(), serviceSteps(order));
  EXPECT_TRUE(running("shop-app"));

  // Down removes the containers, the network and, asked to, the volume.
  composeplatform::Recorder down;
  EXPECT_TRUE(
      Compose::down(shop, {}, true, std::nullopt, std::nullopt, down.diagnostic(), down.progress()).empty());
  auto downEvents = serviceSteps(reversed);
  for (auto& event : stepEvents("network shopnet")) downEvents.push_back(event);
  for (auto& event : stepEvents("volume data")) downEvents.push_back(event);
  EXPECT_EQ(down.events(), downEvents);
  EXPECT_TRUE(contains(down.lines(), "app: stopping \"shop-app\" (grace 1s)"));
  EXPECT_TRUE(ContainerService::listContainers().empty());
  EXPECT_FALSE(contains(networkNames(), "shopnet"));
  EXPECT_FALSE(contains(volumeNames(), "data"));
}

}  // namespace composelifecycletests
