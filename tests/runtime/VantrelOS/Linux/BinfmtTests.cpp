/*
 * Checks the binfmt_misc registration for x86-64 programs, both as literal text and by effect. The
 * helpers decode the escaped magic and mask and apply them to the first 20 bytes of an ELF file as
 * the kernel would, so a wrong mask bit shows up as a header wrongly taken or refused.
 */
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "VantrelOS/Linux/Binfmt.h"

namespace {

using VantrelOS::Binfmt::Entry;

// Decodes a registration field the way the kernel does: "\xNN" is one byte,
// every other character stands for itself.
std::vector<std::uint8_t> decodeField(const std::string& text) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < text.size();) {
    // An escape takes four characters and gives one byte: "\x3e" becomes 0x3e, while the E of
    // "ELF" takes one and stands for itself.
    if (text.compare(i, 2, "\\x") == 0 && i + 4 <= text.size()) {
      bytes.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i + 2, 2), nullptr, 16)));
      i += 4;
    } else {
      bytes.push_back(static_cast<std::uint8_t>(text[i++]));
    }
  }
  return bytes;
}

bool matches(const Entry& entry, const std::vector<std::uint8_t>& header) {
  const auto magic = decodeField(entry.magic);
  const auto mask = decodeField(entry.mask);
  // A header too short for the magic cannot match. The mask is read at the same indexes, so it
  // must decode to at least as many bytes.
  if (header.size() < magic.size()) return false;
  for (std::size_t i = 0; i < magic.size(); ++i)
    if ((header[i] & mask[i]) != (magic[i] & mask[i])) return false;
  return true;
}

std::vector<std::uint8_t> headerOf(const char* path) {
  std::ifstream file(path, std::ios::binary);
  std::vector<std::uint8_t> header(20);
  file.read(reinterpret_cast<char*>(header.data()), 20);
  return header;
}

TEST(Binfmt, Path) {
  EXPECT_EQ(VantrelOS::Binfmt::path, "/proc/sys/fs/binfmt_misc");
}

TEST(Binfmt, Amd64EntryHoldsTheRegistrationTexts) {
  const Entry entry = Entry::amd64();
  EXPECT_EQ(entry.name, "x86_64");
  EXPECT_EQ(entry.type, "M");
  EXPECT_EQ(entry.offset, "");
  EXPECT_EQ(entry.magic,
            "\\x7fELF\\x02\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x02\\x00\\x3e\\x00");
  EXPECT_EQ(
      entry.mask,
      "\\xff\\xff\\xff\\xff\\xff\\xfe\\xfe\\x00\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xfe\\xff\\xff\\xff");
  EXPECT_EQ(entry.flags, "CF");
  // Seventeen escapes of four characters plus the letters E, L and F make 71; the mask is twenty
  // escapes, so 80. Both decode to 20 bytes.
  EXPECT_EQ(entry.magic.size(), 71u);
  EXPECT_EQ(entry.mask.size(), 80u);
  EXPECT_EQ(decodeField(entry.magic).size(), 20u);
  EXPECT_EQ(decodeField(entry.mask).size(), 20u);
}

TEST(Binfmt, Amd64EntryMatchesX86ElfHeadersOnly) {
  // An x86-64 executable and shared object, little-endian, version 1.
  std::vector<std::uint8_t> executable = {0x7f, 'E', 'L', 'F', 2, 1, 1, 0, 0,    0,
                                          0,    0,   0,   0,   0, 0, 2, 0, 0x3e, 0};
  std::vector<std::uint8_t> sharedObject = executable;
  // Byte 16 is the ELF type, masked with fe: 3 becomes 2 and matches like an executable, while the
  // 1 of a relocatable file becomes 0 and does not.
  sharedObject[16] = 3;
  std::vector<std::uint8_t> arm64 = executable;
  arm64[18] = 0xb7;
  std::vector<std::uint8_t> elf32 = executable;
  elf32[4] = 1;
  std::vector<std::uint8_t> relocatable = executable;
  relocatable[16] = 1;
  const Entry entry = Entry::amd64();
  EXPECT_TRUE(matches(entry, executable));
  EXPECT_TRUE(matches(entry, sharedObject));
  EXPECT_FALSE(matches(entry, arm64));
  EXPECT_FALSE(matches(entry, elf32));
  EXPECT_FALSE(matches(entry, relocatable));

  utsname host{};
  ::uname(&host);
  // Only on such a host is the running test itself expected to be an x86-64 program.
  if (std::string(host.machine) == "x86_64") {
    EXPECT_TRUE(matches(entry, headerOf("/proc/self/exe")));
  }
}

TEST(Binfmt, EntriesAreIndependentValues) {
  Entry first = Entry::amd64();
  const Entry second = Entry::amd64();
  EXPECT_EQ(first, second);
  const std::string otherFlags = "F", otherOffset = "0";
  // Changing one entry must not reach another, nor what amd64() returns next.
  first.flags = otherFlags;
  first.offset = otherOffset;
  EXPECT_NE(first, second);
  EXPECT_EQ(second.flags, "CF");
  EXPECT_EQ(Entry::amd64(), second);
}

}  // namespace
