// Helpers for the content tests: expected failures and digests of text.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "VantrelError/VantrelError.h"
#include "VantrelOCI/Digest.h"
#include "VantrelOCI/SHA256.h"

namespace contenttesting {

inline std::string hexOf(const std::string& text) {
  return VantrelOCI::ParsedDigest(VantrelOCI::SHA256::hash(text)).encoded();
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

}  // namespace contenttesting
