// Path values as the EXT4 code reads them: text split into components at "/",
// made canonical when built (the text ends at its first zero byte, runs of "/"
// collapse, a trailing "/" goes unless the path is just "/"). Everything here
// is lexical; the disk is never consulted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VantrelOS/UniqueDescriptor.h"

namespace VantrelEXT4 {

class FilePath {
 public:
  static constexpr std::string_view Separator = "/";

  FilePath() = default;
  FilePath(std::string_view text);
  FilePath(const std::string& text) : FilePath(std::string_view(text)) {}
  FilePath(const char* text) : FilePath(std::string_view(text)) {}
  // A path from a file URL's path.
  explicit FilePath(const std::filesystem::path& url) : FilePath(url.native()) {}

  const std::string& string() const { return text_; }
  bool isAbsolute() const { return !text_.empty() && text_.front() == '/'; }

  // The components in order; the root is not one.
  std::vector<std::string> items() const;
  // Without the last component; the root and the empty path stay as they are.
  FilePath dir() const;
  // The last component, or "/" when there is none.
  std::string base() const;
  std::pair<FilePath, std::string> split() const { return {dir(), base()}; }
  // True for "/" and for the empty path.
  bool isRoot() const { return text_.empty() || text_ == "/"; }
  std::vector<std::uint8_t> bytes() const { return {text_.begin(), text_.end()}; }

  // An absolute argument replaces this path, an empty one leaves it.
  FilePath join(const FilePath& other) const;
  // Lexically normalised: no "." components, each ".." takes the component
  // before it, a ".." under the root goes, leading ".." of a relative path stay.
  FilePath clean() const;
  // The relative path from `base` to `target`; components are compared as
  // they stand and the roots are not compared.
  static FilePath rel(std::string_view base, std::string_view target);

  std::filesystem::path url() const { return std::filesystem::path(text_); }

  friend bool operator==(const FilePath&, const FilePath&) = default;

 private:
  std::string text_;
};

// The file at the path opened for writing (it must exist) or for reading;
// nothing when it cannot be opened.
std::optional<VantrelOS::UniqueDescriptor> openForWriting(const FilePath& path);
std::optional<VantrelOS::UniqueDescriptor> openForReading(const FilePath& path);

}  // namespace VantrelEXT4
