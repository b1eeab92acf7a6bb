// Documents written by a standard runtime tool are read here, and what we
// write is read by an outside JSON reader. Where our rules are stricter than
// the standard, each case names the member and the error we give.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "RecordTesting.h"
#include "TestSupport.h"
#include "VantrelOCI/Runtime/Spec.h"

namespace {

using namespace VantrelOCI;
using JSONCoding::Json;
using recordtesting::Kind;

struct Strictness {
  const char* path;
  Kind kind;
  std::function<void(Json&)> mend;  // what a document must add to read here
};

Json runcSpec(const std::vector<std::string>& extraArguments) {
  testsupport::TemporaryDirectory directory;
  std::vector<std::string> argv{"runc", "spec", "--bundle", directory.path().string()};
  argv.insert(argv.end(), extraArguments.begin(), extraArguments.end());
  auto result = testsupport::runCommand(argv);
  EXPECT_EQ(result.exitStatus, 0) << result.standardError;
  return JSONCoding::parse(testsupport::readFile(directory / "config.json"));
}

void giveEveryNamespaceAPath(Json& document) {
  for (auto& entry : document["linux"]["namespaces"]) entry["path"] = "";
}

// Reads `document`, expecting the failures of `strictness` one after another,
// each mended before the next reading; the mended document must then read.
Spec readMendingEachStrictness(Json document, const std::vector<Strictness>& strictness, Json& mended) {
  for (const auto& expected : strictness) {
    auto failure = recordtesting::decodingFailure<Spec>(JSONCoding::write(document));
    if (!failure) {
      ADD_FAILURE() << "read without the expected error at " << expected.path;
      break;
    }
    EXPECT_EQ(failure->path, expected.path);
    EXPECT_EQ(recordtesting::kindName(failure->kind), recordtesting::kindName(expected.kind))
        << expected.path;
    expected.mend(document);
  }
  mended = document;
  return JSONCoding::fromJson<Spec>(document);
}

// Every member of `standard` appears in `ours` under the same name with the
// same value (ours may write more: the members that are always written).
void expectContains(const Json& ours, const Json& standard, const std::string& where) {
  if (standard.is_object()) {
    ASSERT_TRUE(ours.is_object()) << where;
    for (auto it = standard.begin(); it != standard.end(); ++it) {
      ASSERT_TRUE(ours.contains(it.key())) << "missing " << where << "." << it.key();
      expectContains(ours[it.key()], it.value(), where + "." + it.key());
    }
  } else if (standard.is_array()) {
    ASSERT_TRUE(ours.is_array()) << where;
    ASSERT_EQ(ours.size(), standard.size()) << where;
    for (std::size_t i = 0; i < standard.size(); ++i)
      expectContains(ours[i], standard[i], where + "[" + std::to_string(i) + "]");
  } else {
    EXPECT_EQ(ours, standard) << where;
  }
}

void expectOutsideReaderAccepts(const std::string& text) {
  testsupport::TemporaryDirectory directory;
  testsupport::writeFile(directory / "config.json", text);
  auto result = testsupport::runCommand({"python3", "-m", "json.tool", (directory / "config.json").string()});
  EXPECT_EQ(result.exitStatus, 0) << result.standardError;
}

TEST(StandardRuntimeDocuments, DefaultSpecReadsOnceTheRequiredMembersAreThere) {
  NARVO_REQUIRE_PROGRAM("runc");
  NARVO_REQUIRE_PROGRAM("python3");
  const std::vector<Strictness> strictness{
      // A device rule without a type (all types, to the standard) does not read.
      {"linux.resources.devices.Index 0.type", Kind::keyNotFound,
       [](Json& d) { d["linux"]["resources"]["devices"][0]["type"] = "a"; }},
      {"linux.resources.hugepageLimits", Kind::keyNotFound,
       [](Json& d) { d["linux"]["resources"]["hugepageLimits"] = Json::array(); }},
      // A namespace entry without a path (a new namespace) does not read.
      {"linux.namespaces.Index 0.path", Kind::keyNotFound, giveEveryNamespaceAPath},
  };
  Json mended;
  Spec spec = readMendingEachStrictness(runcSpec({}), strictness, mended);

  ASSERT_TRUE(spec.process);
  EXPECT_EQ(spec.process->args, std::vector<std::string>{"sh"});
  EXPECT_TRUE(spec.process->terminal);
  ASSERT_TRUE(spec.process->capabilities);
  EXPECT_FALSE(spec.process->capabilities->inheritable);
  ASSERT_TRUE(spec.linux);
  ASSERT_EQ(spec.linux->namespaces.size(), 5u);
  EXPECT_EQ(spec.linux->namespaces[1].type, LinuxNamespaceType::network);

  std::string ours = JSONCoding::encode(spec);
  expectContains(JSONCoding::parse(ours), mended, "");
  expectOutsideReaderAccepts(ours);
}

TEST(StandardRuntimeDocuments, RootlessSpecReadsOnceNamespacesHavePaths) {
  NARVO_REQUIRE_PROGRAM("runc");
  NARVO_REQUIRE_PROGRAM("python3");
  const std::vector<Strictness> strictness{
      {"linux.namespaces.Index 0.path", Kind::keyNotFound, giveEveryNamespaceAPath},
  };
  Json mended;
  Spec spec = readMendingEachStrictness(runcSpec({"--rootless"}), strictness, mended);

  ASSERT_TRUE(spec.linux);
  ASSERT_EQ(spec.linux->uidMappings.size(), 1u);
  EXPECT_EQ(spec.linux->uidMappings[0].size, 1u);
  EXPECT_EQ(spec.linux->namespaces.back().type, LinuxNamespaceType::user);

  std::string ours = JSONCoding::encode(spec);
  expectContains(JSONCoding::parse(ours), mended, "");
  expectOutsideReaderAccepts(ours);
}

}  // namespace
