/*
 * Checks the rules behind the image, volume and network records: how references are shortened,
 * completed and matched, how platforms are judged, and how a volume's name is found in a path.
 * Most tests run a table of inputs through one rule, so a new edge case is usually one more row.
 * The last two build records from the runtime's own configuration types and check which values are
 * carried over and which are left empty.
 */
#include <gtest/gtest.h>

#include "ContainerResource/Network.h"
#include "ContainerResource/Volume.h"
#include "JSONCoding/JSONCoding.h"
#include "Tarnwick/Models/ResourceRecords.h"

namespace {

using Tarnwick::ImageRecord;
using Tarnwick::VolumeRecord;

// The digest is the same for all images and serves as the id too, so tests vary only the name and
// the variants.
ImageRecord image(std::string name, std::vector<ImageRecord::Variant> variants = {}) {
  return ImageRecord(std::move(name), "sha256:1", variants, 5);
}

TEST(ImageRecordNames, ShortNameRepositoryAndTag) {
  struct Case {
    std::string name, shortName, repository, tag;
  };
  // "docker.io/library/" is dropped whole and "docker.io/" alone when another owner follows; other
  // registries stay in the name. Repository and tag are then split from the short name, and a name
  // without a tag reads as "latest".
  const std::vector<Case> cases{
      {"docker.io/library/alpine:3.20", "alpine:3.20", "alpine", "3.20"},
      {"docker.io/grafana/grafana:11", "grafana/grafana:11", "grafana/grafana", "11"},
      {"ghcr.io/owner/tool:v1", "ghcr.io/owner/tool:v1", "ghcr.io/owner/tool", "v1"},
      {"docker.io/library/busybox", "busybox", "busybox", "latest"},
      // A short name whose only ":" is a registry port splits at the port.
      {"localhost:5000/app", "localhost:5000/app", "localhost", "5000/app"},
  };
  for (const auto& c : cases) {
    const auto record = image(c.name);
    EXPECT_EQ(ImageRecord::shortName(c.name), c.shortName) << c.name;
    EXPECT_EQ(record.repository(), c.repository) << c.name;
    EXPECT_EQ(record.tag(), c.tag) << c.name;
  }
}

TEST(ImageRecordNames, ImplicitLatestTag) {
  // Here a ":" counts as a tag only after the last "/", so the port in "localhost:5000/app"
  // doesn't stop ":latest" from being added. A reference with a digest already names one exact
  // image and is left alone.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"alpine", "alpine:latest"},
      {"alpine:3", "alpine:3"},
      {"alpine@sha256:00", "alpine@sha256:00"},
      {"localhost:5000/app", "localhost:5000/app:latest"},
      {"localhost:5000/app:v2", "localhost:5000/app:v2"},
  };
  for (const auto& [reference, expected] : cases)
    EXPECT_EQ(ImageRecord::withImplicitLatestTag(reference), expected);
}

TEST(ImageRecordNames, TypedReferencesFindTheImage) {
  const auto alpine = image("docker.io/library/alpine:latest");
  // What was typed is trimmed, the line end included, and then completed: a missing tag means
  // latest, and a missing registry or "library/" is filled in. All five forms therefore name the
  // same image.
  for (const std::string typed :
       {"alpine", "alpine:latest", " alpine \n", "library/alpine", "docker.io/library/alpine"})
    EXPECT_TRUE(alpine.matches(typed)) << "'" << typed << "'";
  // Another tag is another image. Blank input matches nothing, since it yields no aliases to
  // compare.
  for (const std::string typed : {"alpine:3", "   ", "", "busybox"})
    EXPECT_FALSE(alpine.matches(typed)) << typed;
  EXPECT_TRUE(ImageRecord::referenceAliases("  ").empty());
}

TEST(ImageRecordPlatforms, VariantsPlatformsAndCompatibility) {
  // The repeated platform is listed once, while all three variants are kept, each with its own
  // number.
  const auto record = image("x", {{"linux/amd64", 10}, {"linux/amd64", 11}, {"linux/arm64", 12}});
  EXPECT_EQ(record.platforms, (std::vector<std::string>{"linux/amd64", "linux/arm64"}));
  EXPECT_EQ(record.variants.size(), 3u);
  using C = ImageRecord::Compatibility;
  // A variant for the host's architecture makes the image native even when others are present.
  // Without one, linux/amd64 on an arm64 host counts as emulated, but linux/arm64 on an amd64 host
  // is incompatible. An image without variants can't be judged and is unknown.
  EXPECT_EQ(record.compatibility("arm64"), C::native);
  EXPECT_EQ(image("x", {{"linux/amd64", 1}}).compatibility("arm64"), C::emulated);
  EXPECT_EQ(image("x", {{"linux/amd64", 1}}).compatibility("amd64"), C::native);
  EXPECT_EQ(image("x", {{"linux/arm64", 1}}).compatibility("amd64"), C::incompatible);
  EXPECT_EQ(image("x", {{"linux/amd64", 1}}).compatibility("riscv64"), C::incompatible);
  EXPECT_EQ(image("x").compatibility("arm64"), C::unknown);
  EXPECT_EQ(image("x").id, "sha256:1");
  EXPECT_EQ(image("x").digest, "sha256:1");
}

TEST(VolumeRecordRules, VolumeNameOfASourcePath) {
  // The name is the part after the last "volumes" in the path, so "/a/volumes/b/volumes/c/c.img"
  // gives "c". The path must end in ".img", which is why "disk.raw" gives none, and doubled
  // slashes count as one. A file directly under "volumes" is taken under its full name,
  // "data.img".
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases{
      {"/x/volumes/data/volume.img", "data"}, {"/a/volumes/b/volumes/c/c.img", "c"},
      {"/x/volumes/data.img", "data.img"},    {"/x/volumes/data/disk.raw", std::nullopt},
      {"/x/volumes", std::nullopt},           {"//x//volumes//d//v.img", "d"},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [source, name] : cases)
    EXPECT_EQ(VolumeRecord::volumeName(source), name) << source.value_or("-");
}

TEST(VolumeRecordRules, BuiltFromAConfigurationWithoutASize) {
  const ContainerResource::VolumeConfiguration configuration(
      "data", "local", "ext4", "/v/volumes/data/volume.img", JSONCoding::Date::fromUnixSeconds(1738314300),
      {}, {}, 1024);
  const VolumeRecord record(configuration);
  EXPECT_EQ(record.id, "data");
  EXPECT_EQ(record.createdISO, "2025-01-31T09:05:00Z");
  // The configuration alone doesn't set the record's size; the 1024 passed above is not taken for
  // it.
  EXPECT_FALSE(record.sizeInBytes);
  const auto json = JSONCoding::toJson(record);
  EXPECT_FALSE(json.contains("sizeInBytes"));
  // The empty size leaves no key behind, not a null, so five keys remain. A new field that is
  // written to JSON changes this count.
  EXPECT_EQ(json.size(), 5u);
}

TEST(NetworkRecordRules, SubnetModeAndBuiltinFlag) {
  using namespace ContainerResource;
  // Both networks below share this status, which does carry a subnet. The first record must still
  // have none, because the subnet is taken from the configuration and not from the status.
  const NetworkStatus status(VantrelExtras::CIDRv4("192.168.100.0/24"),
                             VantrelExtras::IPv4Address("192.168.100.1"), std::nullopt);
  const Tarnwick::NetworkRecord withoutSubnet(
      NetworkResource(NetworkConfiguration("plain", NetworkMode::nat, std::nullopt, std::nullopt,
                                           ResourceLabels(), "container-network-vmnet", {}),
                      status));
  EXPECT_FALSE(withoutSubnet.subnet);
  EXPECT_EQ(withoutSubnet.mode, "nat");
  // The labels are empty here, and nothing else about the network makes it builtin.
  EXPECT_FALSE(withoutSubnet.isBuiltin);
  const Tarnwick::NetworkRecord internal(NetworkResource(
      NetworkConfiguration("inside", NetworkMode::hostOnly, VantrelExtras::CIDRv4("192.168.100.0/24"),
                           std::nullopt, ResourceLabels(), "container-network-vmnet", {}),
      status));
  EXPECT_EQ(internal.subnet, "192.168.100.0/24");
  EXPECT_EQ(internal.mode, "hostOnly");
  EXPECT_EQ(internal.id, "inside");
}

}  // namespace
