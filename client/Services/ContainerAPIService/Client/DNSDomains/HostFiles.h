// What the resolver files and the packet-filter files share: their line and
// word rules, atomic UTF-8 writes, and running a host program quietly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ContainerAPIClient::detail {

// The text split at every line break (LF, VT, FF, CR, CR LF as one, NEL, LS
// and PS), empty lines kept: "" gives one empty line and a final line feed
// gives an empty last line.
std::vector<std::string> splitLines(std::string_view text);

// The pieces between runs of white space (Unicode's), empty ones dropped.
std::vector<std::string> splitWords(std::string_view line);

std::string joinLines(const std::vector<std::string>& lines);

// Replaces the file through a temporary file beside it, creating missing
// parent directories; throws std::system_error.
void writeTextAtomically(const std::filesystem::path& file, std::string_view text);

// Runs the program with the arguments and this process's environment, its
// output and errors discarded, and returns its exit status. Throws the
// launch's POSIX error.
std::int32_t runQuietly(const std::string& executable, const std::vector<std::string>& arguments);

}  // namespace ContainerAPIClient::detail
