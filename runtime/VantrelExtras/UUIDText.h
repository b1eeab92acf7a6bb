// Fresh random UUIDs in their canonical text form.
#pragma once

#include <string>

namespace VantrelExtras {

enum class UUIDLetters { upper, lower };

// A random (version 4) UUID: 36 characters, hex digits in the given case.
std::string randomUUIDText(UUIDLetters letters = UUIDLetters::upper);

}  // namespace VantrelExtras
