/*
 * Calls the assembly helpers one at a time and checks both what they return and what they ask of a
 * fake API server. The kernel and volume tests queue replies by route, start the server, call the
 * helper and then read the recorded requests back. Replies to one route are used up in the order
 * they were queued, so the order of the calls in a test matters. The attachment tests and the
 * small helpers at the end work without a server.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../ClientTestSupport.h"
#include "JSONCoding/JSONCoding.h"
#include "Services/ContainerAPIService/Client/Utility/Utility.h"
#include "TestSupport.h"
#include "Vantrel/SystemPlatform.h"

namespace {

namespace fs = std::filesystem;
using clienttests::thrownBy;
using ContainerAPIClient::ParsedVolume;
using ContainerAPIClient::Parser;
using ContainerAPIClient::Utility;
using ContainerAPIClient::Flags::Management;
using testsupport::FakeReply;

class KernelTest : public clienttests::APIServerTest {};

TEST_F(KernelTest, KernelFileOfTheOptionsOrTheServersDefaultWithTheOptionArguments) {
  testsupport::TemporaryDirectory scratch;
  // A real file is needed, since getKernel fails with notFound when the given path does not exist.
  testsupport::writeFile(scratch / "vmlinux", "kernel");
  const auto platform = Vantrel::SystemPlatform::current();
  const Vantrel::Kernel configured("/kernels/vmlinux", platform,
                                   Vantrel::Kernel::CommandLine({"console=hvc0", "quiet"}, {"--init-flag"}));
  // One reply is enough: of the three getKernel calls below, only the one without a kernel path
  // asks the server.
  server_.answer("getDefaultKernel", FakeReply().data("kernel", JSONCoding::encode(configured)));
  server_.start();

  const auto local =
      Utility::getKernel({.kernel = (scratch / "vmlinux").string(), .kernelArgs = {"debug", "x=1"}});
  EXPECT_EQ(local.path, scratch / "vmlinux");
  EXPECT_EQ(local.platform, platform);
  // A kernel given by path starts from built-in arguments, and those of the options are added
  // behind them.
  EXPECT_EQ(local.kernelArgs(),
            (std::vector<std::string>{"console=hvc0", "tsc=reliable", "panic=0", "debug", "x=1"}));
  EXPECT_TRUE(local.initArgs().empty());

  // Without a path the server's kernel is used. Its own arguments stay in front, "debug" is
  // appended, and its init arguments are kept.
  const auto fallback = Utility::getKernel({.kernelArgs = {"debug"}});
  EXPECT_EQ(fallback.path, "/kernels/vmlinux");
  EXPECT_EQ(fallback.kernelArgs(), (std::vector<std::string>{"console=hvc0", "quiet", "debug"}));
  EXPECT_EQ(fallback.initArgs(), std::vector<std::string>{"--init-flag"});
  EXPECT_EQ(server_.onlyRequest().text("systemPlatform"), JSONCoding::encode(platform));

  // A missing kernel file fails before anything is asked.
  const auto missing = (scratch / "missing").string();
  EXPECT_EQ(thrownBy([&] { Utility::getKernel({.kernel = missing}); }),
            VantrelError(VantrelError::Code::notFound, "kernel file not found at path " + missing));
  // Still one, namely the request of the fallback call: neither the local kernel nor the missing
  // one led to a question.
  EXPECT_EQ(server_.requests().size(), 1u);
}

class VolumeTest : public clienttests::APIServerTest {
 protected:
  std::string volumeJSON = clienttests::recordFixture("volume-configuration.json");
  clienttests::RecordingLogger log;
};

TEST_F(VolumeTest, CreatedVolumesCarryTheirLabelsAndNamedOnesAreLogged) {
  server_.answer("volumeCreate", FakeReply().data("volume", volumeJSON));
  server_.answer("volumeCreate", FakeReply().data("volume", volumeJSON));
  server_.start();

  // The last value marks the volume as anonymous. Such a volume is created without the warning
  // that a named one gets.
  Utility::getOrCreateVolume({"3f1c0e6a-anonymous", "/cache", {}, true}, log.logger);
  EXPECT_TRUE(log.events->empty());
  const auto created = Utility::getOrCreateVolume({"data", "/data", {"ro"}, false}, log.logger);
  // The source is the one in the server's reply; the request holds only a name, a driver, options
  // and labels.
  EXPECT_EQ(created.source, "/var/lib/narvo/volumes/data/volume.img");
  ASSERT_EQ(log.events->size(), 1u);
  EXPECT_EQ(log.events->front().level, ContainerLog::LogLevel::warning);
  EXPECT_EQ(log.events->front().message, "named volume was automatically created");
  EXPECT_EQ(log.events->front().metadata, (ContainerLog::Metadata{{"volume", "data"}}));

  const auto requests = server_.requests(2);
  ASSERT_EQ(requests.size(), 2u);
  // The anonymous volume is labelled by a key with an empty value, the named one sends an empty
  // map. The "ro" given above belongs to the mount, so the driver options stay "{}" for both.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"3f1c0e6a-anonymous", R"({"com.veduv.container.resource.anonymous":""})"}, {"data", "{}"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(requests[i].text("volumeName"), expected[i].first);
    EXPECT_EQ(requests[i].text("volumeDriver"), "local");
    EXPECT_EQ(requests[i].type("volumeDriverOpts"), "data");
    EXPECT_EQ(requests[i].text("volumeDriverOpts"), "{}");
    EXPECT_EQ(requests[i].type("volumeLabels"), "data");
    EXPECT_EQ(requests[i].text("volumeLabels"), expected[i].second);
  }
}

TEST_F(VolumeTest, AVolumeThatExistsIsInspectedAndOtherFailuresPassThrough) {
  // The three volumeCreate replies serve the three calls below in turn; the inspect reply belongs
  // to the first call, whose volume exists already.
  server_.answer("volumeCreate", FakeReply::error("exists", "volume data already exists"));
  server_.answer("volumeInspect", FakeReply().data("volume", volumeJSON));
  server_.answer("volumeCreate", FakeReply::error("invalidArgument", "invalid volume name"));
  server_.answer("volumeCreate", FakeReply());
  server_.start();

  EXPECT_EQ(Utility::getOrCreateVolume({"data", "/data", {}, false}, log.logger).name, "data");
  // The volume was found, not made, so the warning about automatic creation must not appear.
  EXPECT_TRUE(log.events->empty());
  EXPECT_EQ(thrownBy([&] {
              Utility::getOrCreateVolume({"Bad!", "/data", {}, false}, log.logger);
            }),
            VantrelError(VantrelError::Code::invalidArgument, "invalid volume name"));
  // The third reply reports success but carries no volume, which is turned into a storage error
  // instead of an empty result.
  const auto noVolume = thrownBy<ContainerResource::VolumeError>([&] {
    Utility::getOrCreateVolume({"data", "/data", {}, false}, log.logger);
  });
  EXPECT_EQ(noVolume.kind(), ContainerResource::VolumeError::Kind::storageError);

  const auto requests = server_.requests(4);
  ASSERT_EQ(requests.size(), 4u);
  // Four requests come from three calls: create and inspect for the first, then one create each.
  // Index 1 is therefore the inspection.
  EXPECT_EQ(requests[1].route, "volumeInspect");
  EXPECT_EQ(requests[1].text("volumeName"), "data");
}

// A flat copy of the checked fields, so that whole lists can be compared with one ==.
struct Attachment {
  std::string network;
  std::string hostname;
  std::optional<std::string> mac;
  std::optional<std::uint32_t> mtu;
  friend bool operator==(const Attachment&, const Attachment&) = default;
};

std::vector<Attachment> attachments(const std::string& id, const std::optional<std::string>& builtin,
                                    const std::vector<Parser::ParsedNetwork>& networks,
                                    const std::optional<std::string>& domain) {
  std::vector<Attachment> result;
  for (const auto& a : Utility::getAttachmentConfigurations(id, builtin, networks, domain)) {
    std::optional<std::string> mac;
    // The address is compared as text, and stays empty when the attachment has none.
    if (a.options().macAddress()) mac = a.options().macAddress()->description();
    result.push_back({a.network(), a.options().hostname(), mac, a.options().mtu()});
  }
  return result;
}

TEST(Attachments, HostNamesMTUsAndMACAddresses) {
  using Networks = std::vector<Parser::ParsedNetwork>;
  // The first attachment gets the domain and a closing dot: "web" with "test" gives "web.test.".
  // An id that contains a dot already gets only the closing dot, and without a domain the id stays
  // as it is. Later networks get the bare id, as "back" shows. Without an MTU of its own a network
  // gets 1280.
  const struct {
    std::string id;
    std::optional<std::string> builtin;
    Networks networks;
    std::optional<std::string> domain;
    std::vector<Attachment> expected;
  } cases[] = {
      {"web", "default", {}, "test", {{"default", "web.test.", std::nullopt, 1280}}},
      {"web.app", "default", {}, "test", {{"default", "web.app.", std::nullopt, 1280}}},
      {"web", "default", {}, std::nullopt, {{"default", "web", std::nullopt, 1280}}},
      {"web",
       std::nullopt,
       {{"default", std::nullopt, std::nullopt}},
       "test",
       {{"default", "web.test.", std::nullopt, 1280}}},
      {"web",
       "default",
       {{"front", "02:42:ac:11:00:02", 9000}, {"back", std::nullopt, std::nullopt}},
       "test",
       {{"front", "web.test.", "02:42:ac:11:00:02", 9000}, {"back", "web", std::nullopt, 1280}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(attachments(c.id, c.builtin, c.networks, c.domain), c.expected) << c.id;

  // With an empty network list the builtin network is the one to attach to, so its absence is an
  // error.
  EXPECT_EQ(thrownBy([] { Utility::getAttachmentConfigurations("web", std::nullopt, {}, "test"); }),
            VantrelError(VantrelError::Code::invalidState, "builtin network is not present"));
  // Every MAC address is checked before anything else.
  EXPECT_EQ(thrownBy([] {
              Utility::getAttachmentConfigurations(
                  "web", std::nullopt,
                  {{"a", "02:42:ac:11:00:02", std::nullopt}, {"b", "02:42", std::nullopt}}, {});
            }),
            VantrelError(VantrelError::Code::invalidArgument,
                         "invalid MAC address format 02:42, expected format: XX:XX:XX:XX:XX:XX"));
}

TEST(Attachments, MACAddressPattern) {
  // Colons and hyphens may be mixed within one address, and so may upper and lower case.
  for (const std::string good : {"02:42:ac:11:00:02", "02-42-AC-11-00-02", "02:42-aC:11-00:02"})
    EXPECT_NO_THROW(Utility::validMACAddress(good)) << good;
  // Rejected in turn: five groups, seven groups, a digit that is not hexadecimal, no separators,
  // and an empty text.
  for (const std::string bad :
       {"02:42:ac:11:00", "02:42:ac:11:00:02:03", "02:42:ac:11:00:0g", "0242ac110002", ""}) {
    EXPECT_EQ(thrownBy([&] { Utility::validMACAddress(bad); }),
              VantrelError(VantrelError::Code::invalidArgument,
                           "invalid MAC address format " + bad + ", expected format: XX:XX:XX:XX:XX:XX"));
  }
}

TEST(SmallHelpers, IdsDigestsInfraImagesAndKeyValuePairs) {
  EXPECT_EQ(Utility::createContainerID("web"), "web");
  const auto generated = Utility::createContainerID(std::nullopt);
  // 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(generated.size(), 36u);
  // Python parses the id and prints it in canonical form; equality proves that it was in that
  // form, lower case included.
  EXPECT_EQ(generated,
            testsupport::runExpectingSuccess(
                {"python3", "-c", "import sys, uuid; print(uuid.UUID(sys.argv[1]), end='')", generated}));
  EXPECT_NE(generated, Utility::createContainerID(std::nullopt));

  EXPECT_TRUE(Utility::isInfraImage("builder:1", "builder:1", "init:1"));
  EXPECT_TRUE(Utility::isInfraImage("init:1", "builder:1", "init:1"));
  // The reference must match exactly: a registry and repository prefix in front of the same name
  // makes it a different image.
  EXPECT_FALSE(Utility::isInfraImage("docker.io/library/init:1", "builder:1", "init:1"));

  // The text up to the first colon is removed and at most 12 characters of the rest are kept. So
  // "a:b:c" becomes "b:c", and "short" passes unchanged.
  const std::vector<std::pair<std::string, std::string>> digests = {
      {"sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", "0123456789ab"},
      {"short", "short"},
      {"sha256:", ""},
      {"a:b:c", "b:c"},
  };
  for (const auto& [digest, trimmed] : digests) EXPECT_EQ(Utility::trimDigest(digest), trimmed) << digest;

  // Pairs are split at the first "=", so "b=x=y" gives the value "x=y". An entry with nothing on
  // one side of the sign is kept whole as a key with an empty value. For a repeated key the last
  // value wins.
  EXPECT_EQ(Utility::parseKeyValuePairs({"a=1", "b=x=y", "flag", "=lead", "trail=", "a=2"}),
            (std::map<std::string, std::string>{
                {"a", "2"}, {"b", "x=y"}, {"flag", ""}, {"=lead", ""}, {"trail=", ""}}));
}

}  // namespace
