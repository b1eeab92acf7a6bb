/*
 * Drives mkfs.ext4, debugfs and bsdtar as child processes and turns their text output into values
 * that tests can compare. Each runner throws when its tool exits with a failure, so a returned
 * value comes from a run that reported success. The debugfs parsers are separate from the runner:
 * a caller passes them the output string of one command. Both skip lines that do not have the
 * expected shape instead of failing, so an empty result can also mean that the text was of another
 * kind.
 */
#include "PeerTools.h"

#include <sstream>
#include <stdexcept>

#include "TestSupport.h"

namespace ext4test {

namespace fs = std::filesystem;

namespace {

using testsupport::linesOf;

// Keeps empty pieces, so n separators give n + 1 pieces. parseListing counts on this for the empty
// pieces around the outer slashes.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1)
    pieces.push_back(text.substr(start, end - start));
  pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace

void mkfsFromTree(const fs::path& source, const fs::path& image, const MkfsOptions& options) {
  std::vector<std::string> argv{"mkfs.ext4", "-q", "-F", "-b", std::to_string(options.blockSize)};
  if (!options.journal) {
    argv.push_back("-O");
    argv.push_back("^has_journal");
  }
  // Extra options go before the source, image and size, because the last two are positional. The
  // size is passed in whole KiB, rounded down: 32 << 20 becomes "32768k".
  argv.insert(argv.end(), options.extraOptions.begin(), options.extraOptions.end());
  argv.insert(argv.end(), {"-d", source.string(), image.string(), std::to_string(options.size / 1024) + "k"});
  const auto result = testsupport::runCommand(argv);
  if (result.exitStatus != 0)
    throw std::runtime_error("mkfs.ext4 failed: " + result.standardOutput + result.standardError);
}

std::vector<std::string> debugfs(const fs::path& image, const std::vector<std::string>& commands) {
  std::string script;
  for (const auto& command : commands) script += command + "\n";
  const auto result = testsupport::runCommand({"debugfs", "-f", "-", image.string()}, script);
  if (result.exitStatus != 0) throw std::runtime_error("debugfs failed: " + result.standardError);
  // Each command's output follows the echo of the command.
  std::vector<std::string> outputs;
  for (const auto& line : linesOf(result.standardOutput)) {
    // An echoed command opens a new output, so a command that prints nothing still has its own
    // empty string. Lines before the first echo are dropped.
    if (line.starts_with("debugfs: ")) {
      outputs.emplace_back();
    } else if (!outputs.empty()) {
      outputs.back() += line + "\n";
    }
  }
  // Callers match outputs to commands by index, so a missing or extra echo would shift the
  // results.
  if (outputs.size() != commands.size())
    throw std::runtime_error("debugfs answered " + std::to_string(outputs.size()) + " of " +
                             std::to_string(commands.size()) + " commands");
  return outputs;
}

std::vector<DebugfsEntry> parseListing(const std::string& output) {
  std::vector<DebugfsEntry> entries;
  for (const auto& line : linesOf(output)) {
    // "/inode/mode/uid/gid/name/size/"
    const auto fields = split(line, '/');
    // "/12/100644/0/0/a/5/" splits into 8 pieces, the first and last empty, with the inode in
    // piece 1, the octal mode in piece 2 and the name in piece 5.
    if (fields.size() != 8) continue;
    if (fields[1] == "0" || fields[5] == "." || fields[5] == "..") continue;
    entries.push_back(DebugfsEntry{static_cast<std::uint32_t>(std::stoul(fields[1])),
                                   static_cast<std::uint32_t>(std::stoul(fields[2], nullptr, 8)), fields[5]});
  }
  return entries;
}

std::vector<DebugfsExtent> parseExtents(const std::string& output) {
  std::vector<DebugfsExtent> extents;
  for (const auto& line : linesOf(output)) {
    // " 0/ 0   1/  2     0 -     4  1294 -  1298      5 "
    unsigned level = 0, depth = 0, entry = 0, entries = 0;
    unsigned long long logicalStart = 0, logicalEnd = 0, physicalStart = 0, physicalEnd = 0;
    // Requiring all 8 numbers drops headings and other text.
    if (std::sscanf(line.c_str(), " %u/ %u %u/ %u %llu - %llu %llu - %llu", &level, &depth, &entry, &entries,
                    &logicalStart, &logicalEnd, &physicalStart, &physicalEnd) != 8)
      continue;
    if (level != depth) continue;  // an index node, not a leaf
    // The printed end is inclusive, so 1294 - 1298 becomes [1294, 1299), five blocks.
    extents.push_back(DebugfsExtent{logicalStart, physicalStart, physicalEnd + 1});
  }
  return extents;
}

TarListing bsdtarList(const fs::path& archive) {
  const auto result = testsupport::runCommand({"bsdtar", "-tvf", archive.string(), "--numeric-owner"});
  if (result.exitStatus != 0) throw std::runtime_error("bsdtar -tvf failed: " + result.standardError);
  TarListing listing;
  for (const auto& line : linesOf(result.standardOutput)) {
    // mode, links, uid, gid, size, month, day, time or year, then the path.
    std::istringstream fields(line);
    std::string mode, links, month, day, time;
    TarMember member;
    fields >> mode >> links >> member.uid >> member.gid >> member.size >> month >> day >> time;
    std::string rest;
    // Takes the whole remainder of the line, so spaces inside a path survive.
    std::getline(fields, rest);
    rest.erase(0, rest.find_first_not_of(' '));
    member.mode = mode;
    // The type letter is checked as well as the arrow, so a regular file named "a -> b" keeps its
    // full name. For a link, "a -> b" leaves path "a" and target "b".
    if (const auto arrow = rest.find(" -> "); mode.starts_with('l') && arrow != std::string::npos) {
      member.symlinkTarget = rest.substr(arrow + 4);
      rest.resize(arrow);
    } else if (const auto link = rest.find(" link to "); mode.starts_with('h') && link != std::string::npos) {
      member.hardlinkTarget = rest.substr(link + 9);
      rest.resize(link);
    }
    // "etc/" becomes "etc", while a lone "/" is kept so that the path does not become empty.
    if (rest.size() > 1 && rest.ends_with('/')) rest.pop_back();
    // A path that occurs twice is listed twice in `order`, but `members` keeps only its last
    // occurrence.
    listing.order.push_back(rest);
    listing.members[rest] = member;
  }
  return listing;
}

}  // namespace ext4test
