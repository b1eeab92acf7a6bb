/*
 * Turns a container snapshot into a flat record of texts and numbers and checks the result, then
 * checks what the record works out from itself: its state, primary address, command line and hash.
 * The helpers build one fixed snapshot in which only the status and the attachments vary, so the
 * conversion tests can compare against known values. Several of the later tests fill a record by
 * hand instead, to reach shapes such as a missing status or an attachment without an address.
 * Absent values matter throughout: they must stay apart from empty ones, both in the record and in
 * its JSON.
 */
#include <gtest/gtest.h>

#include "ContainerResource/ContainerSnapshot.h"
#include "JSONCoding/JSONCoding.h"
#include "Tarnwick/Models/ContainerRecord.h"
#include "Tarnwick/Models/ISODates.h"

namespace {

using namespace ContainerResource;
using Tarnwick::ContainerRecord;
using Tarnwick::ContainerState;

// Only the executable and its arguments vary; environment, working directory and user are fixed,
// and the conversion test expects "/work" back.
ProcessConfiguration process(std::string executable, std::vector<std::string> arguments) {
  return ProcessConfiguration(std::move(executable), std::move(arguments), {"PATH=/bin"}, "/work", true,
                              ProcessConfiguration::User::raw("app"), {}, {});
}

// The mounts, ports and labels set here are what the tests below count and compare by position, so
// changing their order or number means changing those tests too. The start date is left empty.
ContainerSnapshot snapshot(RuntimeStatus status, std::vector<Attachment> networks = {}) {
  ContainerConfiguration configuration(
      "web",
      ImageDescription("docker.io/library/alpine:3.20",
                       VantrelOCI::Descriptor{"application/vnd.oci.image.index.v1+json", "sha256:abc", 10}),
      process("/bin/sh", {"-c", "sleep 1"}));
  configuration.labels = {{"tier", "front"}};
  // This spelling of the architecture is what the record must turn into "arm64".
  configuration.platform = VantrelOCI::Platform("aarch64", "linux");
  configuration.resources.cpus = 2;
  configuration.resources.memoryInBytes = 536870912;
  configuration.creationDate = JSONCoding::Date::fromUnixSeconds(1738314300);  // 2025-01-31T09:05:00Z
  // The two block mounts differ only in their paths. The first lies under "volumes/db/" and must
  // be recognised as the volume "db"; the second has no such part and stays a plain block mount.
  configuration.mounts = {Filesystem::virtiofs("/host/share", "/share", {}),
                          Filesystem::block("ext4", "/data/volumes/db/volume.img", "/db", {}),
                          Filesystem::block("ext4", "/data/disks/raw.img", "/raw", {}),
                          Filesystem::tmpfs("/tmp", {})};
  // Each takes the host port, then the container port, then the protocol and the number of ports.
  // The second one covers 5000 to 5002 on the host and 6000 to 6002 in the container.
  configuration.publishedPorts = {
      PublishPort(VantrelExtras::IPAddress("127.0.0.1"), 8080, 80, PublishProtocol::tcp, 1),
      PublishPort(VantrelExtras::IPAddress("0.0.0.0"), 5000, 6000, PublishProtocol::udp, 3)};
  return ContainerSnapshot(configuration, status, std::move(networks), std::nullopt);
}

// The network name and the address with its prefix length vary. The IPv6 address is left empty,
// which the conversion test expects to find again in the record.
Attachment attachment(std::string network, std::string cidr) {
  return Attachment(std::move(network), "web.test", VantrelExtras::CIDRv4(cidr),
                    VantrelExtras::IPv4Address("192.168.64.1"), std::nullopt,
                    VantrelExtras::MACAddress("02:42:ac:11:00:02"), 1500, "nat");
}

TEST(ContainerRecordConversion, FlattensTheSnapshotIntoTextsAndNumbers) {
  const ContainerRecord record(snapshot(RuntimeStatus::running, {attachment("default", "192.168.64.3/24")}));
  EXPECT_EQ(record.id, "web");
  ASSERT_TRUE(record.status);
  EXPECT_EQ(record.status->state, "running");
  // A size other than one stops the test here, before front() is called on a list that might be
  // empty.
  ASSERT_EQ(record.status->networks->size(), 1u);
  const auto& network = record.status->networks->front();
  // The record keeps the prefix length with the address; primaryIPv4() is where it gets cut off.
  EXPECT_EQ(network.ipv4Address, "192.168.64.3/24");
  EXPECT_EQ(network.ipv4Gateway, "192.168.64.1");
  EXPECT_EQ(network.macAddress, "02:42:ac:11:00:02");
  EXPECT_EQ(network.mtu, 1500);
  EXPECT_FALSE(network.ipv6Address);

  const auto& configuration = record.configuration;
  EXPECT_EQ(configuration.creationDate, "2025-01-31T09:05:00Z");
  EXPECT_EQ(configuration.image->reference, "docker.io/library/alpine:3.20");
  EXPECT_EQ(configuration.image->digest, "sha256:abc");
  EXPECT_EQ(configuration.platform->display(), "linux/arm64");  // the architecture normalised
  EXPECT_EQ(configuration.resources->memoryInBytes, 536870912);
  EXPECT_EQ(configuration.initProcess->workingDirectory, "/work");
  // The command is the executable and the arguments joined by single blanks. Nothing is quoted, so
  // "sleep 1" can't be told from two arguments.
  EXPECT_EQ(record.command(), "/bin/sh -c sleep 1");
}

TEST(ContainerRecordConversion, MountKindsAndVolumeNames) {
  const ContainerRecord record(snapshot(RuntimeStatus::stopped));
  const auto& mounts = *record.configuration.mounts;
  ASSERT_EQ(mounts.size(), 4u);
  struct Expected {
    std::string kind;
    std::optional<std::string> volumeName;
  };
  // In the order of the mounts in the snapshot. A virtiofs share becomes "bind", and only the
  // block mount of a volume carries a name.
  const std::vector<Expected> expected{
      {"bind", std::nullopt}, {"volume", "db"}, {"block", std::nullopt}, {"tmpfs", std::nullopt}};
  for (std::size_t i = 0; i < mounts.size(); ++i) {
    EXPECT_EQ(mounts[i].kind, expected[i].kind) << i;
    EXPECT_EQ(mounts[i].volumeName, expected[i].volumeName) << i;
  }
}

TEST(ContainerRecordConversion, APublishedRangeShowsItsFirstPortPair) {
  const ContainerRecord record(snapshot(RuntimeStatus::stopped));
  const auto& ports = *record.configuration.publishedPorts;
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0].display(), "127.0.0.1:8080 → 80/tcp");
  // Three ports are published, but only the first pair is shown; the text doesn't tell that there
  // are more.
  EXPECT_EQ(ports[1].display(), "0.0.0.0:5000 → 6000/udp");
  EXPECT_EQ(Tarnwick::PublishedPort{}.display(), "0.0.0.0:0 → 0/tcp");
  EXPECT_EQ(Tarnwick::PlatformRecord{}.display(), "?/?");
}

TEST(ContainerRecordConversion, NoAttachmentsIsAnEmptyListAndNoStartDateIsLeftOut) {
  const ContainerRecord record(snapshot(RuntimeStatus::stopping));
  // No attachments gives a list that is present but empty, which is not the same as an absent
  // list. The JSON must keep that difference, with an empty array for the networks and no key at
  // all for the start date.
  ASSERT_TRUE(record.status->networks);
  EXPECT_TRUE(record.status->networks->empty());
  EXPECT_FALSE(record.primaryIPv4());
  EXPECT_EQ(record.state(), ContainerState::stopping);
  const auto json = JSONCoding::toJson(record);
  EXPECT_FALSE(json["status"].contains("startedDate"));
  EXPECT_TRUE(json["status"]["networks"].is_array());
  // Keys are exactly the field names.
  std::vector<std::string> keys;
  // The keys are compared as a sequence, so their order in the JSON is fixed as well as their
  // names.
  for (const auto& [key, value] : json["configuration"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "creationDate", "image", "initProcess", "labels", "mounts",
                                            "platform", "publishedPorts", "resources", "rosetta", "readOnly",
                                            "runtimeHandler"}));
}

TEST(ContainerRecordDerivedValues, StateFromTheStatusWord) {
  // No status at all counts as stopped, while a word that isn't known, the empty one included,
  // gives unknown.
  const std::vector<std::pair<std::optional<std::string>, ContainerState>> cases{
      {std::nullopt, ContainerState::stopped}, {"running", ContainerState::running},
      {"Running", ContainerState::running},    {"STOPPING", ContainerState::stopping},
      {"paused", ContainerState::unknown},     {"", ContainerState::unknown}};
  for (const auto& [word, state] : cases) {
    ContainerRecord record;
    if (word) record.status = Tarnwick::ContainerStatus{*word, std::nullopt, std::nullopt};
    EXPECT_EQ(record.state(), state) << word.value_or("(no status)");
  }
  // Upper and lower case are levelled by state(), not by this function, which takes only the exact
  // word and returns nothing for "Running".
  EXPECT_FALSE(Tarnwick::containerStateFromRawValue("Running"));
  EXPECT_EQ(Tarnwick::containerStateFromRawValue("stopping"), ContainerState::stopping);
}

TEST(ContainerRecordDerivedValues, PrimaryIPv4IsTheFirstAttachmentsOnly) {
  EXPECT_EQ(ContainerRecord(snapshot(RuntimeStatus::running, {attachment("a", "10.0.0.5/16")})).primaryIPv4(),
            "10.0.0.5");
  // The first attachment has no address and the second has one. The answer must stay empty, since
  // there is no falling back to later attachments.
  ContainerRecord secondOnly;
  secondOnly.status = Tarnwick::ContainerStatus{"running", std::nullopt,
                                                std::vector<Tarnwick::ContainerNetworkStatus>{{}, {}}};
  (*secondOnly.status->networks)[1].ipv4Address = "10.0.0.9/24";
  EXPECT_FALSE(secondOnly.primaryIPv4());
}

TEST(ContainerRecordDerivedValues, CommandLine) {
  ContainerRecord record;
  EXPECT_EQ(record.command(), "");
  // A missing executable counts as an empty text, so the join starts with a blank: " \tx y " is
  // trimmed at both ends to "x y".
  record.configuration.initProcess = Tarnwick::InitProcessInfo{};
  record.configuration.initProcess->arguments = std::vector<std::string>{"\tx", "y "};
  EXPECT_EQ(record.command(), "x y");  // the missing executable's blank trimmed with the tab
  record.configuration.initProcess->executable = "echo";
  record.configuration.initProcess->arguments = std::vector<std::string>{"a\n"};
  EXPECT_EQ(record.command(), "echo a\n");  // line breaks are not trimmed
}

TEST(ContainerRecordEquality, HashFollowsEquality) {
  const ContainerRecord a(snapshot(RuntimeStatus::running));
  ContainerRecord b = a;
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<ContainerRecord>()(a), std::hash<ContainerRecord>()(b));
  // The label goes into b's own copy of the labels, so a stays as it was.
  b.configuration.labels->emplace("extra", "1");
  EXPECT_NE(a, b);
  // Unequal records may share a hash in general. This asks for more than equality needs, and shows
  // that the labels take part in the hash.
  EXPECT_NE(std::hash<ContainerRecord>()(a), std::hash<ContainerRecord>()(b));
}

}  // namespace
