// Shared helpers of the compose tests: reading fixtures and finding services.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Tarnwick/Compose/ComposeError.h"
#include "Tarnwick/Compose/ComposeParser.h"

namespace composetest {

inline std::string fixturePath(const std::string& name) {
  return std::string(COMPOSE_FIXTURES_DIR) + "/" + name;
}

// Reads in binary mode so that line endings reach the parser unchanged. A file that cannot be
// opened gives an empty string.
inline std::string fixtureText(const std::string& name) {
  std::ifstream file(fixturePath(name), std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Looks up the key from the file, not the container name. The result refers into the plan, so the
// plan must outlive it; don't pass a temporary and keep the reference.
inline const Compose::ServicePlan& serviceOf(const Compose::Plan& plan, const std::string& key) {
  for (const auto& service : plan.services) {
    if (service.service == key) return service;
  }
  throw std::runtime_error("no service " + key);
}

inline std::vector<std::string> serviceNames(const Compose::Plan& plan) {
  std::vector<std::string> names;
  for (const auto& service : plan.services) names.push_back(service.service);
  return names;
}

// The error a call throws, or a failure when it throws none or another kind.
template <class Call>
std::optional<Compose::Error> errorOf(Call call) {
  // Only a compose error is caught. Other exceptions travel on to the test framework, and a call
  // that throws nothing gives an empty optional, which then fails the caller's comparison.
  try {
    call();
  } catch (const Compose::Error& error) {
    return error;
  }
  return std::nullopt;
}

using Strings = std::vector<std::string>;

inline void writeFile(const std::filesystem::path& path, const std::string& text) {
  // Lets a test name a nested file such as sub/more.env directly. The unnamed stream below closes
  // at the end of its statement, so the text can be read straight afterwards.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace composetest
