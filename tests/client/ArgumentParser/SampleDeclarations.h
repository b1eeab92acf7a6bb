// A small option group and command tree that use every kind of declaration,
// shared by the parser's tests, with a printed form of the group so that
// whole argument lists can be checked against one line of text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ArgumentParser/ArgumentParser.h"

namespace sample {

enum class Colour { red, green };

struct Inner {
  std::vector<std::string> tags;
  std::optional<std::string> domain;

  void declare(ArgumentParser::Declarations& d);
  void validate();
};

struct Options {
  std::vector<std::string> env;
  std::optional<std::uint32_t> uid;
  bool interactive = false;
  bool tty = false;
  std::optional<std::string> cwd;
  std::int64_t count = 3;
  std::vector<std::string> arch{"arm64"};
  Colour colour = Colour::red;
  std::optional<bool> cache;
  std::optional<std::string> kernel;
  std::optional<std::int64_t> timeout;
  Inner inner;
  bool noInner = false;

  void declare(ArgumentParser::Declarations& d);
  void validate();
};

// One line: every field, lists in brackets, absent optionals as "-".
std::string printed(const Options& options);

// The order in which validate() ran, inner groups before outer ones.
std::vector<std::string>& validationLog();

}  // namespace sample
