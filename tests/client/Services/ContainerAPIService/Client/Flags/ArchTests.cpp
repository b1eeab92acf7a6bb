/*
 * Checks the conversion between text and the architecture and progress values, in both directions.
 * Architecture names match in any letter case and have aliases, while progress names match only as
 * written; in both, unknown text gives nullopt. The host test reads uname, so its expected value
 * comes from the machine running it.
 */
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "Services/ContainerAPIService/Client/Flags/Arch.h"
#include "Services/ContainerAPIService/Client/Flags/Progress.h"

namespace {

using ContainerAPIClient::Arch;
namespace Flags = ContainerAPIClient::Flags;

TEST(Arch, NamesInAnyLetterCase) {
  // Near misses must give nullopt: "arm" and "x86" show that a prefix isn't enough, "amd64 " that
  // blanks aren't trimmed.
  const std::vector<std::pair<std::string, std::optional<Arch>>> cases = {
      {"arm64", Arch::arm64},   {"aarch64", Arch::arm64}, {"ARM64", Arch::arm64},  {"AArch64", Arch::arm64},
      {"amd64", Arch::amd64},   {"x86_64", Arch::amd64},  {"x86-64", Arch::amd64}, {"X86_64", Arch::amd64},
      {"AMD64", Arch::amd64},   {"arm", std::nullopt},    {"x86", std::nullopt},   {"", std::nullopt},
      {"amd64 ", std::nullopt}, {"i386", std::nullopt},
  };
  for (const auto& [text, arch] : cases) EXPECT_EQ(Arch::fromRawValue(text), arch) << "'" << text << "'";
  EXPECT_EQ(Arch::arm64.rawValue(), "arm64");
  EXPECT_EQ(Arch::amd64.rawValue(), "amd64");
  // Three elements collapse to two, because "AARCH64" parses to a value that equals arm64 and
  // hashes like it.
  EXPECT_EQ(std::unordered_set<Arch>({Arch::arm64, *Arch::fromRawValue("AARCH64"), Arch::amd64}).size(), 2u);
}

// The host's architecture, not a fixed arm64: an x86_64 machine is amd64.
TEST(Arch, HostArchitectureIsTheMachinesOwn) {
  struct utsname name {};
  ASSERT_EQ(uname(&name), 0);
  const std::optional<Arch> machine = Arch::fromRawValue(name.machine);
  // Stops the test here, because the next line dereferences the optional.
  ASSERT_TRUE(machine) << "tests run on arm64 or amd64 machines, not " << name.machine;
  EXPECT_EQ(Arch::hostArchitecture(), *machine);
  if (std::string(name.machine) == "x86_64") {
    EXPECT_EQ(Arch::hostArchitecture().rawValue(), "amd64");
  }
}

TEST(ProgressType, RawTextsOnlyExactly) {
  using Type = Flags::Progress::ProgressType;
  const std::vector<std::pair<std::string, std::optional<Type>>> cases = {
      {"auto", Type::auto_},  {"none", Type::none},    {"ansi", Type::ansi},  {"plain", Type::plain},
      {"color", Type::color}, {"Plain", std::nullopt}, {"tty", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [text, type] : cases) {
    EXPECT_EQ(Flags::progressTypeFromRawValue(text), type) << text;
    // Refused text has no type to turn back into text.
    if (type) {
      EXPECT_EQ(Flags::rawValue(*type), text);
    }
  }
}

}  // namespace
