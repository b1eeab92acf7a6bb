// Splits the raw output of several log streams into whole lines and prints
// each with its stream's prefix, so that lines of different streams never
// mix.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace Compose {

class LinePrinter {
 public:
  // `output` receives each finished line (prefix, text, line feed); it may be
  // called from any thread and must not call emit.
  explicit LinePrinter(std::function<void(const std::string&)> output) : output_(std::move(output)) {}

  // Adds bytes read from the stream `key` and prints every line they
  // complete. Empty lines and lines that are not UTF-8 are dropped; an
  // unfinished last line waits for the stream's next bytes.
  void emit(const std::string& prefix, const std::string& key, std::span<const std::uint8_t> data);

 private:
  std::mutex lock_;
  std::map<std::string, std::vector<std::uint8_t>> partial_;
  const std::function<void(const std::string&)> output_;
};

}  // namespace Compose
