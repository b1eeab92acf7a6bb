/*
 * Turns signal text into a number and a number back into a name. The name tables are built on
 * first use and then shared unchanged; a number-to-name map is derived from the host table. The
 * text constructor normalises its input, then either checks a number against the table or looks up
 * a name, and throws SignalError on a miss. linuxSignal goes from number to host name to Linux
 * number.
 */
#include "Vantrel/Signal.h"

#include <limits>

#include "VantrelError/VantrelError.h"

namespace Vantrel {

namespace {

Signal::NameTable makeLinuxTable() {
  Signal::NameTable table = {
      {"ABRT", 6},    {"ALRM", 14},   {"BUS", 7},   {"CHLD", 17}, {"CLD", 17},   {"CONT", 18},
      {"FPE", 8},     {"HUP", 1},     {"ILL", 4},   {"INT", 2},   {"IO", 29},    {"IOT", 6},
      {"KILL", 9},    {"PIPE", 13},   {"POLL", 29}, {"PROF", 27}, {"PWR", 30},   {"QUIT", 3},
      {"SEGV", 11},   {"STKFLT", 16}, {"STOP", 19}, {"SYS", 31},  {"TERM", 15},  {"TRAP", 5},
      {"TSTP", 20},   {"TTIN", 21},   {"TTOU", 22}, {"URG", 23},  {"USR1", 10},  {"USR2", 12},
      {"VTALRM", 26}, {"WINCH", 28},  {"XCPU", 24}, {"XFSZ", 25}, {"RTMIN", 34}, {"RTMAX", 64},
  };
  // Fills 35 to 63, between RTMIN at 34 and RTMAX at 64. RTMIN+30 is not a key, as 64 already has
  // the name RTMAX.
  for (std::int32_t offset = 1; offset <= 29; ++offset)
    table.emplace("RTMIN+" + std::to_string(offset), 34 + offset);
  return table;
}

Signal::NameTable makeDarwinTable() {
  return {
      {"ABRT", 6},    {"ALRM", 14},  {"BUS", 10},  {"CHLD", 20}, {"CONT", 19}, {"EMT", 7},   {"FPE", 8},
      {"HUP", 1},     {"ILL", 4},    {"INFO", 29}, {"INT", 2},   {"IO", 23},   {"IOT", 6},   {"KILL", 9},
      {"PIPE", 13},   {"PROF", 27},  {"QUIT", 3},  {"SEGV", 11}, {"STOP", 17}, {"SYS", 12},  {"TERM", 15},
      {"TRAP", 5},    {"TSTP", 18},  {"TTIN", 21}, {"TTOU", 22}, {"URG", 16},  {"USR1", 30}, {"USR2", 31},
      {"VTALRM", 26}, {"WINCH", 28}, {"XCPU", 24}, {"XFSZ", 25},
  };
}

// The first name met for each number while walking the host table.
const std::map<std::int32_t, std::string>& platformNames() {
  static const auto names = [] {
    std::map<std::int32_t, std::string> byNumber;
    // emplace leaves an existing key alone and the table walks its names alphabetically, so 17
    // becomes CHLD, not CLD, and 29 becomes IO, not POLL.
    for (const auto& [name, number] : Signal::platform()) byNumber.emplace(number, name);
    return byNumber;
  }();
  return names;
}

// An optional sign and decimal digits only, within 32 bits.
std::optional<std::int32_t> decimalNumber(const std::string& text) {
  std::size_t start = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    start = 1;
  }
  if (start == text.size()) return std::nullopt;
  std::int64_t value = 0;
  for (std::size_t i = start; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
    // The bound is one past the 32-bit maximum so that the digits of -2147483648 pass; stopping
    // here also keeps long input from overflowing the 64-bit value. The check after the sign is
    // applied rejects a positive 2147483648.
    if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(value);
}

}  // namespace

const Signal::NameTable& Signal::linux() {
  static const NameTable table = makeLinuxTable();
  return table;
}

const Signal::NameTable& Signal::darwin() {
  static const NameTable table = makeDarwinTable();
  return table;
}

const Signal::NameTable& Signal::platform() {
  return linux();
}

Signal::Signal(const std::string& text, const NameTable& table) : rawValue(0) {
  std::string name = text;
  for (auto& c : name)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // Must follow the change to capitals: sigterm becomes TERM, and SIG15 becomes 15 and goes on as
  // a number.
  if (name.starts_with("SIG")) name.erase(0, 3);

  if (const auto number = decimalNumber(name)) {
    // The table is keyed by name, so a number needs a scan. With the Linux table 15 passes, while
    // 0, 32 and 33 throw.
    for (const auto& [_, known] : table) {
      if (known == *number) {
        rawValue = *number;
        return;
      }
    }
    throw SignalError::invalidSignal(text);
  }
  const auto found = table.find(name);
  if (found == table.end()) throw SignalError::invalidSignal(text);
  rawValue = found->second;
}

std::optional<std::string> Signal::platformName(std::int32_t number) {
  const auto& names = platformNames();
  const auto found = names.find(number);
  if (found == names.end()) return std::nullopt;
  return found->second;
}

std::optional<Signal> Signal::linuxSignal() const {
  const auto name = platformName();
  if (!name) return std::nullopt;
  const auto found = linux().find(*name);
  if (found == linux().end()) return std::nullopt;
  return Signal(found->second);
}

Signal Signal::Linux::rtmin(std::int32_t offset) {
  std::int32_t number = 0;
  // True only on overflow: 2147483613 is the largest offset accepted. Negative offsets pass too,
  // so -4 gives 30.
  if (__builtin_add_overflow(34, offset, &number))
    throw VantrelError(VantrelError::Code::invalidArgument,
                       "rtmin offset " + std::to_string(offset) + " is out of range");
  return Signal(number);
}

}  // namespace Vantrel
