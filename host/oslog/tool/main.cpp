// The `log` tool of the system log stand-in:
//   log show [--info] [--debug] [--last <n>[s|m|h|d]] [--predicate <predicate>]
//   log stream [--info] [--debug] [--predicate <predicate>]
// `show` prints the stored entries (of the last span of time with --last),
// `stream` the entries added from now on until it is interrupted. Default,
// error and fault entries are always shown; info entries with --info, debug
// entries with --debug. The one predicate understood is a subsystem's name:
// subsystem = '<name>' (or == and double quotes). Usage errors exit with 64.
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "oslog/UnifiedLog.h"

namespace {

using Clock = std::chrono::system_clock;

constexpr int usageStatus = 64;

// An unset `last` means the whole store, an unset `subsystem` entries of every subsystem.
struct Options {
  bool stream = false;
  bool info = false;
  bool debug = false;
  std::optional<std::chrono::seconds> last;
  std::optional<std::string> subsystem;
};

[[noreturn]] void usage(const std::string& problem) {
  std::fprintf(stderr,
               "log: %s\n"
               "usage: log show [--info] [--debug] [--last <n>[s|m|h|d]] [--predicate <predicate>]\n"
               "       log stream [--info] [--debug] [--predicate <predicate>]\n",
               problem.c_str());
  std::exit(usageStatus);
}

// A number without a unit counts seconds: "90" gives 90, "5m" gives 300 and "2h" gives 7200. An
// empty result means the text is no valid span.
std::optional<std::chrono::seconds> parseSpan(std::string_view text) {
  std::int64_t unit = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 's':
        unit = 1;
        text.remove_suffix(1);
        break;
      case 'm':
        unit = 60;
        text.remove_suffix(1);
        break;
      case 'h':
        unit = 3600;
        text.remove_suffix(1);
        break;
      case 'd':
        unit = 86400;
        text.remove_suffix(1);
        break;
      default:
        break;
    }
  }
  // from_chars takes no leading plus sign, so it is removed here. A text that is empty by now,
  // such as "m" or "+", is refused below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t count = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  // The whole text must be used up, so "5x" fails. The limit is 3650 days, divided by the unit
  // rather than compared with the product, so the multiplication below cannot overflow: for hours
  // the largest count is 87600.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || count < 0 ||
      count > std::int64_t(3650) * 86400 / unit)
    return std::nullopt;
  return std::chrono::seconds(count * unit);
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// subsystem = 'name', subsystem == "name".
std::optional<std::string> parsePredicate(std::string_view text) {
  // For subsystem == "a.b" the key, the operator and the quotes are taken off in turn, leaving
  // a.b. Spaces between the parts are optional. "==" has to be tested before "=", or its second
  // sign would be left where the quote is expected.
  text = trimmed(text);
  constexpr std::string_view key = "subsystem";
  if (!text.starts_with(key)) return std::nullopt;
  text = trimmed(text.substr(key.size()));
  if (text.starts_with("=="))
    text.remove_prefix(2);
  else if (text.starts_with("="))
    text.remove_prefix(1);
  else
    return std::nullopt;
  text = trimmed(text);
  // The size check comes first: it keeps front and back off an empty text, and turns away a lone
  // quote, which would otherwise count as both the opening and the closing one.
  if (text.size() < 2 || (text.front() != '\'' && text.front() != '"') || text.back() != text.front())
    return std::nullopt;
  const std::string_view name = text.substr(1, text.size() - 2);
  // A text like 'a' or subsystem = 'b' also starts and ends with a quote. Refusing quotes inside
  // keeps it from being taken for one long name.
  if (name.find(text.front()) != std::string_view::npos) return std::nullopt;
  return std::string(name);
}

Options parse(const std::vector<std::string>& arguments) {
  if (arguments.empty()) usage("missing command");
  Options options;
  if (arguments[0] == "stream")
    options.stream = true;
  else if (arguments[0] != "show")
    usage("unknown command " + arguments[0]);
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // Moves `i` on to the value, so the loop does not take it for an option next. usage does not
    // return, so the index is in range here.
    auto value = [&]() -> const std::string& {
      if (i + 1 >= arguments.size()) usage("missing value for " + argument);
      return arguments[++i];
    };
    if (argument == "--info") {
      options.info = true;
    } else if (argument == "--debug") {
      options.debug = true;
    } else if (argument == "--last" && !options.stream) {
      // With `stream` this branch is not entered, and --last is reported as an unknown option.
      const std::string& text = value();
      options.last = parseSpan(text);
      if (!options.last) usage("invalid value for --last: " + text);
    } else if (argument == "--predicate") {
      const std::string& text = value();
      options.subsystem = parsePredicate(text);
      if (!options.subsystem) usage("unsupported predicate: " + text);
    } else {
      usage("unknown option " + argument);
    }
  }
  return options;
}

bool shown(const oslog::Entry& entry, const Options& options) {
  // The subsystem filter applies to entries of every type. The two flags are independent: --debug
  // alone does not show info entries.
  if (options.subsystem && entry.subsystem != *options.subsystem) return false;
  if (entry.type == oslog::EntryType::info) return options.info;
  if (entry.type == oslog::EntryType::debug) return options.debug;
  return true;
}

std::string timestamp(Clock::time_point time) {
  const std::time_t seconds = Clock::to_time_t(time);
  // The part below a second, printed with six digits: 42 becomes ".000042". The remainder is
  // negative for times before 1970 and is then printed as zero.
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count() % 1000000;
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char date[32], zone[8];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
  std::strftime(zone, sizeof zone, "%z", &local);
  char text[64];
  std::snprintf(text, sizeof text, "%s.%06lld%s", date, static_cast<long long>(micros < 0 ? 0 : micros),
                zone);
  return text;
}

void print(const oslog::Entry& entry) {
  std::printf("%s %-7s %s[%d]: [%s:%s] %s\n", timestamp(entry.time).c_str(),
              std::string(oslog::name(entry.type)).c_str(), entry.process.c_str(),
              static_cast<int>(entry.pid), entry.subsystem.c_str(), entry.category.c_str(),
              entry.message.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(std::vector<std::string>(argv + 1, argv + argc));
  // The width of 31 is that of a timestamp: 19 characters of date and time, a point, six digits
  // and a zone such as +0200.
  std::printf("%-31s %-7s %s\n", "Timestamp", "Type", "Process[PID]: [Subsystem:Category] Message");
  if (options.stream) {
    oslog::Follower follower;
    for (;;) {
      for (const auto& entry : follower.poll())
        if (shown(entry, options)) print(entry);
      // Output to a pipe or a file is buffered, so without the flush a reader would see entries
      // long after they were made.
      std::fflush(stdout);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // Without --last the earliest possible time is used, so readSince drops nothing.
  const auto since = options.last ? Clock::now() - *options.last : Clock::time_point::min();
  for (const auto& entry : oslog::readSince(since))
    if (shown(entry, options)) print(entry);
  return 0;
}
