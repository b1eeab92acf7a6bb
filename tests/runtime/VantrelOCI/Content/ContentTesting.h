// Helpers for the content tests: expected failures and digests of text.
#pragma once

#include <string>

#include "../OCITesting.h"

namespace contenttesting {

using ocitesting::bytesOf;
using ocitesting::descriptorOf;
using ocitesting::expectVantrelError;

inline std::string hexOf(const std::string& text) {
  return VantrelOCI::ParsedDigest(VantrelOCI::SHA256::hash(text)).encoded();
}

}  // namespace contenttesting
