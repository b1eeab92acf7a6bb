// The conversion of run options into a container configuration, against the
// images service process (pulling from a TLS registry on 127.0.0.1) and a
// fake API server for the kernel, volumes and networks.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "../ClientTestSupport.h"
#include "JSONCoding/JSONCoding.h"
#include "LiveImagesService.h"
#include "Services/ContainerAPIService/Client/ClientImage.h"
#include "Services/ContainerAPIService/Client/Utility/Utility.h"
#include "TestImages.h"
#include "Vantrel/SystemPlatform.h"
#include "VantrelError/VantrelError.h"

namespace {

namespace fs = std::filesystem;
using namespace imagesservicetest;
using clienttests::jsonArray;
using clienttests::networkJSON;
using clienttests::thrownBy;
using ContainerAPIClient::ClientImage;
using ContainerAPIClient::Utility;
using ContainerPersistence::ContainerSystemConfig;
using TerminalProgress::ProgressUpdateEvent;
using testsupport::FakeReply;
using Code = VantrelError::Code;
namespace Flags = ContainerAPIClient::Flags;

// Every batch the handler was given, in arrival order.
class RecordedBatches {
 public:
  // The handler refers to this object by pointer, so the recorder must live until the conversion
  // that uses it has returned.
  TerminalProgress::ProgressHandler handler() {
    return [this](std::vector<ProgressUpdateEvent> events) {
      std::lock_guard lock(mutex_);
      batches_.push_back(std::move(events));
    };
  }
  // Returns a copy, so the caller can walk through the batches without holding the lock.
  std::vector<std::vector<ProgressUpdateEvent>> batches() {
    std::lock_guard lock(mutex_);
    return batches_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::vector<ProgressUpdateEvent>> batches_;
};

// Replaces every occurrence of every placeholder. The search starts again from the beginning after
// each replacement, so a value must not contain its own placeholder and a placeholder must not be
// empty; either would keep the loop running forever.
std::string replaced(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [placeholder, value] : values)
    for (std::size_t at; (at = text.find(placeholder)) != std::string::npos;)
      text.replace(at, placeholder.size(), value);
  return text;
}

// SetUp builds the surroundings in order of need: images, registry, images service, configuration,
// API server. A test then queues replies, starts the server and calls convert(), which hands the
// configuration and the recording logger to the code under test.
class ContainerConfigFromFlags : public ::testing::Test {
 protected:
  void SetUp() override {
    NARVO_REQUIRE_TEST_REGISTRY();
    registry.emplace();
    VantrelOCI::ImageConfig appConfig;
    // This command is what a conversion without arguments falls back to. MODE is set here and
    // again by one test's options, so both sources meet in one variable.
    appConfig.cmd = std::vector<std::string>{"/bin/app", "--serve"};
    appConfig.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "MODE=image"};
    appConfig.workingDir = "/srv";
    appConfig.stopSignal = "SIGQUIT";
    // The host's platform and the other common one, so that either can be asked for.
    PlatformImage app;
    app.config = appConfig;
    // Copied after the configuration was set, so both platforms share it and differ in the
    // platform alone.
    PlatformImage otherApp = app;
    otherApp.platform = VantrelOCI::Platform(otherArchitecture, "linux");
    writeImage(layout.path(), "app", {app, otherApp});
    registry->seed(layout.path(), "app", "narvo/app:v1");
    // Only one platform is written for the init image, which later lets a test see that it is
    // fetched for the host even when the container asks for the other architecture.
    PlatformImage init;
    init.files = {{"sbin/vminitd", "init\n"}};
    writeImage(layout.path(), "init", {init});
    registry->seed(layout.path(), "init", "narvo/init:v1");

    // The registry must be running by now: its address, login and certificate go into the
    // service's environment, so that the service can pull from it over TLS.
    service.emplace(
        std::map<std::string, std::string>{{"CONTAINER_REGISTRY_HOST", registry->registry.hostAndPort()},
                                           {"CONTAINER_REGISTRY_USER", TestRegistry::username},
                                           {"CONTAINER_REGISTRY_TOKEN", TestRegistry::password},
                                           {"SSL_CERT_FILE", registry->registry.certificateFile().string()}},
        reference("narvo/init:v1"));
    // The values differ from the ones the tests give as options, so their origin can be told: 3
    // CPUs, 1536m (1610612736 bytes) and the domain test.internal.
    config = ContainerSystemConfig(
        ContainerPersistence::BuildConfig(),
        ContainerPersistence::ContainerConfig(3, ContainerPersistence::MemorySize("1536m")),
        ContainerPersistence::DNSConfig("test.internal"), ContainerPersistence::KernelConfig(),
        ContainerPersistence::MachineConfig::defaultConfig(), ContainerPersistence::NetworkConfig(),
        ContainerPersistence::RegistryConfig(),
        ContainerPersistence::VminitConfig(reference("narvo/init:v1")));
    // Created but not started. Each test queues its replies first and then calls start().
    server.emplace();
  }

  std::string reference(const std::string& repositoryAndTag) const {
    return registry->reference(repositoryAndTag);
  }

  // The default kernel the fake server hands out.
  void answerKernel() {
    // Queues a single reply, so a test calls this once for each conversion that asks for the
    // default kernel.
    server->answer("getDefaultKernel", FakeReply().data("kernel", JSONCoding::encode(defaultKernel)));
  }
  // Three volumes, in this order: one made, one that exists already (and is
  // then inspected), one made.
  void answerVolumes() {
    // The replies for made and inspected volumes hold the same record, so tests tell the volumes
    // apart by the names in the requests.
    const auto volume = clienttests::recordFixture("volume-configuration.json");
    server->answer("volumeCreate", FakeReply().data("volume", volume));
    server->answer("volumeCreate", FakeReply::error("exists", "volume named already exists"));
    server->answer("volumeInspect", FakeReply().data("volume", volume));
    server->answer("volumeCreate", FakeReply().data("volume", volume));
  }
  // "<route> <volume name>" of each request about volumes.
  static std::vector<std::string> volumeRoutesOf(const std::vector<testsupport::RecordedRequest>& requests) {
    // Only network look-ups are left out; a kernel request would be listed as well. Tests that use
    // this therefore give a kernel file of their own.
    std::vector<std::string> volumeRoutes;
    for (const auto& request : requests)
      if (request.route != "networkList")
        volumeRoutes.push_back(request.route + " " + request.text("volumeName"));
    return volumeRoutes;
  }
  // Each look-up uses up one reply, so `times` is the number of look-ups the conversions of a test
  // make together.
  void answerNetworks(const std::vector<std::string>& networks, int times) {
    for (int i = 0; i < times; ++i)
      server->answer("networkList", FakeReply().data("networkResources", jsonArray(networks)));
  }

  // Fixes what the tests do not vary: the id "web", the app image, and default registry and fetch
  // options. An empty handler means that no progress is reported.
  Utility::ContainerCreation convert(const std::vector<std::string>& arguments, const Flags::Process& process,
                                     const Flags::Management& management,
                                     const Flags::Resource& resource = {},
                                     const TerminalProgress::ProgressHandler& progress = {}) {
    return Utility::containerConfigFromFlags("web", reference("narvo/app:v1"), arguments, process, management,
                                             resource, Flags::Registry{}, Flags::ImageFetch{}, config,
                                             progress, log.logger);
  }

  // The golden file with the values of this run (registry port, image
  // digest, host platform) put in, compared as JSON values.
  void expectGolden(ContainerResource::ContainerConfiguration configuration, const std::string& golden) {
    // The creation time changes with every run, so it is set to the fixed value before comparing.
    configuration.creationDate = JSONCoding::Date(724953600.5);
    // Looked up after the conversion, which has fetched the image; before that, get() would throw.
    const auto pulled = ClientImage::get(reference("narvo/app:v1"), config);
    // The platform is inserted as JSON text, not as a quoted string, so the file becomes valid
    // JSON only after the replacement.
    const auto expected =
        replaced(testsupport::readFile(testsupport::fixturesDir() / "ContainerAPIClient" / golden),
                 {{"${REFERENCE}", pulled.reference()},
                  {"${DIGEST}", pulled.digest()},
                  {"${INDEX_SIZE}", std::to_string(pulled.descriptor().size)},
                  {"${SHARED}", (scratch / "shared").string()},
                  {"${PLATFORM}", JSONCoding::encode(VantrelOCI::Platform::current())}});
    // Comparing parsed values makes key order and white space irrelevant.
    EXPECT_EQ(nlohmann::json::parse(JSONCoding::encode(configuration)), nlohmann::json::parse(expected));
  }

  // Lists the routes in the order the server received the requests, so tests can check the
  // sequence of steps as well as the number of calls.
  std::vector<std::string> routes() const {
    std::vector<std::string> result;
    for (const auto& request : server->requests()) result.push_back(request.route);
    return result;
  }

  // A kernel file of the options, so that no kernel is asked for.
  fs::path localKernel() const {
    const auto path = scratch / "vmlinux";
    // Written on the first call only; later calls in the same test return the same path.
    if (!fs::exists(path)) testsupport::writeFile(path, "kernel");
    return path;
  }

  // Must stay above otherArchitecture, which is computed from it: members are initialised in the
  // order of their declaration.
  const std::string hostArchitecture = VantrelOCI::Platform::current().architecture();
  const std::string otherArchitecture = hostArchitecture == "arm64" ? "amd64" : "arm64";
  testsupport::TemporaryDirectory layout;
  testsupport::TemporaryDirectory scratch;
  // These are optional so that SetUp can start them one after another, once their inputs exist.
  // They are destroyed in reverse, so the service is gone before the registry it pulls from.
  std::optional<TestRegistry> registry;
  std::optional<LiveImagesService> service;
  std::optional<testsupport::FakeAPIServer> server;
  ContainerSystemConfig config;
  clienttests::RecordingLogger log;
  // Removes the variable for the length of each test. A value in the developer's shell would
  // otherwise choose the platform of every conversion.
  testsupport::ScopedEnvironmentVariable noDefaultPlatform{"CONTAINER_DEFAULT_PLATFORM", std::nullopt};
  const Vantrel::Kernel defaultKernel{"/kernels/vmlinux", Vantrel::SystemPlatform::current(),
                                      Vantrel::Kernel::CommandLine({"console=hvc0"}, {"--init-flag"})};
};

TEST_F(ContainerConfigFromFlags, RealisticOptionsGiveTheGoldenConfiguration) {
  // One reply for each of the two conversions in this test.
  answerKernel();
  answerKernel();
  server->answer("volumeCreate",
                 FakeReply().data("volume", clienttests::recordFixture("volume-configuration.json")));
  // Five look-ups: three in the first conversion (the builtin network, then "default" and
  // "backend") and two in the second (the builtin network, then "default").
  answerNetworks({networkJSON("default", true), networkJSON("backend", false)}, 5);
  server->start();
  // The source of the bind mount below, made before the conversion that refers to it.
  fs::create_directories(scratch / "shared");

  RecordedBatches progress;
  const auto creation =
      convert({"/bin/app", "--port", "8080"},
              {.env = {"MODE=option", "DEBUG=1"}, .user = "1000:1000", .ulimits = {"nofile=1024:2048"}},
              {.capAdd = {"NET_RAW"},
               .capDrop = {"MKNOD"},
               .dns = {.nameservers = {"10.0.0.2"}, .options = {"ndots:2"}, .searchDomains = {"corp.test"}},
               .kernelArgs = {"quiet"},
               .labels = {"tier=web", "owner=ops"},
               .maskedPaths = {"/proc/secret"},
               .mounts = {"type=bind,source=" + (scratch / "shared").string() + ",target=/shared,readonly"},
               .networks = {"default", "backend,mtu=9000"},
               .publishPorts = {"127.0.0.1:8080:80", "9000-9001:9000-9001/udp"},
               .readOnly = true,
               .shmSize = "64m",
               .tmpFs = {"/run"},
               .volumes = {"data:/data:ro"}},
              {.cpus = 2, .memory = "2g"}, progress.handler());

  expectGolden(creation.configuration, "configuration-from-options.json");

  // No kernel path was given, so the server's kernel is used, with "quiet" from the options behind
  // its own argument.
  EXPECT_EQ(creation.kernel.path, "/kernels/vmlinux");
  EXPECT_EQ(creation.kernel.kernelArgs(), (std::vector<std::string>{"console=hvc0", "quiet"}));
  // The configured init image was fetched, but no init image option was given.
  EXPECT_FALSE(creation.initImage.has_value());
  // get() throws for an image that has not been fetched, so returning at all proves that the init
  // image is present.
  EXPECT_NO_THROW(ClientImage::get(reference("narvo/init:v1"), config));

  // The platform is asked in the order of the steps: kernel, volume, the
  // builtin network, then every attached network once more.
  EXPECT_EQ(routes(), (std::vector<std::string>{"getDefaultKernel", "volumeCreate", "networkList",
                                                "networkList", "networkList"}));
  // The network look-ups share one connection.
  const auto requests = server->requests();
  // Indexes 2 to 4 are the three network look-ups in the list of routes above.
  EXPECT_EQ(requests[2].connection, requests[3].connection);
  EXPECT_EQ(requests[2].connection, requests[4].connection);

  // Each phase is announced by one batch of two events; the image's own
  // progress comes between the announcements.
  std::vector<std::pair<std::string, std::string>> announced;
  std::size_t fetchEvents = 0;
  for (const auto& batch : progress.batches()) {
    if (batch.front().kind() != ProgressUpdateEvent::Kind::setDescription) {
      // Exactly one announcement so far means that "Fetching image" has been made and "Unpacking
      // image" has not. Only events from that stretch are counted as the image's own progress.
      if (announced.size() == 1) fetchEvents += batch.size();
      continue;
    }
    // Fatal, because the second event is read right after.
    ASSERT_EQ(batch.size(), 2u);
    ASSERT_EQ(batch[1].kind(), ProgressUpdateEvent::Kind::setItemsName);
    announced.emplace_back(batch[0].text(), batch[1].text());
  }
  EXPECT_EQ(announced,
            (std::vector<std::pair<std::string, std::string>>{{"Fetching image", "blobs"},
                                                              {"Unpacking image", "entries"},
                                                              {"Fetching kernel", "binary"},
                                                              {"Fetching init image", "blobs"},
                                                              {"Unpacking init image", "entries"}}));
  // The number depends on how the transfer is reported, so only the presence of progress is
  // required.
  EXPECT_GT(fetchEvents, 0u);

  // With no options at all: the image's command, the system configuration's
  // resources and DNS domain, the builtin network.
  expectGolden(convert({}, {}, {}).configuration, "configuration-from-no-options.json");
}

TEST_F(ContainerConfigFromFlags, PlatformOptionThenEnvironmentThenOperatingSystemAndArchitecture) {
  server->start();
  // A local kernel and the network "none" leave nothing to ask the server, which is why no replies
  // are queued here and no requests are expected at the end.
  const Flags::Management defaults{.kernel = localKernel().string(), .networks = {"none"}};
  const auto platformOf = [&](const Flags::Management& management) {
    return convert({"/bin/true"}, {}, management).configuration;
  };
  const VantrelOCI::Platform host(hostArchitecture, "linux");
  const VantrelOCI::Platform other(otherArchitecture, "linux");

  auto management = defaults;
  // With neither a platform option nor the variable set, the architecture option decides. The
  // other architecture is chosen, since the host's could also be the result of ignoring the
  // option.
  management.arch = otherArchitecture;
  auto configuration = platformOf(management);
  EXPECT_EQ(configuration.platform, other);
  // Only an amd64 container on an arm64 host runs translated.
  EXPECT_EQ(configuration.rosetta, hostArchitecture == "arm64" && otherArchitecture == "amd64");
  {
    // Set only until the end of this block. The host's platform expected right after it shows that
    // the variable has no effect once it is removed.
    testsupport::ScopedEnvironmentVariable variable("CONTAINER_DEFAULT_PLATFORM",
                                                    "linux/" + otherArchitecture);
    EXPECT_EQ(platformOf(defaults).platform, other);  // the variable beats the architecture option
    management = defaults;
    // The variable still names the other architecture at this point, so getting the host's can
    // only be due to the option.
    management.platform = "linux/" + hostArchitecture;
    EXPECT_EQ(platformOf(management).platform, host);  // the platform option beats the variable
  }
  EXPECT_EQ(platformOf(defaults).platform, host);

  // The init image has the host's platform only: it is fetched for the host
  // whatever the container asks for.
  EXPECT_EQ(ClientImage::get(reference("narvo/init:v1"), config).index().manifests.size(), 1u);
  EXPECT_TRUE(server->requests().empty());

  management = defaults;
  // An operating system without an architecture is no complete platform and is rejected, not
  // completed from the host.
  management.platform = "linux";
  EXPECT_EQ(thrownBy([&] { platformOf(management); }).code, Code::invalidArgument);
}

// A run that fails must leave nothing behind, least of all one more volume
// at every try.
TEST_F(ContainerConfigFromFlags, AFailedAssemblyLeavesNoVolumesBehind) {
  answerVolumes();
  // One reply for each of the two volumes that are made. The third volume existed before and must
  // not be deleted.
  server->answer("volumeDelete", FakeReply());
  server->answer("volumeDelete", FakeReply());
  answerNetworks({networkJSON("default", true)}, 2);
  server->start();
  // Three volumes, handled in this order: an anonymous one for /cache, "existing", and "other"
  // from the mount option.
  Flags::Management management{.kernel = localKernel().string(),
                               .mounts = {"type=volume,source=other,target=/other"},
                               .volumes = {"/cache", "existing:/existing"}};

  // An option text that does not parse fails before the platform is asked anything.
  for (const auto& [field, value] :
       std::vector<std::pair<std::vector<std::string> Flags::Management::*, std::string>>{
           {&Flags::Management::publishPorts, "not-a-port"},
           {&Flags::Management::labels, ""},
           {&Flags::Management::networks, "default,mtu=many"}}) {
    // A fresh copy for each row, so a bad value from one row cannot cause the failure of the next.
    auto failing = management;
    (failing.*field).push_back(value);
    EXPECT_EQ(thrownBy([&] { convert({"/bin/true"}, {}, failing); }).code, Code::invalidArgument) << value;
  }
  // The size of shared memory is a single value and not a list, so it does not fit the table
  // above. Here any exception will do.
  auto shm = management;
  shm.shmSize = "lots";
  EXPECT_ANY_THROW(convert({"/bin/true"}, {}, shm));
  // No request was made, so the queued replies are all still there for the second half of the
  // test.
  EXPECT_TRUE(routes().empty());
  // The image was not fetched either: the options were rejected before that step.
  EXPECT_THROW(ClientImage::get(reference("narvo/app:v1"), config), VantrelError);

  // A failure the platform finds after volumes were made removes those it
  // made, and only those.
  management.networks = {"missing"};
  EXPECT_EQ(thrownBy([&] { convert({"/bin/true"}, {}, management); }).code, Code::notFound);
  const auto requests = server->requests();
  const auto volumeRoutes = volumeRoutesOf(requests);
  // Three creations, one inspection and two deletions. The check is fatal since the first request
  // is read next.
  ASSERT_EQ(volumeRoutes.size(), 6u) << testing::PrintToString(volumeRoutes);
  // The name of an anonymous volume is generated in each run, so it is taken from the first
  // request.
  const std::string anonymous = requests.at(0).text("volumeName");
  EXPECT_EQ(volumeRoutes, (std::vector<std::string>{"volumeCreate " + anonymous, "volumeCreate existing",
                                                    "volumeInspect existing", "volumeCreate other",
                                                    "volumeDelete " + anonymous, "volumeDelete other"}));
}

TEST_F(ContainerConfigFromFlags, NetworksVolumesPortsAndWhatTheSystemConfigurationDefaults) {
  answerVolumes();
  // Two look-ups: one finds the builtin network, the other resolves it as the attached network.
  answerNetworks({networkJSON("default", true)}, 2);
  server->start();
  const auto kernel = localKernel().string();

  // No networks: the builtin one, looked up once more; no resources: the
  // system configuration's; DNS present with the configured domain.
  auto creation = convert({"/bin/true"}, {},
                          {.initImage = reference("narvo/init:v1"),
                           .kernel = kernel,
                           .mounts = {"type=volume,source=other,target=/other"},
                           .tmpFs = {"/tmp"},
                           .volumes = {"/cache", "named:/named"}});
  auto configuration = creation.configuration;
  ASSERT_EQ(configuration.networks.size(), 1u);
  EXPECT_EQ(configuration.networks[0].network(), "default");
  // The id, the configured domain and the closing dot.
  EXPECT_EQ(configuration.networks[0].options().hostname(), "web.test.internal.");
  EXPECT_EQ(configuration.networks[0].options().mtu(), 1280u);
  EXPECT_EQ(configuration.resources.cpus, 3);
  EXPECT_EQ(configuration.resources.memoryInBytes, 1536u * 1024 * 1024);
  ASSERT_TRUE(configuration.dns.has_value());
  EXPECT_EQ(configuration.dns->domain(), "test.internal");
  // No name servers are invented: the DNS part is present although its list is empty.
  EXPECT_TRUE(configuration.dns->nameservers().empty());
  EXPECT_EQ(configuration.runtimeHandler, "container-runtime-linux");
  EXPECT_EQ(creation.initImage, reference("narvo/init:v1"));
  EXPECT_EQ(creation.kernel.path, kernel);

  // tmpfs first, then the volume values, then the mount values, each volume
  // found or made in that order.
  std::vector<std::string> destinations;
  for (const auto& mount : configuration.mounts) destinations.push_back(mount.destination);
  EXPECT_EQ(destinations, (std::vector<std::string>{"/tmp", "/cache", "/named", "/other"}));
  const auto requests = server->requests();
  const auto volumeRoutes = volumeRoutesOf(requests);
  ASSERT_EQ(volumeRoutes.size(), 4u);
  // rfind with position 0 can match only at the beginning, so this tests for a prefix; the
  // generated name behind it is unknown.
  EXPECT_EQ(volumeRoutes[0].rfind("volumeCreate ", 0), 0u);
  EXPECT_EQ(requests[0].text("volumeLabels"), R"({"com.veduv.container.resource.anonymous":""})");
  // The mount carries the name that was sent, not the one in the server's reply, which is the same
  // record for each volume.
  EXPECT_EQ(configuration.mounts[1].volumeName(), requests[0].text("volumeName"));
  EXPECT_EQ(std::vector(volumeRoutes.begin() + 1, volumeRoutes.end()),
            (std::vector<std::string>{"volumeCreate named", "volumeInspect named", "volumeCreate other"}));
  // Four requests about volumes and two about networks. This number is the baseline for the check
  // further down.
  EXPECT_EQ(routes().size(), 6u);

  // "none" alone asks nothing about networks; beside anything it fails.
  const Flags::Management none{
      .kernel = kernel, .networks = {"none"}, .dnsDisabled = true, .runtime = "other-runtime"};
  configuration = convert({"/bin/true"}, {}, none).configuration;
  EXPECT_TRUE(configuration.networks.empty());
  EXPECT_FALSE(configuration.dns.has_value());
  EXPECT_EQ(configuration.runtimeHandler, "other-runtime");
  // Even "none" given twice counts as standing beside another network.
  for (const auto& networks : {std::vector<std::string>{"none", "none"}, {"default", "none"}}) {
    auto management = none;
    management.networks = networks;
    EXPECT_EQ(thrownBy([&] { convert({"/bin/true"}, {}, management); }),
              VantrelError(Code::unsupported, "no other networks may be created along with network none"));
  }
  // Still six: neither the successful conversion with "none" nor the two failing ones asked the
  // server for anything.
  EXPECT_EQ(routes().size(), 6u);

  // Published ports: at most 64, and no host port twice on one protocol.
  std::vector<std::string> sixtyFour;
  // Host ports 10000 to 10063 are distinct, while container port 80 may be repeated.
  for (int port = 0; port < 64; ++port) sixtyFour.push_back(std::to_string(10000 + port) + ":80");
  auto ports = none;
  ports.publishPorts = sixtyFour;
  EXPECT_EQ(convert({"/bin/true"}, {}, ports).configuration.publishedPorts.size(), 64u);
  // The 65th entry uses a free host port, so the failure can only come from the number of entries.
  ports.publishPorts.push_back("20000:80");
  EXPECT_EQ(thrownBy([&] { convert({"/bin/true"}, {}, ports); }),
            VantrelError(Code::invalidArgument, "cannot exceed more than 64 port publish descriptors"));
  // The same host port is allowed twice here because the protocols differ.
  ports.publishPorts = {"8080:80/tcp", "8080:80/udp"};
  EXPECT_EQ(convert({"/bin/true"}, {}, ports).configuration.publishedPorts.size(), 2u);
  // The range covers 8080, 8081 and 8082, so the single port 8082 collides with its last one. Both
  // use the same protocol, as neither names one.
  ports.publishPorts = {"8080-8082:80-82", "8082:90"};
  EXPECT_EQ(
      thrownBy([&] { convert({"/bin/true"}, {}, ports); }),
      VantrelError(Code::invalidArgument, "host ports for different publish port specs may not overlap"));

  auto rosetta = none;
  rosetta.rosetta = true;
  // The outcome depends on the machine running the test: an arm64 host accepts the option, any
  // other host reports it as unsupported.
  if (hostArchitecture == "arm64") {
    EXPECT_TRUE(convert({"/bin/true"}, {}, rosetta).configuration.rosetta);
  } else {
    EXPECT_EQ(thrownBy([&] { convert({"/bin/true"}, {}, rosetta); }),
              VantrelError(Code::unsupported, "--rosetta flag requires an arm64 host"));
  }
}

}  // namespace
