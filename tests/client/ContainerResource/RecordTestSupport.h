// Helpers shared by the record tests: fixtures, decoding from text, and
// checks on the kind of a failure.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>

#include "ContainerResource/Bundle.h"
#include "ContainerResource/ContainerConfiguration.h"
#include "JSONCoding/JSONCoding.h"
#include "TestSupport.h"

namespace recordtests {

// A hand-written fixture of tests/fixtures/ContainerResource, without its final newline.
inline std::string fixture(const std::string& name) {
  std::string text = testsupport::readFile(testsupport::fixturesDir() / "ContainerResource" / name);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

template <class T>
T decode(const std::string& text) {
  return JSONCoding::decode<T>(text);
}

// The record's JSON as the bundle files and the wire carry it.
template <class T>
std::string encode(const T& value) {
  return JSONCoding::encode(value, ContainerResource::recordFileStyle);
}

template <class T>
std::string roundTrip(const std::string& text) {
  return encode(decode<T>(text));
}

// The description of the exception `run` throws, prefixed by its type:
// "decoding: ...", "vantrel: ...", "label: ...", "other: ...", or "no error".
std::string failureOf(const std::function<void()>& run);

template <class T>
std::string decodeFailure(const std::string& text) {
  return failureOf([&] { decode<T>(text); });
}

ContainerResource::ImageDescription sampleImage();
ContainerResource::ProcessConfiguration sampleProcess();
// A configuration made by the initialiser, for the id given.
ContainerResource::ContainerConfiguration sampleConfiguration(const std::string& id = "web");

// The object text with `members` (without braces) added after the required
// members of a container configuration.
std::string configurationJSON(const std::string& members = "");

}  // namespace recordtests
