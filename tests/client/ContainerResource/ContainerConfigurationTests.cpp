/*
 * Fixes how ContainerConfiguration and its nested DNS and resource records are read from and
 * written to JSON. Decoding tests start from a text with just the required members and add one
 * fragment at a time, then check the defaults or the exact error. Encoding tests check which keys
 * appear, in what order, and that a written record reads back to the same text. Together they
 * guard records already stored on disk against changes in defaults, key names or null handling.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ContainerResource/ContainerConfiguration.h"
#include "RecordTestSupport.h"

namespace {

using ContainerResource::ContainerConfiguration;
using recordtests::configurationJSON;
using DNSConfiguration = ContainerConfiguration::DNSConfiguration;
using Resources = ContainerConfiguration::Resources;

TEST(ContainerConfigurations, RequiredMembersOnlyGiveEveryDefault) {
  // configurationJSON adds the given members to the required ones. "hostname" is not a member of
  // the record, so it must be skipped without an error.
  auto value = recordtests::decode<ContainerConfiguration>(configurationJSON(R"("hostname":"ignored")"));
  EXPECT_EQ(value.id, "web");
  EXPECT_TRUE(value.mounts.empty());
  EXPECT_TRUE(value.publishedPorts.empty());
  EXPECT_TRUE(value.publishedSockets.empty());
  EXPECT_TRUE(value.labels.empty());
  EXPECT_TRUE(value.sysctls.empty());
  EXPECT_TRUE(value.networks.empty());
  EXPECT_FALSE(value.dns.has_value());
  // Joined with || so that a single flag defaulting to true fails the check.
  EXPECT_FALSE(value.rosetta || value.virtualization || value.ssh || value.readOnly || value.useInit);
  // The default is the platform the test runs on, so no fixed value can be compared here.
  EXPECT_EQ(value.platform, VantrelOCI::Platform::current());
  EXPECT_EQ(value.resources.cpus, 4);
  // 1073741824 is 1024 * 1024 * 1024, that is 1 GiB.
  EXPECT_EQ(value.resources.memoryInBytes, 1073741824u);
  EXPECT_EQ(value.resources.storage, std::nullopt);
  EXPECT_EQ(value.resources.cpuOverhead, 1);
  EXPECT_EQ(value.runtimeHandler, "container-runtime-linux");
  EXPECT_TRUE(value.capAdd.empty());
  EXPECT_TRUE(value.capDrop.empty());
  EXPECT_EQ(value.shmSize, std::nullopt);
  EXPECT_EQ(value.stopSignal, std::nullopt);
  EXPECT_EQ(value.maskedPaths, std::nullopt);
  EXPECT_EQ(value.readonlyPaths, std::nullopt);
  // A record without a date gets the Unix epoch and not the time of decoding, so reading the same
  // text twice gives the same value.
  EXPECT_EQ(value.creationDate.unixSeconds(), 0.0);

  // Written back: the epoch counted from 2001, and no key for the absent members.
  std::string written = recordtests::encode(value);
  // Dates are written as seconds from the start of 2001. The epoch lies 11323 days earlier, and
  // 11323 * 86400 = 978307200, hence the negative number. The "}" in the search text also shows
  // that this key comes last.
  EXPECT_NE(written.find(R"("creationDate":-978307200})"), std::string::npos) << written;
  for (const char* key :
       {"\"dns\"", "\"shmSize\"", "\"stopSignal\"", "\"maskedPaths\"", "\"readonlyPaths\"", "\"hostname\""})
    EXPECT_EQ(written.find(key), std::string::npos) << key;
}

TEST(ContainerConfigurations, NullAndMissingMembers) {
  struct Case {
    std::string members;
    std::string failure;
  };
  // Null means the same as absent for the members in the first four cases, but not for "networks",
  // which must be an array when the key is present. A "dns" object has to be complete once it is
  // given. The published port with count 0 fails with a VantrelError from the port's own check,
  // not with a decoding error.
  const std::vector<Case> cases = {
      {R"("mounts":null,"publishedPorts":null,"publishedSockets":null,"labels":null,"sysctls":null)",
       "no error"},
      {R"("dns":null,"rosetta":null,"platform":null,"resources":null,"runtimeHandler":null,"virtualization":null)",
       "no error"},
      {R"("ssh":null,"readOnly":null,"useInit":null,"capAdd":null,"capDrop":null,"shmSize":null,"stopSignal":null)",
       "no error"},
      {R"("maskedPaths":null,"readonlyPaths":null,"creationDate":null)", "no error"},
      {R"("networks":null)",
       "decoding: valueNotFound at networks: Expected Array<Any> value but found null instead."},
      {R"("networks":{})",
       "decoding: typeMismatch at networks: Expected to decode Array<Any> but found a dictionary instead."},
      {R"("rosetta":"false")",
       "decoding: typeMismatch at rosetta: Expected to decode Bool but found a string instead."},
      {R"("shmSize":-1)",
       "decoding: dataCorrupted at shmSize: Parsed JSON number <-1> does not fit in UInt64."},
      {R"("resources":{"memoryInBytes":-1})",
       "decoding: dataCorrupted at resources.memoryInBytes: Parsed JSON number <-1> does not fit in UInt64."},
      {R"("creationDate":"2024-01-01")",
       "decoding: typeMismatch at creationDate: Expected to decode Double but found a string instead."},
      {R"("mounts":[{"type":{"tmpfs":{},"block":{}},"source":"","destination":"","options":[]}])",
       "decoding: typeMismatch at mounts.Index 0.type: Invalid number of keys found, expected one."},
      {R"("publishedPorts":[{"hostAddress":"0.0.0.0","hostPort":1,"containerPort":1,"proto":"tcp","count":0}])",
       "vantrel: invalidArgument: \"invalid port and count: 1, 0\""},
      {R"("dns":{"nameservers":[],"options":[]})",
       "decoding: keyNotFound at dns: No value associated with key \"searchDomains\"."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(recordtests::decodeFailure<ContainerConfiguration>(configurationJSON(c.members)), c.failure)
        << c.members;

  // The counterpart of the null case above: leaving "networks" out is fine and gives an empty
  // list.
  auto missing = recordtests::decode<ContainerConfiguration>(configurationJSON());
  EXPECT_TRUE(missing.networks.empty());
}

TEST(ContainerConfigurations, RequiredMembers) {
  // The nested records are valid encoded samples, so the only fault in each text is the member
  // under test.
  const std::string image = recordtests::encode(recordtests::sampleImage());
  const std::string process = recordtests::encode(recordtests::sampleProcess());
  struct Case {
    std::string text;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {R"({"image":)" + image + R"(,"initProcess":)" + process + "}",
       "decoding: keyNotFound: No value associated with key \"id\"."},
      {R"({"id":null,"image":)" + image + R"(,"initProcess":)" + process + "}",
       "decoding: valueNotFound at id: Expected String value but found null instead."},
      {R"({"id":"web","initProcess":)" + process + "}",
       "decoding: keyNotFound: No value associated with key \"image\"."},
      {R"({"id":"web","image":)" + image + "}",
       "decoding: keyNotFound: No value associated with key \"initProcess\"."},
      {"[]",
       "decoding: typeMismatch: Expected to decode Dictionary<String, Any> but found an array instead."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(recordtests::decodeFailure<ContainerConfiguration>(c.text), c.failure);
}

TEST(ContainerConfigurations, InitialiserValueWritesTwentyKeysAndReadsBack) {
  // The constructor stamps the current time, so the date is bracketed by two readings. The
  // comparisons allow equality because the clock may not advance between them.
  auto before = JSONCoding::Date::now();
  ContainerConfiguration value = recordtests::sampleConfiguration();
  auto after = JSONCoding::Date::now();
  EXPECT_LE(before, value.creationDate);
  EXPECT_LE(value.creationDate, after);

  JSONCoding::Json json = JSONCoding::toJson(value);
  std::vector<std::string> keys;
  // Iteration follows the order in which keys were written, and that order is not alphabetical, so
  // this relies on Json keeping insertion order.
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  // Twenty of the 25 coding keys: dns, shmSize, stopSignal, maskedPaths and readonlyPaths have no
  // value in the sample and so no key. Empty lists and maps, by contrast, are written.
  const std::vector<std::string> expected = {
      "id",       "image",     "mounts",         "publishedPorts", "publishedSockets",
      "labels",   "sysctls",   "networks",       "rosetta",        "initProcess",
      "platform", "resources", "runtimeHandler", "virtualization", "ssh",
      "readOnly", "useInit",   "capAdd",         "capDrop",        "creationDate"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(json["labels"], JSONCoding::Json::object());
  EXPECT_EQ(json["readOnly"], false);
  // storage is unset and therefore left out, while the other three members appear even at their
  // default values.
  EXPECT_EQ(json["resources"].dump(), R"({"cpus":4,"memoryInBytes":1073741824,"cpuOverhead":1})");

  auto back = recordtests::decode<ContainerConfiguration>(recordtests::encode(value));
  EXPECT_EQ(back.creationDate, value.creationDate);
  EXPECT_EQ(back.platform, value.platform);
  EXPECT_EQ(back.initProcess.executable, "/bin/sh");
  // Comparing the full texts covers the members that are not checked one by one above.
  EXPECT_EQ(recordtests::encode(back), recordtests::encode(value));
}

TEST(ContainerConfigurations, AbsentAndEmptyPathListsDiffer) {
  auto empty = recordtests::decode<ContainerConfiguration>(configurationJSON(R"("maskedPaths":[])"));
  // ASSERT ends the test here if the optional is empty, because the next line dereferences it.
  ASSERT_TRUE(empty.maskedPaths.has_value());
  EXPECT_TRUE(empty.maskedPaths->empty());
  // An empty list has to survive writing as [], since leaving the key out would read back as "not
  // given".
  EXPECT_NE(recordtests::encode(empty).find(R"("maskedPaths":[])"), std::string::npos);
  EXPECT_EQ(recordtests::encode(empty).find("readonlyPaths"), std::string::npos);
}

TEST(ContainerConfigurations, ResourcesDefaultPerMember) {
  struct Case {
    const char* text;
    std::int64_t cpus;
    std::uint64_t memory;
    std::optional<std::uint64_t> storage;
    std::int64_t overhead;
  };
  // Each member falls back on its own, and null counts as absent. Zero is a real value:
  // memoryInBytes 0 stays 0 and does not become 1 GiB, and storage 0 differs from no storage. cpus
  // is signed and not range-checked here, so -3 is kept.
  const std::vector<Case> cases = {
      {"{}", 4, 1073741824, std::nullopt, 1},
      {R"({"cpus":2,"memoryInBytes":0})", 2, 0, std::nullopt, 1},
      {R"({"cpus":null,"storage":0,"cpuOverhead":0})", 4, 1073741824, 0, 0},
      {R"({"cpus":-3})", -3, 1073741824, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    auto r = recordtests::decode<Resources>(c.text);
    EXPECT_EQ(r.cpus, c.cpus) << c.text;
    EXPECT_EQ(r.memoryInBytes, c.memory) << c.text;
    EXPECT_EQ(r.storage, c.storage) << c.text;
    EXPECT_EQ(r.cpuOverhead, c.overhead) << c.text;
  }
  // A default-constructed value must agree with the decoder's fallback, so both ways of leaving
  // the size out give the same result.
  EXPECT_EQ(Resources{}.memoryInBytes, 1073741824u);
}

TEST(ContainerConfigurations, DNSDomainIsTheOnlyOptionalMember) {
  EXPECT_EQ(DNSConfiguration::defaultNameservers, std::vector<std::string>{"1.1.1.1"});
  auto dns =
      recordtests::decode<DNSConfiguration>(R"({"nameservers":["1.1.1.1"],"searchDomains":[],"options":[]})");
  EXPECT_EQ(dns.domain(), std::nullopt);
  EXPECT_EQ(recordtests::encode(dns), R"({"nameservers":["1.1.1.1"],"searchDomains":[],"options":[]})");
  // Each text includes "domain" but lacks one other member, in turn searchDomains, nameservers and
  // options, to show that an empty list has to be written out.
  for (const char* text : {R"({"nameservers":[],"domain":"d","options":[]})",
                           R"({"searchDomains":[],"domain":"d","options":[]})",
                           R"({"nameservers":[],"searchDomains":[],"domain":"d"})"})
    EXPECT_NE(recordtests::decodeFailure<DNSConfiguration>(text), "no error") << text;
}

TEST(ContainerConfigurations, CodingKeysNameTheMembersInOrder) {
  using Key = ContainerConfiguration::CodingKeys;
  // The index of a name is the numeric value of its enumerator, so the order here must match the
  // enum exactly.
  const char* names[] = {"id",
                         "image",
                         "mounts",
                         "publishedPorts",
                         "publishedSockets",
                         "labels",
                         "sysctls",
                         "networks",
                         "dns",
                         "rosetta",
                         "initProcess",
                         "platform",
                         "resources",
                         "runtimeHandler",
                         "virtualization",
                         "ssh",
                         "readOnly",
                         "useInit",
                         "capAdd",
                         "capDrop",
                         "shmSize",
                         "stopSignal",
                         "maskedPaths",
                         "readonlyPaths",
                         "creationDate"};
  // Checks both directions, key to name and name to key, so the two mappings can't drift apart.
  for (std::size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(ContainerResource::stringValue(static_cast<Key>(i)), names[i]);
    EXPECT_EQ(ContainerResource::containerConfigurationCodingKey(names[i]), static_cast<Key>(i));
  }
  // Lookup is case-sensitive: "readonly" does not match "readOnly". An unknown name gives an empty
  // optional and no error.
  EXPECT_EQ(ContainerResource::containerConfigurationCodingKey("readonly"), std::nullopt);
  EXPECT_EQ(ContainerResource::containerConfigurationCodingKey("hostname"), std::nullopt);
}

}  // namespace
