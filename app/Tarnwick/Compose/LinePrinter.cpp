/*
 * Gathers each key's bytes in partial_ and hands output_ a line once its line feed has arrived,
 * all under one lock, so output calls do not overlap.
 */
#include "Tarnwick/Compose/LinePrinter.h"

#include <algorithm>

#include "Tarnwick/Compose/ComposeText.h"

namespace Compose {

void LinePrinter::emit(const std::string& prefix, const std::string& key,
                       std::span<const std::uint8_t> data) {
  std::lock_guard guard(lock_);
  auto& bytes = partial_[key];
  bytes.insert(bytes.end(), data.begin(), data.end());
  auto start = bytes.begin();
  while (true) {
    const auto newline = std::find(start, bytes.end(), std::uint8_t{10});
    if (newline == bytes.end()) break;
    auto end = newline;
    // A CR before the line feed is cut, so "a\r\n" prints as "a".
    if (end != start && *(end - 1) == 13) --end;
    const std::string line(start, end);
    if (!line.empty() && Text::isValidUTF8(line)) output_(prefix + line + "\n");
    start = newline + 1;
  }
  bytes.erase(bytes.begin(), start);
}

}  // namespace Compose
