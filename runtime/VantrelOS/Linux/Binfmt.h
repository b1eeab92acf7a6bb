// binfmt_misc registrations as values. The guest registers them; nothing
// here writes to the kernel.
#pragma once

#include <string>

namespace VantrelOS::Binfmt {

// The binfmt_misc directory of a Linux system.
inline const std::string path = "/proc/sys/fs/binfmt_misc";

// The fields of one registration line (":name:type:offset:magic:mask:interpreter:flags"),
// each exactly as written there; the interpreter is added by whoever registers it.
struct Entry {
  std::string name;
  std::string type;
  std::string offset;
  std::string magic;  // "\xNN" escapes stay as text for the kernel to decode
  std::string mask;
  std::string flags;

  // 64-bit x86-64 ELF executables and shared objects.
  static Entry amd64() {
    return Entry{
        "x86_64",
        "M",
        "",
        R"(\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x3e\x00)",
        R"(\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff)",
        "CF",
    };
  }

  friend bool operator==(const Entry&, const Entry&) = default;
};

}  // namespace VantrelOS::Binfmt
