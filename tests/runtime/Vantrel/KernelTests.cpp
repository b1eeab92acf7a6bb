/*
 * Pins how a Kernel turns its settings into a Linux boot line and into JSON. The boot-line tests
 * feed a kernel and a root mount type through linuxCommandline() and compare the whole string, so
 * spacing and argument order count as much as content. The JSON tests encode a kernel, read it
 * back and then feed in damaged texts to see which error kind and coding path come out. The tests
 * share no state, only the two small builders at the top.
 */
#include <gtest/gtest.h>

#include "JSONCoding/JSONCoding.h"
#include "Vantrel/Kernel.h"

using Vantrel::Kernel;
using Vantrel::Mount;
using Vantrel::SystemPlatform;

namespace {

// Only the type varies between cases: the "/src" source shows up in none of the expected boot
// lines.
Mount filesystem(std::string type) {
  return Mount::any(std::move(type), "/src", "/");
}

// The kernel record as the system builds a new one.
Kernel systemKernel() {
  // Debug off, panic 0 and no init arguments: this constructor form supplies "console=hvc0
  // tsc=reliable panic=0" by itself, while the two-list form adds nothing.
  return Kernel("/var/lib/kernels/vmlinux", SystemPlatform::linuxArm, Kernel::CommandLine(false, 0, {}));
}

TEST(Kernel, BootCommandLines) {
  struct Case {
    std::string name;
    Kernel kernel;
    std::string type;
    std::string expected;
  };
  auto withLogLevel = systemKernel();
  withLogLevel.commandLine.setAgentLogLevel(Kernel::LogLevel::debug);
  auto critical = systemKernel();
  critical.commandLine.setAgentLogLevel(Kernel::LogLevel::critical);
  // A second call appends another pair instead of replacing the first, so both levels are
  // expected, in call order.
  critical.commandLine.setAgentLogLevel(Kernel::LogLevel::trace);
  auto debugPanic = Kernel("/k", SystemPlatform::linuxAmd, Kernel::CommandLine(true, 5, {}));
  // Added behind the constructor's panic=5, which stays in place.
  debugPanic.commandLine.addPanic(1);
  auto negative = Kernel("/k", SystemPlatform::linuxAmd, Kernel::CommandLine(false, -3, {}));
  // A list holding one empty string is not an empty list: the " -- " separator is still written
  // and the line ends in a space. "a b" goes in unquoted.
  auto emptyInit = Kernel("/k", SystemPlatform::linuxAmd, Kernel::CommandLine({"a b"}, {""}));

  // Kernel arguments come first, then the fixed init and root part, then "--" and the init
  // arguments, with the separator dropped when there are none. The root follows the type: virtiofs
  // gives root=rootfs, ext4 gives root=/dev/vda.
  const Case cases[] = {
      {"empty", Kernel("/k", SystemPlatform::linuxArm, Kernel::CommandLine({}, {})), "virtiofs",
       "init=/sbin/revovid ro rootfstype=virtiofs root=rootfs"},
      {"system", systemKernel(), "ext4",
       "console=hvc0 tsc=reliable panic=0 init=/sbin/revovid ro rootfstype=ext4 root=/dev/vda"},
      {"log level", withLogLevel, "ext4",
       "console=hvc0 tsc=reliable panic=0 init=/sbin/revovid ro rootfstype=ext4 root=/dev/vda -- --log-level "
       "debug"},
      {"two log levels", critical, "virtiofs",
       "console=hvc0 tsc=reliable panic=0 init=/sbin/revovid ro rootfstype=virtiofs root=rootfs -- "
       "--log-level "
       "critical --log-level trace"},
      {"debug and panics", debugPanic, "ext4",
       "console=hvc0 tsc=reliable debug panic=5 panic=1 init=/sbin/revovid ro rootfstype=ext4 root=/dev/vda"},
      {"negative panic", negative, "ext4",
       "console=hvc0 tsc=reliable panic=-3 init=/sbin/revovid ro rootfstype=ext4 root=/dev/vda"},
      {"empty init argument", emptyInit, "ext4",
       "a b init=/sbin/revovid ro rootfstype=ext4 root=/dev/vda -- "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.kernel.linuxCommandline(filesystem(c.type)), c.expected) << c.name;

  EXPECT_EQ(debugPanic.kernelArgs(),
            (std::vector<std::string>{"console=hvc0", "tsc=reliable", "debug", "panic=5", "panic=1"}));
  EXPECT_EQ(critical.initArgs(),
            (std::vector<std::string>{"--log-level", "critical", "--log-level", "trace"}));
}

TEST(Kernel, AllLogLevelNames) {
  const std::pair<Kernel::LogLevel, std::string_view> cases[] = {
      {Kernel::LogLevel::trace, "trace"},       {Kernel::LogLevel::debug, "debug"},
      {Kernel::LogLevel::info, "info"},         {Kernel::LogLevel::notice, "notice"},
      {Kernel::LogLevel::warning, "warning"},   {Kernel::LogLevel::error, "error"},
      {Kernel::LogLevel::critical, "critical"},
  };
  for (const auto& [level, name] : cases) EXPECT_EQ(Vantrel::logLevelName(level), name);
}

TEST(KernelDeathTest, UnsupportedInitialFilesystemStopsTheProcess) {
  // The call ends the process instead of throwing, so a caller cannot catch it. EXPECT_DEATH runs
  // it in a child process and matches the message against that child's stderr.
  EXPECT_DEATH(systemKernel().linuxCommandline(filesystem("xfs")), "unsupported initfs filesystem xfs");
}

TEST(Kernel, JSONRoundTripKeepsEverythingInOrder) {
  // The space in the path must become %20 in the file URL and turn back into a space on reading.
  Kernel kernel("/opt/kernels/vmlinux 6.1", SystemPlatform::linuxAmd,
                Kernel::CommandLine({"console=hvc0", "quiet"}, {"--log-level", "info"}));
  std::string text = JSONCoding::encode(kernel);
  EXPECT_EQ(text,
            R"({"path":"file:///opt/kernels/vmlinux%206.1","platform":{"os":"linux","architecture":"amd64"},)"
            R"("commandLine":{"kernelArgs":["console=hvc0","quiet"],"initArgs":["--log-level","info"]}})");
  auto read = JSONCoding::decode<Kernel>(text);
  EXPECT_EQ(read.path, kernel.path);
  EXPECT_EQ(read.platform, kernel.platform);
  EXPECT_EQ(read.kernelArgs(), kernel.kernelArgs());
  EXPECT_EQ(read.initArgs(), kernel.initArgs());

  // Empty lists are written out as [], which decoding needs: a commandLine lacking either list is
  // refused below.
  EXPECT_EQ(JSONCoding::encode(Kernel::CommandLine({}, {})), R"({"kernelArgs":[],"initArgs":[]})");
}

TEST(Kernel, DecodingRefusals) {
  using Kind = JSONCoding::DecodingError::Kind;
  const std::string platform = R"("platform":{"os":"linux","architecture":"arm64"})";
  const std::string commandLine = R"("commandLine":{"kernelArgs":[],"initArgs":[]})";
  struct Case {
    std::string text;
    Kind kind;
    JSONCoding::CodingPath path;
  };
  // For a missing key the path names the enclosing object, so a missing commandLine gives an empty
  // path and a missing initArgs gives "commandLine". For a bad value the path runs down to the
  // value itself, as in "platform", "architecture".
  const Case cases[] = {
      {R"({"path":"file:///k",)" + platform + "}", Kind::keyNotFound, {}},
      {R"({)" + platform + "," + commandLine + "}", Kind::keyNotFound, {}},
      {R"({"path":"file:///k",)" + platform + R"(,"commandLine":{"kernelArgs":[]}})",
       Kind::keyNotFound,
       {"commandLine"}},
      {R"({"path":"file:///k",)" + platform + R"(,"commandLine":{"initArgs":[]}})",
       Kind::keyNotFound,
       {"commandLine"}},
      {R"({"path":"not a url",)" + platform + "," + commandLine + "}", Kind::dataCorrupted, {"path"}},
      {R"({"path":"file:///k","platform":{"os":"linux","architecture":"x86_64"},)" + commandLine + "}",
       Kind::dataCorrupted,
       {"platform", "architecture"}},
      {R"({"path":"file:///k",)" + platform + R"(,"commandLine":{"kernelArgs":"quiet","initArgs":[]}})",
       Kind::typeMismatch,
       {"commandLine", "kernelArgs"}},
  };
  for (const auto& c : cases) {
    try {
      JSONCoding::decode<Kernel>(c.text);
      ADD_FAILURE() << c.text << " decoded";
    } catch (const JSONCoding::DecodingError& error) {
      // Kind and path are compared apart, with the input text in the message to tell the unnamed
      // cases apart.
      EXPECT_EQ(error.kind(), c.kind) << c.text << ": " << error.description();
      EXPECT_EQ(error.codingPath(), c.path) << c.text << ": " << error.description();
    }
  }
}

}  // namespace
