// Helpers for the runtime record tests: decoding failures by kind and path,
// and the compact text a record is written back as.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "JSONCoding/JSONCoding.h"

namespace recordtesting {

using Kind = JSONCoding::DecodingError::Kind;

struct Failure {
  Kind kind;
  // The coding path joined with "."; for a missing key the coder names the
  // key in its message rather than in the path, so it is appended here.
  std::string path;
};

inline std::string joined(const JSONCoding::CodingPath& path) {
  std::string text;
  for (const auto& key : path) text += (text.empty() ? "" : ".") + key;
  return text;
}

// The decoding failure of `text` as a T; nullopt (and a test failure is up to
// the caller) when it decodes.
template <class T>
std::optional<Failure> decodingFailure(std::string_view text) {
  try {
    JSONCoding::decode<T>(text);
  } catch (const JSONCoding::DecodingError& error) {
    auto path = error.codingPath();
    if (error.kind() == Kind::keyNotFound) {
      const auto& message = error.debugDescription();
      auto open = message.find('"');
      auto close = message.find('"', open + 1);
      if (open != std::string::npos && close != std::string::npos)
        path.push_back(message.substr(open + 1, close - open - 1));
    }
    return Failure{error.kind(), joined(path)};
  }
  return std::nullopt;
}

template <class T>
std::string rewritten(std::string_view text) {
  return JSONCoding::encode(JSONCoding::decode<T>(text));
}

inline std::string kindName(Kind kind) {
  return std::string(JSONCoding::kindName(kind));
}

}  // namespace recordtesting

#define EXPECT_DECODING_FAILURE(T, text, expectedKind, expectedPath)                               \
  do {                                                                                             \
    auto failure = ::recordtesting::decodingFailure<T>(text);                                      \
    if (!failure) {                                                                                \
      ADD_FAILURE() << "decoded without error: " << (text);                                        \
    } else {                                                                                       \
      EXPECT_EQ(::recordtesting::kindName(failure->kind), ::recordtesting::kindName(expectedKind)) \
          << (text);                                                                               \
      EXPECT_EQ(failure->path, expectedPath) << (text);                                            \
    }                                                                                              \
  } while (0)
