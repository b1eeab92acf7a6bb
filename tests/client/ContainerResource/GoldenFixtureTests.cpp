// Every record reads its hand-written fixture and writes it back byte for byte.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ContainerResource/Attachment.h"
#include "ContainerResource/ContainerConfiguration.h"
#include "ContainerResource/ContainerOptions.h"
#include "ContainerResource/ContainerSnapshot.h"
#include "ContainerResource/ContainerStats.h"
#include "ContainerResource/Filesystem.h"
#include "ContainerResource/ImageDescription.h"
#include "ContainerResource/ImageResource.h"
#include "ContainerResource/ManagedContainer.h"
#include "ContainerResource/Network.h"
#include "ContainerResource/ProcessConfiguration.h"
#include "ContainerResource/PublishPort.h"
#include "ContainerResource/RegistryResource.h"
#include "ContainerResource/ResourceLabels.h"
#include "ContainerResource/Volume.h"
#include "RecordTestSupport.h"

namespace {

using namespace ContainerResource;
using recordtests::fixture;
using recordtests::roundTrip;

// Ties a fixture name to the function that decodes and re-encodes it. std::function hides the
// record type, which lets instances of one template for many types share a single table.
struct Golden {
  const char* file;
  std::function<std::string(const std::string&)> roundTrip;
};

TEST(GoldenFixtures, EveryRecordReadsAndRewritesItsFixtureExactly) {
  // A row wrapped in std::vector reads a fixture whose top level is an array, so one file can hold
  // several variants of a record. A new record needs both a fixture file and a row here; a file
  // without a row isn't tested.
  const std::vector<Golden> cases = {
      {"labels.json", roundTrip<ResourceLabels>},
      {"image-description.json", roundTrip<ImageDescription>},
      {"filesystems.json", roundTrip<std::vector<Filesystem>>},
      {"publish-ports.json", roundTrip<std::vector<PublishPort>>},
      {"publish-sockets.json", roundTrip<std::vector<PublishSocket>>},
      {"process-configurations.json", roundTrip<std::vector<ProcessConfiguration>>},
      {"attachment-configurations.json", roundTrip<std::vector<AttachmentConfiguration>>},
      {"attachments.json", roundTrip<std::vector<Attachment>>},
      {"container-stats.json", roundTrip<std::vector<ContainerStats>>},
      {"container-configuration.json", roundTrip<ContainerConfiguration>},
      {"container-snapshot.json", roundTrip<ContainerSnapshot>},
      {"container-status.json", roundTrip<ContainerStatus>},
      {"create-options.json", roundTrip<std::vector<ContainerCreateOptions>>},
      {"stop-options.json", roundTrip<std::vector<ContainerStopOptions>>},
      {"list-filters.json", roundTrip<std::vector<ContainerListFilters>>},
      {"managed-container.json", roundTrip<ManagedContainer>},
      {"network-configuration.json", roundTrip<NetworkConfiguration>},
      {"network-status.json", roundTrip<NetworkStatus>},
      {"network-resource.json", roundTrip<NetworkResource>},
      {"volume-configuration.json", roundTrip<VolumeConfiguration>},
      {"volume-resource.json", roundTrip<VolumeResource>},
      {"image-resource.json", roundTrip<ImageResource>},
      {"registry-resource.json", roundTrip<RegistryResource>},
  };
  for (const auto& c : cases) {
    // The same text serves as input and as expected output. Spacing, member order and the end of
    // the file must therefore match what the encoder writes, and a member that decoding drops
    // shows up as a difference.
    std::string text = fixture(c.file);
    EXPECT_EQ(c.roundTrip(text), text) << c.file;
  }
}

// The fixtures are read into the members they name, not merely echoed.
TEST(GoldenFixtures, ContainerConfigurationFixtureFillsEveryMember) {
  // A round trip alone can't tell whether two members were swapped both on reading and on writing.
  // Naming each member with its expected value catches that.
  auto value = recordtests::decode<ContainerConfiguration>(fixture("container-configuration.json"));
  EXPECT_EQ(value.id, "web");
  EXPECT_EQ(value.image.reference(), "docker.io/library/alpine:3.20");
  // The size checks that come before an index are ASSERTs, so a short list ends the test instead
  // of reading past its end.
  ASSERT_EQ(value.mounts.size(), 1u);
  EXPECT_TRUE(value.mounts[0].isTmpfs());
  ASSERT_EQ(value.publishedPorts.size(), 1u);
  EXPECT_EQ(value.publishedPorts[0].hostPort(), 8080);
  ASSERT_EQ(value.publishedSockets.size(), 1u);
  EXPECT_EQ(value.publishedSockets[0].hostPath, "/tmp/narvo/app.sock");
  EXPECT_EQ(value.labels.at("tier"), "web");
  EXPECT_EQ(value.sysctls.at("net.ipv4.ip_forward"), "1");
  ASSERT_EQ(value.networks.size(), 1u);
  EXPECT_EQ(value.networks[0].options().hostname(), "web");
  // The optional is dereferenced on the next line, so its presence has to be settled first.
  ASSERT_TRUE(value.dns.has_value());
  EXPECT_EQ(value.dns->domain(), "example.test");
  EXPECT_EQ(value.initProcess.user, ProcessConfiguration::User::raw("www-data"));
  EXPECT_EQ(value.platform.architecture(), "arm64");
  EXPECT_EQ(value.resources.cpus, 2);
  // 10 GiB, or 10 x 1024 x 1024 x 1024 bytes. It is larger than 4294967295, so a member of only 32
  // bits couldn't hold it.
  EXPECT_EQ(value.resources.storage, 10737418240u);
  EXPECT_TRUE(value.ssh);
  EXPECT_TRUE(value.readOnly);
  EXPECT_TRUE(value.useInit);
  // The one false value among these four flags, so mixing it up with one of the other three fails.
  EXPECT_FALSE(value.virtualization);
  EXPECT_EQ(value.capDrop, std::vector<std::string>{"ALL"});
  // 64 MiB, or 64 x 1024 x 1024 bytes.
  EXPECT_EQ(value.shmSize, 67108864u);
  EXPECT_EQ(value.stopSignal, "SIGTERM");
  EXPECT_EQ(value.maskedPaths, std::vector<std::string>{"/proc/kcore"});
  // The fixture gives an empty list, which must stay distinct from no list at all: the optional
  // has a value, and that value is empty.
  ASSERT_TRUE(value.readonlyPaths.has_value());
  EXPECT_TRUE(value.readonlyPaths->empty());
  // The fraction .5 has an exact binary form, so plain equality is reliable here.
  EXPECT_EQ(value.creationDate.secondsSinceReferenceDate, 724953600.5);
}

TEST(GoldenFixtures, ResourceFixturesGiveTheirDerivedMembers) {
  auto image = recordtests::decode<ImageResource>(fixture("image-resource.json"));
  // The expected id is 64 hex digits with no algorithm prefix such as "sha256:" in front.
  EXPECT_EQ(image.id(), "1bc04b5291c26a46d918139138b992d2de976d6851d0893b0476b85bfbdfc6e6");
  EXPECT_EQ(image.labels()["org.opencontainers.image.ref.name"], "3.20");
  // Guards the index on the next line.
  ASSERT_EQ(image.variants().size(), 1u);
  EXPECT_EQ(image.variants()[0].config().rootfs.diffIDs.size(), 1u);

  auto network = recordtests::decode<NetworkConfiguration>(fixture("network-configuration.json"));
  // Dereferenced without a check, so the fixture has to keep an IPv4 subnet. The description gives
  // it back as address and prefix length.
  EXPECT_EQ(network.ipv4Subnet()->description(), "192.168.64.0/24");
  // The answer comes from the labels in the fixture, so editing those can change it.
  EXPECT_TRUE(network.labels().isBuiltin());

  auto volume = recordtests::decode<VolumeConfiguration>(fixture("volume-configuration.json"));
  // Like the check on builtin networks, this is a derived answer and not a plain member
  // comparison.
  EXPECT_TRUE(volume.isAnonymous());
  EXPECT_EQ(volume.sizeInBytes, 10737418240u);

  auto snapshot = recordtests::decode<ContainerSnapshot>(fixture("container-snapshot.json"));
  EXPECT_EQ(snapshot.status, RuntimeStatus::running);
  // Taken from the configuration nested in the snapshot, so "db" has to be the id written there.
  EXPECT_EQ(snapshot.id(), "db");
  // The fixture must keep a start date, as the optional is dereferenced directly. A quarter of a
  // second is also exact in binary, so it compares without a tolerance.
  EXPECT_EQ(snapshot.startedDate->secondsSinceReferenceDate, 724953612.25);
}

}  // namespace
