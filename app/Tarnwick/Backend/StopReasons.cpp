// Why a container stopped by itself, read from the end of its logs: the
// memory-cgroup out-of-memory killer in the kernel's lines, or the x86-64
// translator refusing a program in its own output.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "Services/ContainerAPIService/Client/ContainerClient.h"
#include "Tarnwick/Backend/ContainerService.h"
#include "Tarnwick/Backend/LogStreamer.h"
#include "Tarnwick/Backend/OOMReports.h"
#include "unicode/uchar.h"
#include "unicode/utf8.h"

namespace ContainerService {

namespace {

bool has(const std::string& line, std::string_view part) {
  return line.find(part) != std::string::npos;
}

// The longest run of characters Unicode classes as numbers at `from`.
std::string numericRun(const std::string& line, std::size_t from) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(line.data());
  const auto length = static_cast<std::int32_t>(line.size());
  auto at = static_cast<std::int32_t>(from);
  while (at < length) {
    // U8_NEXT moves `at` past the character it reads, so the start is kept to step back over the
    // one that ends the run.
    const auto start = at;
    UChar32 c;
    U8_NEXT(data, at, length, c);
    const auto category = u_charType(c);
    if (c < 0 ||
        (category != U_DECIMAL_DIGIT_NUMBER && category != U_LETTER_NUMBER && category != U_OTHER_NUMBER)) {
      at = start;
      break;
    }
  }
  // When `from` is the end of the line the loop does not run and the result is empty.
  return line.substr(from, static_cast<std::size_t>(at) - from);
}

// Handles two forms of kernel line. "Killed process 812 (postgres)" gives "postgres" from the
// brackets; without a complete pair of brackets the search falls through to the other form, where
// "task=postgres,pid=812" gives "postgres" as well.
std::optional<std::string> killedProcessName(const std::string& line) {
  if (const auto killed = line.find("Killed process "); killed != std::string::npos) {
    const auto open = line.find('(', killed);
    if (open != std::string::npos) {
      const auto close = line.find(')', open);
      if (close != std::string::npos) return line.substr(open + 1, close - open - 1);
    }
  }
  const auto task = line.find("task=");
  if (task == std::string::npos) return std::nullopt;
  const auto start = task + 5;
  // The name ends at the first comma or space, whichever comes first, or at the end of the line.
  const auto end = line.find_first_of(", ", start);
  auto name = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace

std::optional<StopReason> stopReasonFromKernelLines(const std::vector<std::string>& kernelLines) {
  // Searched from the end, so the most recent kill is reported. Its process name may be absent;
  // earlier lines are not asked for it.
  for (auto line = kernelLines.rbegin(); line != kernelLines.rend(); ++line) {
    if (has(*line, "Memory cgroup out of memory") ||
        (has(*line, "oom-kill:") && has(*line, "CONSTRAINT_MEMCG")))
      return StopReason{StopReason::OutOfMemory{killedProcessName(*line)}};
  }
  return std::nullopt;
}

std::optional<StopReason> stopReasonFromStdioLines(const std::vector<std::string>& stdioLines,
                                                   const std::vector<std::string>& kernelLines) {
  // A translator message takes precedence over a kernel line: the kernel lines are consulted only
  // when no line here matches.
  for (auto line = stdioLines.rbegin(); line != stdioLines.rend(); ++line) {
    if (!has(*line, "rosetta error") || !has(*line, "auxiliary vector")) continue;
    std::optional<std::string> vectorType;
    static constexpr std::string_view marker = "auxiliary vector type ";
    // "auxiliary vector type 51" gives "51". Other wording still yields the reason, without a
    // type.
    if (const auto at = line->find(marker); at != std::string::npos) {
      auto digits = numericRun(*line, at + marker.size());
      if (!digits.empty()) vectorType = std::move(digits);
    }
    return StopReason{StopReason::RosettaIncompatible{vectorType}};
  }
  return stopReasonFromKernelLines(kernelLines);
}

std::optional<StopReason> stopReason(const std::string& id) {
  // Placeholders with no open file, needed because the array must exist before the try block and
  // outlive it.
  std::array<VantrelOS::FileHandle, 2> handles{VantrelOS::FileHandle(-1, false),
                                               VantrelOS::FileHandle(-1, false)};
  try {
    handles = ContainerAPIClient::ContainerClient().logs(id);
  } catch (const std::exception&) {
    // Logs that cannot be had mean an unknown reason, not an error for the caller.
    return std::nullopt;
  }
  // The first handle is the container's own output, the second its kernel or boot log.
  const auto stdioLines = LogStreamer::readTail(handles[0], 200);
  // The out-of-memory reports are appended after these lines, so the backward search meets them
  // first.
  auto kernelLines = LogStreamer::readTail(handles[1], 500);
  // The sandboxes share the host's kernel, which reports an out-of-memory
  // kill in the container's memory cgroup rather than in a boot log.
  for (auto& line : OOMReports::kernelLines(id)) kernelLines.push_back(std::move(line));
  // Each close has its own try, so a failure on the first handle does not leave the second open.
  for (const auto& handle : handles) {
    try {
      handle.close();
    } catch (const std::exception&) {
    }
  }
  return stopReasonFromStdioLines(stdioLines, kernelLines);
}

}  // namespace ContainerService
