/*
 * Checks the settings of a virtual machine: defaults taken from the host, overrides given as key
 * and text, the JSON form, and the check of a kernel path. Overrides go through with(), which
 * returns a changed copy, and the limits on CPU count and memory hold for overrides and JSON
 * alike. Expected error texts are compared in full, so a change of wording in the code needs a
 * change here too. The kernel path test changes the working directory of the whole process and
 * puts it back at the end.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "ContainerPersistence/MachineConfig.h"
#include "JSONCoding/JSONCoding.h"
#include "TestSupport.h"
#include "VantrelError/VantrelError.h"

using namespace ContainerPersistence;
using HomeMount = MachineConfig::HomeMountOption;

namespace {

constexpr std::uint64_t GiB = 1ULL << 30;

// Home mount, virtualization and kernel path all differ from the defaults, so a test notices when
// one of them is lost or reset.
MachineConfig sample() {
  return MachineConfig(6, MemorySize("8g"), HomeMount::ro, true, "/boot/vmlinux");
}

void expectInvalid(const std::function<void()>& call, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "no error, expected: " << message;
  } catch (const VantrelError& error) {
    EXPECT_EQ(error.code, VantrelError::Code::invalidArgument);
    EXPECT_EQ(error.message, message);
    // These errors start in the validation itself and carry no underlying error.
    EXPECT_EQ(error.cause, nullptr);
  }
}

TEST(MachineConfig, HostDerivedDefaults) {
  // Half the processors, but at least 4: 10 gives 5, while 6 would give 3 and is raised to 4.
  const std::pair<std::int64_t, std::int64_t> cpus[] = {{1, 4}, {6, 4}, {8, 4}, {10, 5}, {16, 8}, {32, 16}};
  for (const auto& [processors, expected] : cpus) EXPECT_EQ(HostDefaults::machineCPUs(processors), expected);

  // Half the memory, but at least 1 GiB, so 1 GiB and even 0 print as 1gb. For 3 GiB the half is
  // 1.5 and prints as 1gb.
  const std::pair<std::uint64_t, std::string> memory[] = {{16 * GiB, "8gb"},  {24 * GiB, "12gb"},
                                                          {3 * GiB, "1gb"},   {1 * GiB, "1gb"},
                                                          {64 * GiB, "32gb"}, {0, "1gb"}};
  for (const auto& [bytes, printed] : memory) {
    auto size = HostDefaults::machineMemory(bytes);
    EXPECT_EQ(size.formatted(), printed);
    EXPECT_EQ(size.measurement().unit, InformationUnit::gibibytes);
  }

  const auto& settings = MachineConfig::defaultConfig();
  // CPU count and memory depend on the machine running the test, so they are compared with the
  // default functions, not with fixed numbers.
  EXPECT_EQ(settings.cpus(), MachineConfig::defaultCPUs());
  EXPECT_EQ(settings.memory(), MachineConfig::defaultMemory());
  EXPECT_EQ(settings.homeMount(), HomeMount::rw);
  EXPECT_FALSE(settings.virtualization());
  EXPECT_EQ(settings.kernelPath(), std::nullopt);
  EXPECT_GE(settings.cpus(), 4);
}

// The descriptions start at column 24, counted from 0: the longest key, "virtualization=<bool>",
// has 21 characters and is followed by 3 spaces.
TEST(MachineConfig, HelpTextAlignsDescriptions) {
  EXPECT_EQ(
      MachineConfig::helpText(),
      "cpus=<number>           Number of virtual CPUs\n"
      "memory=<size>           Memory allocation (e.g., 2G, 1G). Default: half of system memory\n"
      "home-mount=<string>     User home directory mount option (ro, rw, none). Default: rw\n"
      "virtualization=<bool>   Enable nested virtualization (true|false). Requires Veduv Silicon M3+ and "
      "macOS "
      "15+ and kernel with CONFIG_KVM=y.\n"
      "kernel=<path>           Path to a custom kernel binary. Empty value resets to the system default.");
}

TEST(MachineConfig, OverridesApplied) {
  auto base = sample();
  EXPECT_EQ(base.with({}), base);

  // A leading plus sign and the one-letter Boolean are accepted. The kernel key is left out, so
  // its value must carry over from the base.
  auto changed =
      base.with({{"cpus", "+6"}, {"memory", "1g"}, {"home-mount", "none"}, {"virtualization", "F"}});
  EXPECT_EQ(changed.cpus(), 6);
  EXPECT_EQ(changed.memory(), MemorySize("1g"));
  EXPECT_EQ(changed.homeMount(), HomeMount::none);
  EXPECT_FALSE(changed.virtualization());
  EXPECT_EQ(changed.kernelPath(), std::filesystem::path("/boot/vmlinux"));

  // Starts from a config with virtualization off, because sample() already has it on and would
  // hide an ignored override.
  EXPECT_TRUE(MachineConfig(4).with({{"virtualization", "T"}}).virtualization());
  // An empty value clears the path, which is different from leaving the key out.
  EXPECT_EQ(base.with({{"kernel", ""}}).kernelPath(), std::nullopt);
  // Taken as given: not made absolute, not looked at.
  EXPECT_EQ(base.with({{"kernel", "rel/vmlinux"}}).kernelPath(), std::filesystem::path("rel/vmlinux"));
  // The receiver never changes.
  EXPECT_EQ(base, sample());
}

TEST(MachineConfig, OverrideFailures) {
  auto base = sample();
  // Two CPU failures are told apart. Text that is not a whole number fails to parse, including a
  // leading space and 9223372036854775808, one more than a signed 64-bit integer holds. A number
  // that parses but is below 1 gets the message about a positive integer.
  const std::pair<std::map<std::string, std::string>, std::string> cases[] = {
      {{{"cpus", "0"}}, "invalid CPU count '0'. Must be a positive integer (e.g., 4)."},
      {{{"cpus", "-2"}}, "invalid CPU count '-2'. Must be a positive integer (e.g., 4)."},
      {{{"cpus", " 4"}}, "failed to parse  4 for cpus"},
      {{{"cpus", ""}}, "failed to parse  for cpus"},
      {{{"cpus", "4x"}}, "failed to parse 4x for cpus"},
      {{{"cpus", "+-4"}}, "failed to parse +-4 for cpus"},
      {{{"cpus", "9223372036854775808"}}, "failed to parse 9223372036854775808 for cpus"},
      {{{"memory", "512m"}}, "invalid memory value '512mb'. Must be greater than 1gb."},
      {{{"memory", "1073741823"}}, "invalid memory value '1073741823b'. Must be greater than 1gb."},
      {{{"home-mount", "RW"}}, "invalid home mount option 'RW'. Valid options: ro, rw, none"},
      {{{"virtualization", "yes"}}, "invalid value 'yes' for virtualization. Expected 'true' or 'false'."},
      {{{"cpu", "4"}}, "unknown fields 'cpu'. Valid: cpus, memory, home-mount, virtualization, kernel"},
      // Unknown keys are reported before any value is parsed ...
      {{{"cpus", "x"}, {"disk", "1"}},
       "unknown fields 'disk'. Valid: cpus, memory, home-mount, virtualization, kernel"},
      // ... and of several bad values, the CPU count first.
      {{{"cpus", "x"}, {"memory", "1q"}}, "failed to parse x for cpus"},
  };
  for (const auto& [overrides, message] : cases) {
    SCOPED_TRACE(message);
    expectInvalid([&] { base.with(overrides); }, message);
  }
  // Exactly 1 GiB is the smallest size accepted; 1073741823 in the table above is one byte short.
  EXPECT_EQ(base.with({{"memory", "1073741824"}}).memory(), MemorySize("1g"));
  // Text that is no size at all surfaces as the parser's own exception, so it is checked apart
  // from the table.
  EXPECT_THROW(base.with({{"memory", "1q"}}), Measurement::ParseError);
  // Two unknown keys, in either order.
  try {
    // The order of the joined names is left open, so either text passes.
    base.with({{"a", "1"}, {"b", "2"}});
    ADD_FAILURE();
  } catch (const VantrelError& error) {
    EXPECT_TRUE(
        error.message == "unknown fields 'a, b'. Valid: cpus, memory, home-mount, virtualization, kernel" ||
        error.message == "unknown fields 'b, a'. Valid: cpus, memory, home-mount, virtualization, kernel")
        << error.message;
  }
}

TEST(MachineConfig, JSONForm) {
  // The JSON keys are not the override keys: homeMount and kernelPath here, home-mount and kernel
  // there. Memory is written in its printed form.
  EXPECT_EQ(
      JSONCoding::encode(sample()),
      R"({"cpus":6,"memory":"8gb","homeMount":"ro","virtualization":true,"kernelPath":"/boot/vmlinux"})");
  // With no kernel path the key is left out, not written as null.
  EXPECT_EQ(JSONCoding::encode(MachineConfig(4, MemorySize("2g"))),
            R"({"cpus":4,"memory":"2gb","homeMount":"rw","virtualization":false})");
  EXPECT_EQ(JSONCoding::decode<MachineConfig>(JSONCoding::encode(sample())), sample());

  // Missing keys and null both fall back to the defaults.
  EXPECT_EQ(JSONCoding::decode<MachineConfig>("{}"), MachineConfig::defaultConfig());
  EXPECT_EQ(JSONCoding::decode<MachineConfig>(R"({"cpus":null,"memory":null})"),
            MachineConfig::defaultConfig());
  // Unlike the "kernel" override, an empty kernelPath is kept as an empty path.
  EXPECT_EQ(JSONCoding::decode<MachineConfig>(R"({"kernelPath":""})").kernelPath(), std::filesystem::path());

  EXPECT_THROW(JSONCoding::decode<MachineConfig>(R"({"homeMount":"shared"})"), JSONCoding::DecodingError);
  EXPECT_THROW(JSONCoding::decode<MachineConfig>("[]"), JSONCoding::DecodingError);
  // Values of the right type still go through the range checks, and those report invalidArgument,
  // not a decoding error.
  expectInvalid([] { JSONCoding::decode<MachineConfig>(R"({"cpus":0})"); },
                "invalid CPU count '0'. Must be a positive integer (e.g., 4).");
  expectInvalid([] { MachineConfig(2, MemorySize("1023m")); },
                "invalid memory value '1023mb'. Must be greater than 1gb.");
}

TEST(MachineConfig, KernelPathCheck) {
  testsupport::TemporaryDirectory directory;
  testsupport::writeFile(directory / "vmlinux", "kernel");
  testsupport::writeFile(directory / "empty", "");
  std::filesystem::create_directory(directory / "dir");
  std::filesystem::create_symlink(directory / "vmlinux", directory / "link");

  // Relative kernel paths are resolved against the working directory, which is shared by the whole
  // process and has to be put back.
  auto previous = std::filesystem::current_path();
  std::filesystem::current_path(directory.path());
  // Declared after the temporary directory and so destroyed before it: the process has left the
  // directory by the time that object goes away, even if the test ends early.
  struct Restore {
    std::filesystem::path path;
    ~Restore() { std::filesystem::current_path(path); }
  } restore{previous};

  // Read back from the system, since its spelling can differ from directory.path() when a symlink
  // is involved.
  auto root = std::filesystem::current_path().string();
  EXPECT_EQ(MachineConfig::validateKernelPath("vmlinux"), std::filesystem::path(root + "/vmlinux"));
  // A symlink is followed for the check, but the path returned still names the link.
  EXPECT_EQ(MachineConfig::validateKernelPath(root + "/link"), std::filesystem::path(root + "/link"));
  expectInvalid([] { MachineConfig::validateKernelPath("empty"); },
                "kernel binary at '" + root + "/empty' is empty");
  expectInvalid([] { MachineConfig::validateKernelPath("dir"); },
                "kernel path '" + root + "/dir' is a directory, expected a file");
  expectInvalid([] { MachineConfig::validateKernelPath("missing"); },
                "kernel binary not found at '" + root + "/missing'");
  // An empty path resolves to the working directory itself and is refused for being a directory.
  expectInvalid([] { MachineConfig::validateKernelPath(""); },
                "kernel path '" + root + "' is a directory, expected a file");
  // Root can read a file whatever its permission bits say, so this case would not fail as
  // expected.
  if (::geteuid() != 0) {
    testsupport::writeFile(directory / "secret", "kernel");
    std::filesystem::permissions(directory / "secret", std::filesystem::perms::none);
    expectInvalid([] { MachineConfig::validateKernelPath("secret"); },
                  "kernel binary at '" + root + "/secret' is not readable");
  }
}

}  // namespace
