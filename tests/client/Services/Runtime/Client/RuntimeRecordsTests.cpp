/*
 * Round-trip tests for the records a runtime client keeps as JSON. The fixture gives a test an
 * empty directory and a minimal configuration; the test changes optional fields, writes, and looks
 * at the result as parsed JSON to pin the stored form, through readRuntimeConfiguration to pin the
 * decoded value, or both. The SandboxRecords tests touch no files and pass strings straight
 * through JSONCoding. One rule runs through both groups: an absent optional has no key, whereas a
 * missing required key or an unknown mode is a DecodingError.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "JSONCoding/JSONCoding.h"
#include "Services/Runtime/Client/RuntimeConfiguration.h"
#include "VantrelError/VantrelError.h"
#include "VantrelOS/WholeFile.h"

using namespace RuntimeClient;

namespace {

// Owns one directory per test, named from the process id and the test name, so test processes
// running side by side do not delete each other's files.
class RuntimeConfigurationFile : public ::testing::Test {
 protected:
  void SetUp() override {
    root = std::filesystem::temp_directory_path() /
           ("runtime-config-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Cleared before use as well as after, since a run that died can leave a directory under a
    // process id that comes round again, and ReadFailures starts from the absence of a file.
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
  }
  void TearDown() override { std::filesystem::remove_all(root); }

  // Leaves the trailing optionals empty, so a test sets just the field it is about. The path is
  // both stored in the record and used as the directory the file is written to.
  RuntimeConfiguration configuration(const std::filesystem::path& path) const {
    return RuntimeConfiguration{path,
                                ContainerResource::Filesystem{},
                                Vantrel::Kernel("/boot/vmlinux", Vantrel::SystemPlatform::linuxAmd,
                                                Vantrel::Kernel::CommandLine({"console=hvc0"}, {})),
                                std::nullopt,
                                std::nullopt,
                                std::nullopt,
                                std::nullopt};
  }

  std::filesystem::path root;
};

TEST_F(RuntimeConfigurationFile, MinimalConfigurationCreatesItsDirectoryAndReadsBack) {
  // None of the three levels exists yet, so the write has to create the parents too.
  const auto sandbox = root / "a" / "b" / "sandbox";
  configuration(sandbox).writeRuntimeConfiguration();

  const auto json = nlohmann::json::parse(VantrelOS::readWholeFile(sandbox / "runtime-configuration.json"));
  // Comparing the complete key list, instead of looking up single keys, also catches an absent
  // optional that was written as null. Sorting makes the check independent of the order in the
  // file.
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"initialFilesystem", "kernel", "path"}));
  // rfind from position 0 can match only at the start, which makes this a prefix test. The path is
  // stored as a file URL but reads back as a plain path.
  EXPECT_EQ(json["path"].get<std::string>().rfind("file:///", 0), 0u);

  const auto read = RuntimeConfiguration::readRuntimeConfiguration(sandbox);
  EXPECT_EQ(read.path, sandbox);
  EXPECT_EQ(read.kernel.path, "/boot/vmlinux");
  EXPECT_FALSE(read.containerConfiguration || read.containerRootFilesystem || read.options ||
               read.runtimeData);
  // No temporary file is left beside the configuration.
  EXPECT_EQ(
      std::distance(std::filesystem::directory_iterator(sandbox), std::filesystem::directory_iterator()), 1);
}

TEST_F(RuntimeConfigurationFile, RuntimeDataTravelsAsBase64) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // The lengths cover every remainder modulo three, and so both padding forms and none. The last
  // case is not valid UTF-8: of the bytes 00 ff 7b 7d, the first three become AP97 and the fourth
  // fQ==. Its length is passed explicitly because construction from a C string would stop at the
  // leading zero byte.
  for (const auto& [bytes, text] : std::vector<Case>{{"", ""},
                                                     {"a", "YQ=="},
                                                     {"ab", "YWI="},
                                                     {"abc", "YWJj"},
                                                     {std::string("\0\xff{}", 4), "AP97fQ=="}}) {
    auto config = configuration(root);
    config.runtimeData = bytes;
    config.writeRuntimeConfiguration();
    const auto json = nlohmann::json::parse(VantrelOS::readWholeFile(config.runtimeConfigurationPath()));
    EXPECT_EQ(json["runtimeData"], text);
    EXPECT_EQ(RuntimeConfiguration::readRuntimeConfiguration(root).runtimeData, bytes) << text;
  }
}

TEST_F(RuntimeConfigurationFile, WritableLayerReadsBackAndIsLeftOutWhenAbsent) {
  auto config = configuration(root);
  config.containerWritableLayer =
      ContainerResource::Filesystem::block("ext4", (root / "writable.ext4").string(), "/", {});
  config.writeRuntimeConfiguration();
  const auto read = RuntimeConfiguration::readRuntimeConfiguration(root);
  ASSERT_TRUE(read.containerWritableLayer);
  EXPECT_EQ(read.containerWritableLayer->source, (root / "writable.ext4").string());
  EXPECT_TRUE(read.containerWritableLayer->isBlock());

  // The same object is written over the first file, so the key has to disappear from disk and not
  // survive from the earlier write.
  config.containerWritableLayer.reset();
  config.writeRuntimeConfiguration();
  const auto json = nlohmann::json::parse(VantrelOS::readWholeFile(config.runtimeConfigurationPath()));
  EXPECT_FALSE(json.contains("containerWritableLayer"));
  EXPECT_FALSE(RuntimeConfiguration::readRuntimeConfiguration(root).containerWritableLayer);
}

TEST_F(RuntimeConfigurationFile, RewriteReplacesTheWholeFile) {
  auto config = configuration(root);
  // 4096 bytes take 5464 characters of base64, so the second file is far shorter than the first.
  // Overwriting in place without truncation would leave the old tail behind the new JSON.
  config.runtimeData = std::string(4096, 'x');
  config.writeRuntimeConfiguration();
  config.runtimeData.reset();
  config.writeRuntimeConfiguration();
  EXPECT_FALSE(RuntimeConfiguration::readRuntimeConfiguration(root).runtimeData);
}

// The order matters: the missing-file check needs the directory still empty, and the damaged
// content is then derived from a valid file. A missing file is a VantrelError with notFound, while
// content that cannot be decoded is a DecodingError.
TEST_F(RuntimeConfigurationFile, ReadFailures) {
  try {
    RuntimeConfiguration::readRuntimeConfiguration(root);
    // FAIL returns from the test, so a read that wrongly succeeds does not run on into the later
    // steps.
    FAIL() << "read a missing file";
  } catch (const VantrelError& error) {
    EXPECT_TRUE(error.isCode(VantrelError::Code::notFound));
    EXPECT_EQ(error.message, "runtime configuration file not found at path: " +
                                 (root / "runtime-configuration.json").string());
  }

  configuration(root).writeRuntimeConfiguration();
  auto json = nlohmann::json::parse(VantrelOS::readWholeFile(root / "runtime-configuration.json"));
  json.erase("kernel");
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the next line reads it.
  std::ofstream(root / "runtime-configuration.json") << json.dump();
  EXPECT_THROW(RuntimeConfiguration::readRuntimeConfiguration(root), JSONCoding::DecodingError);

  std::ofstream(root / "runtime-configuration.json") << "{not json";
  EXPECT_THROW(RuntimeConfiguration::readRuntimeConfiguration(root), JSONCoding::DecodingError);
}

TEST(SandboxRecords, SnapshotNeedsEveryKey) {
  const auto snapshot =
      JSONCoding::decode<SandboxSnapshot>(R"({"status":"running","networks":[],"containers":[]})");
  EXPECT_EQ(snapshot.status, ContainerResource::RuntimeStatus::running);
  EXPECT_TRUE(snapshot.containers.empty());
  // Each text drops one of the three keys, so a key that silently got a default would show up
  // here. An empty list has to be written as [].
  for (const char* text : {R"({"status":"running","networks":[]})", R"({"status":"running","containers":[]})",
                           R"({"networks":[],"containers":[]})"}) {
    EXPECT_THROW(JSONCoding::decode<SandboxSnapshot>(text), JSONCoding::DecodingError) << text;
  }
}

TEST(SandboxRecords, SmallRecordsJSON) {
  EXPECT_EQ(JSONCoding::encode(LinuxRuntimeData{}), "{}");
  EXPECT_EQ(JSONCoding::decode<LinuxRuntimeData>("{}").variant, std::nullopt);
  EXPECT_EQ(JSONCoding::decode<LinuxRuntimeData>(R"({"variant":"v"})").variant, "v");
  EXPECT_EQ(JSONCoding::decode<NetworkBootstrapInfo>(R"({"plugin":"vmnet"})").plugin, "vmnet");
  EXPECT_THROW(JSONCoding::decode<NetworkBootstrapInfo>("{}"), JSONCoding::DecodingError);
}

TEST(SandboxRecords, NetworkBootstrapInfoCarriesTheAllocatedAttachment) {
  EXPECT_EQ(JSONCoding::encode(NetworkBootstrapInfo("vmnet")), R"({"plugin":"vmnet"})");
  const NetworkBootstrapInfo info(
      "vmnet",
      ContainerResource::Attachment("default", "web.test.", VantrelExtras::CIDRv4("192.168.64.7/24"),
                                    VantrelExtras::IPv4Address("192.168.64.1"), std::nullopt,
                                    VantrelExtras::MACAddress("02:42:c0:a8:40:07"), 1400, std::nullopt),
      ContainerResource::NetworkMode::hostOnly);
  const auto text = JSONCoding::encode(info);
  EXPECT_THAT(text, testing::HasSubstr(R"("mode":"hostOnly")"));
  const auto back = JSONCoding::decode<NetworkBootstrapInfo>(text);
  ASSERT_TRUE(back.attachment.has_value());
  EXPECT_EQ(back.attachment->ipv4Address().description(), "192.168.64.7/24");
  EXPECT_EQ(back.attachment->macAddress(), VantrelExtras::MACAddress("02:42:c0:a8:40:07"));
  EXPECT_EQ(back.attachment->hostname(), "web.test.");
  EXPECT_EQ(back.mode, ContainerResource::NetworkMode::hostOnly);
  // An unknown mode fails the decoding instead of being treated like a mode that was left out.
  EXPECT_THROW(JSONCoding::decode<NetworkBootstrapInfo>(R"({"plugin":"vmnet","mode":"bridged"})"),
               JSONCoding::DecodingError);
}

TEST(SandboxRecords, InterfaceKeyTellsAbsentVariantFromEmpty) {
  const NetworkInterfaceKey absent{"vmnet", std::nullopt};
  const NetworkInterfaceKey empty{"vmnet", std::string()};
  EXPECT_NE(absent, empty);
  EXPECT_EQ(absent, (NetworkInterfaceKey{"vmnet", std::nullopt}));
  // Four entries with one duplicate leave three keys. This needs a hash that agrees with equality,
  // since equal keys with different hashes could both be stored.
  const std::unordered_set<NetworkInterfaceKey> keys{absent, empty, NetworkInterfaceKey{"vmnet", "a"},
                                                     absent};
  EXPECT_EQ(keys.size(), 3u);
}

}  // namespace
