// Helpers shared by the image-format tests of every folder below this one.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "VantrelError/VantrelError.h"
#include "VantrelOCI/Descriptor.h"
#include "VantrelOCI/Digest.h"
#include "VantrelOCI/SHA256.h"

namespace ocitesting {

inline const std::string hex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline const std::string digest = "sha256:" + hex64;
inline const std::optional<std::string> none;

// The message of the invalidArgument VantrelError a call throws, or "" when
// it does not throw.
template <class F>
std::string refusal(F&& call) {
  try {
    call();
  } catch (const VantrelError& error) {
    EXPECT_EQ(error.code, VantrelError::Code::invalidArgument);
    return error.message;
  }
  return "";
}

// Runs the body and checks that it fails with a VantrelError of that code and message.
inline void expectVantrelError(const std::function<void()>& body, VantrelError::Code code,
                               const std::string& message) {
  try {
    body();
    ADD_FAILURE() << "no error; expected " << code.description() << ": " << message;
  } catch (const VantrelError& error) {
    EXPECT_EQ(error.code, code) << error.description();
    EXPECT_EQ(error.message, message);
  }
}

// "sha256:" and the hex digest of the content.
inline std::string digestOf(const std::string& content) {
  return VantrelOCI::ParsedDigest(VantrelOCI::SHA256::hash(content)).description();
}

inline VantrelOCI::Descriptor descriptorOf(const std::string& content, std::string mediaType) {
  VantrelOCI::Descriptor descriptor;
  descriptor.mediaType = std::move(mediaType);
  descriptor.digest = digestOf(content);
  descriptor.size = static_cast<std::int64_t>(content.size());
  return descriptor;
}

inline std::vector<std::uint8_t> bytesOf(const std::string& text) {
  return {text.begin(), text.end()};
}

}  // namespace ocitesting
