/*
 * Pins down the machine client's records: which names are accepted, what a configuration derives
 * from its id and user, and how configurations, resources and snapshots decode and encode. The
 * JSON inputs are assembled from shared string pieces, so a test can compare the encoder's output
 * with the very text it fed to the decoder. That makes key order and spacing part of what is
 * checked. The tests work on values in memory and need no running service.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>

#include "JSONCoding/JSONCoding.h"
#include "Services/MachineAPIService/Client/MachineConfiguration.h"
#include "Services/MachineAPIService/Client/MachineResources.h"
#include "Services/MachineAPIService/Client/MachineSnapshot.h"
#include "VantrelError/VantrelError.h"

using namespace MachineAPIClient;

namespace {

// Key order, missing spaces and unescaped slashes all matter here, because configurationJSON()
// makes this text part of the expected encoder output too.
const std::string imageJSON =
    R"({"reference":"docker.io/library/alpine:3","descriptor":{"mediaType":"application/vnd.oci.image.index.v1+json",)"
    R"("digest":"sha256:0000000000000000000000000000000000000000000000000000000000000000","size":1}})";
const std::string platformJSON = R"({"os":"linux","architecture":"arm64"})";

// The user part is pasted in as it stands, so it must bring its own leading comma and key. Left
// empty, the key is absent altogether, which is how the fallback to the current user gets tested.
std::string configurationJSON(const std::string& id, const std::string& userSetup = "") {
  return R"({"id":")" + id + R"(","image":)" + imageJSON + R"(,"platform":)" + platformJSON + userSetup + "}";
}

ContainerResource::ImageDescription image() {
  return JSONCoding::decode<ContainerResource::ImageDescription>(imageJSON);
}

// Returns the refusal's message, or an empty string when the name is accepted, so one comparison
// covers both outcomes. An exception of another type is not caught here and fails the calling
// test.
std::string validationMessage(const std::string& id) {
  try {
    MachineConfiguration::validate(id);
  } catch (const VantrelError& error) {
    EXPECT_TRUE(error.isCode(VantrelError::Code::invalidArgument)) << error.description();
    return error.message;
  }
  return "";
}

TEST(MachineConfiguration, NameRules) {
  // 57 characters is the longest accepted name, 58 the shortest refused for its length.
  EXPECT_EQ(validationMessage(std::string(57, 'a')), "");
  EXPECT_EQ(validationMessage(std::string(58, 'a')), "machine name cannot be longer than 57");
  // The length is checked first.
  EXPECT_EQ(validationMessage(std::string(58, '_')), "machine name cannot be longer than 57");
  // A single character is enough, since it is both start and end, and a digit may lead.
  for (const char* valid : {"a", "a-1", "MyBox", "0box"}) EXPECT_EQ(validationMessage(valid), "") << valid;
  // The empty name gets this message too, with nothing between the quotes.
  for (const char* invalid : {"", "-a", "a-", "a_b", "a.b", "a b", "é"})
    EXPECT_EQ(
        validationMessage(invalid),
        "machine name '" + std::string(invalid) +
            "' must start and end with a lowercase letter or digit, and contain only lowercase letters, "
            "digits, and hyphens")
        << invalid;
}

TEST(MachineConfiguration, NamesAndEnvironment) {
  // The capitals tell the uses of the id apart: the DNS forms lower them, while the id and
  // CONTAINER_MACHINE_ID keep "MyBox".
  const MachineConfiguration configuration("MyBox", image(), VantrelOCI::Platform("arm64", "linux"),
                                           UserSetup{.username = "ada", .uid = 501, .gid = 20});
  EXPECT_EQ(configuration.id, "MyBox");
  EXPECT_EQ(configuration.dnsName(), "mybox.machine");
  EXPECT_EQ(configuration.dnsHostname(), "mybox.machine.");
  EXPECT_EQ(configuration.home(), "/home/ada");
  EXPECT_EQ(configuration.processEnvironment(),
            (std::vector<std::string>{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                      "CONTAINER_MACHINE_ID=MyBox", "CONTAINER_USER=ada",
                                      "CONTAINER_HOME=/home/ada", "CONTAINER_UID=501", "CONTAINER_GID=20"}));
  // The constructor applies the name rules as well, so a bad id is refused without a separate call
  // to validate().
  EXPECT_THROW(MachineConfiguration("a_b", image(), VantrelOCI::Platform("arm64", "linux"), UserSetup{}),
               VantrelError);
}

TEST(MachineConfiguration, JSONForm) {
  const auto decoded = JSONCoding::decode<MachineConfiguration>(
      configurationJSON("dev", R"(,"userSetup":{"username":"ada","uid":501,"gid":20})"));
  EXPECT_EQ(decoded.userSetup, (UserSetup{.username = "ada", .uid = 501, .gid = 20}));
  EXPECT_EQ(JSONCoding::encode(decoded),
            configurationJSON("dev", R"(,"userSetup":{"username":"ada","uid":501,"gid":20})"));

  // Without a user, the decoding process's own.
  const auto mine = JSONCoding::decode<MachineConfiguration>(configurationJSON("dev"));
  EXPECT_EQ(mine.userSetup.uid, ::getuid());
  EXPECT_EQ(mine.userSetup.gid, ::getgid());
  // The name comes from the passwd entry of the real uid. getpwuid() returns null for a uid
  // without an entry, so this needs a user the system knows.
  EXPECT_EQ(mine.userSetup.username, ::getpwuid(::getuid())->pw_name);

  // Decoding must not be a way around the name rules. ADD_FAILURE marks the path where nothing is
  // thrown, which would otherwise pass silently.
  try {
    JSONCoding::decode<MachineConfiguration>(configurationJSON("a.b"));
    ADD_FAILURE() << "a bad name decoded";
  } catch (const VantrelError& error) {
    EXPECT_TRUE(error.message.starts_with("machine name 'a.b' must start")) << error.description();
  }
}

TEST(MachineResources, JSONForm) {
  const auto empty = JSONCoding::decode<MachineResources>("{}");
  EXPECT_EQ(empty, (MachineResources{.schemaVersion = 1}));
  EXPECT_EQ(JSONCoding::encode(empty), R"({"schemaVersion":1})");
  // Both optional fields are set and the version differs from the default, so a field lost in
  // either direction breaks the equality.
  const MachineResources full{.schemaVersion = 2, .shell = "/bin/zsh", .setupScript = "echo hi"};
  EXPECT_EQ(JSONCoding::decode<MachineResources>(JSONCoding::encode(full)), full);
}

TEST(MachineSnapshot, JSONForm) {
  const std::string bootConfig = JSONCoding::encode(ContainerPersistence::MachineConfig());
  const std::string configuration =
      configurationJSON("dev", R"(,"userSetup":{"username":"ada","uid":1,"gid":1})");
  // Here bootConfig precedes containerId and "initialized" is left out. The expected output has
  // containerId first, so the order comes from the type and not from the input.
  const auto snapshot = JSONCoding::decode<MachineSnapshot>(
      R"({"configuration":)" + configuration + R"(,"status":"running","bootConfig":)" + bootConfig +
      R"(,"containerId":"c1","diskSize":42})");
  EXPECT_EQ(snapshot.id(), "dev");
  EXPECT_EQ(snapshot.status, ContainerResource::RuntimeStatus::running);
  EXPECT_FALSE(snapshot.initialized);
  EXPECT_EQ(snapshot.containerId, "c1");
  EXPECT_EQ(snapshot.diskSize, 42u);
  // Present optional keys in the coding order, "initialized" always.
  EXPECT_EQ(JSONCoding::encode(snapshot), R"({"configuration":)" + configuration +
                                              R"(,"status":"running","containerId":"c1","bootConfig":)" +
                                              bootConfig + R"(,"diskSize":42,"initialized":false})");

  // This input lacks bootConfig and the next one status. Neither has a default to fall back on,
  // unlike "initialized".
  EXPECT_THROW(
      JSONCoding::decode<MachineSnapshot>(R"({"configuration":)" + configuration + R"(,"status":"running"})"),
      JSONCoding::DecodingError);
  EXPECT_THROW(JSONCoding::decode<MachineSnapshot>(R"({"configuration":)" + configuration +
                                                   R"(,"bootConfig":)" + bootConfig + "}"),
               JSONCoding::DecodingError);
}

}  // namespace
