// One stored blob, read by path: its digest, its length, the whole of it
// (bounded, for documents) or a range of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "VantrelOCI/JSONDocument.h"
#include "VantrelOCI/SHA256.h"

namespace VantrelOCI {

class Content {
 public:
  virtual ~Content() = default;

  virtual const std::filesystem::path& path() const = 0;
  // SHA-256 of the whole blob.
  virtual SHA256Value digest() = 0;
  virtual std::uint64_t size() = 0;
  // The whole blob; refused above the document bound.
  virtual std::vector<std::uint8_t> data() = 0;
  // Up to `length` bytes from `offset`, or everything from `offset` to the
  // end when `length` is 0. At or past the end the result is empty.
  virtual std::optional<std::vector<std::uint8_t>> data(std::uint64_t offset, std::int64_t length) = 0;

  // The blob read as JSON into T, under the bound of data().
  template <class T>
  T decode() {
    return decodeJSONDocument<T>(data());
  }
};

}  // namespace VantrelOCI
