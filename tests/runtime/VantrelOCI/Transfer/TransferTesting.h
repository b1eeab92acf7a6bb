// Helpers shared by the transfer tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "VantrelError/VantrelError.h"
#include "VantrelOCI/Client/RegistryClient.h"
#include "VantrelOCI/Descriptor.h"
#include "VantrelOCI/Digest.h"
#include "VantrelOCI/SHA256.h"

namespace transfertests {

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

// The registry error a call fails with.
inline VantrelOCI::RegistryClientError registryErrorOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const VantrelOCI::RegistryClientError& error) {
    return error;
  }
  ADD_FAILURE() << "no RegistryClientError";
  return VantrelOCI::RegistryClientError::insecureCredentialExchange("none");
}

}  // namespace transfertests
