// The build's options as request metadata: which entries, in which order.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "ContainerBuild/Builder.h"
#include "ContainerBuild/BuilderError.h"

namespace {

using namespace ContainerBuild;
using Entries = std::vector<std::pair<std::string, std::string>>;

// Keeps order and repeats, so a test can compare the position of each entry without spelling out
// its value.
std::vector<std::string> keys(const Entries& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) out.push_back(entry.first);
  return out;
}

// The options left unset here add nothing, yet an empty target is still sent. A relative context
// is joined to the working directory before it goes out.
TEST(BuildMetadata, AMinimalConfigurationSendsFiveEntries) {
  BuildConfig config;
  config.buildID = "B";
  config.contextDir = "relative/ctx";
  // Sent as base64: two bytes fill three characters and one pad, so "ab" becomes "YWI=".
  config.dockerfile = {'a', 'b'};
  config.ssh = "";
  const auto entries = Builder::buildMetadata(config);
  EXPECT_EQ(entries, (Entries{{"build-id", "B"},
                              {"context", (std::filesystem::current_path() / "relative/ctx").string()},
                              {"dockerfile", "YWI="},
                              {"progress", "plain"},
                              {"target", ""}}));
}

TEST(BuildMetadata, EveryOptionInItsPlace) {
  BuildConfig config;
  config.buildID = "B";
  config.contextDir = "/ctx";
  // A single byte gives two characters and two pads, so "x" becomes "eA==".
  config.dockerignore = std::vector<std::uint8_t>{'x'};
  config.tags = {"t1", "t2"};
  config.platforms = {VantrelOCI::Platform::from("linux/amd64"), VantrelOCI::Platform::from("linux/arm64")};
  config.noCache = true;
  config.labels = {"a=b"};
  config.buildArgs = {"K=V"};
  // An empty secret still gets its entry, with nothing after the equals sign. The three bytes of
  // "sec" encode without padding, as "c2Vj".
  config.secrets = {{"empty", {}}, {"tok", {'s', 'e', 'c'}}};
  config.ssh = "default";
  config.exports = {BuildExport::parse("type=oci,name=x")};
  config.cacheIn = {"in"};
  config.cacheOut = {"out"};
  const auto entries = Builder::buildMetadata(config);
  // An option with several values gives one entry per value, side by side and in the order
  // configured, rather than one joined entry.
  EXPECT_EQ(keys(entries), (std::vector<std::string>{
                               "build-id", "context", "dockerfile", "progress", "target", "dockerignore",
                               "tag", "tag", "platforms", "platforms", "no-cache", "labels", "build-args",
                               "secrets", "secrets", "ssh", "outputs", "cache-in", "cache-out"}));
  const Entries expectedTail = {{"dockerignore", "eA=="},
                                {"tag", "t1"},
                                {"tag", "t2"},
                                {"platforms", "linux/amd64"},
                                {"platforms", "linux/arm64"},
                                {"no-cache", ""},
                                {"labels", "a=b"},
                                {"build-args", "K=V"},
                                {"secrets", "empty="},
                                {"secrets", "tok=c2Vj"},
                                {"ssh", "default"},
                                {"outputs", "type=oci,name=x"},
                                {"cache-in", "in"},
                                {"cache-out", "out"}};
  // Skips indexes 0 to 4, the five entries that the minimal configuration sends too, and compares
  // what the options add.
  EXPECT_EQ(Entries(entries.begin() + 5, entries.end()), expectedTail);
}

// The ssh value is compared exactly, case included: "Default" adds no entry, and an unknown value
// is dropped silently rather than refused. An unsupported output type, by contrast, throws.
TEST(BuildMetadata, SSHOnlyForDefaultAndUnsupportedOutputsFail) {
  for (const char* ssh : {"", "other", "Default"}) {
    BuildConfig config;
    config.ssh = ssh;
    for (const auto& key : keys(Builder::buildMetadata(config))) EXPECT_NE(key, "ssh") << ssh;
  }
  BuildConfig config;
  // Filled in member by member instead of through parse, so that the refusal under test comes from
  // buildMetadata itself.
  config.exports = {BuildExport{"zip", std::nullopt, {}, "type=zip"}};
  try {
    Builder::buildMetadata(config);
    FAIL() << "accepted";
  } catch (const BuilderError& error) {
    EXPECT_EQ(error.description(), "export entry type=zip is invalid: unsupported output type");
  }
}

}  // namespace
