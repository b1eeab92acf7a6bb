/*
 * Parses published ports and published sockets. A port value is matched as a whole against one
 * pattern, and its named parts are then checked in turn: protocol, host address, port ranges and
 * finally equal range lengths. A socket value is split into two paths, and here parsing touches
 * the disk: it looks at the host path and may create directories. The list forms call the single
 * forms entry by entry, so the first exception ends the whole list.
 */
#include <re2/re2.h>

#include <system_error>

#include "Services/ContainerAPIService/Client/Parsers/Parser.h"
#include "Services/ContainerAPIService/Client/Parsers/ParserSupport.h"
#include "VantrelError/VantrelError.h"

namespace ContainerAPIClient {

using ContainerResource::PublishPort;
using ContainerResource::PublishProtocol;
using ContainerResource::PublishSocket;
using VantrelExtras::IPAddress;

using detail::invalidArgument;

namespace {

// An optional host address (IPv6 in brackets, or any text not starting with
// ":") and ":", the host port part, ":", the container port part and an
// optional "/" and protocol. Greedy: the host address takes the longest
// text that lets the rest match. RE2 picks the same submatches a
// backtracking engine would, in linear time.
const RE2& publishPattern() {
  static const RE2 pattern(
      R"(((\[(?P<ipv6>[^\]]*)\]|(?P<ipv4>[^:].*)):)?(?P<hostPort>[^:].*):(?P<containerPort>[^:/]*)(/(?P<proto>.*))?)");
  return pattern;
}

// Both ends are included, and a single port has start equal to end.
struct PortRange {
  std::uint16_t start;
  std::uint16_t end;
};

// "p" or "p-q"; none when the text is neither.
std::optional<PortRange> portRange(std::string_view text) {
  // For "80" front() and back() are the same piece, so start and end are both 80. Empty text gives
  // no pieces and must be turned away before front() is called.
  const std::vector<std::string_view> pieces = detail::split(text, '-');
  if (pieces.size() != 1 && pieces.size() != 2) return std::nullopt;
  const std::optional<std::uint64_t> start = detail::unsignedNumber(pieces.front(), UINT16_MAX);
  const std::optional<std::uint64_t> end = detail::unsignedNumber(pieces.back(), UINT16_MAX);
  if (!start || !end) return std::nullopt;
  return PortRange{static_cast<std::uint16_t>(*start), static_cast<std::uint16_t>(*end)};
}

// Ports 0 and 1 are refused: the lowest accepted port is 2.
bool isUsableRange(const PortRange& range) {
  // Refusing a reversed range such as "90-80" also keeps the port counts computed later at 1 or
  // more.
  return range.start >= 2 && range.end >= range.start;
}

// Turns the constructor's exception into an empty result, so the caller can report its own message
// with the full publish value.
std::optional<IPAddress> address(std::string_view text) {
  try {
    return IPAddress(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

PublishPort Parser::publishPort(std::string_view text) {
  const std::string value(text);
  const RE2& pattern = publishPattern();
  // Slot 0 holds the whole match, hence the extra element. The slots point into value, which must
  // stay alive and unchanged while they are read.
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(pattern.NumberOfCapturingGroups()) + 1);
  if (!pattern.Match(value, 0, value.size(), RE2::ANCHOR_BOTH, groups.data(),
                     static_cast<int>(groups.size())))
    throw invalidArgument("invalid publish value: " + value);
  // A named group's text; none when the group took no part in the match.
  auto group = [&](const char* name) -> std::optional<std::string_view> {
    const re2::StringPiece piece = groups[static_cast<std::size_t>(pattern.NamedCapturingGroups().at(name))];
    // A null pointer marks a group that was skipped, which differs from one that matched empty
    // text; only a skipped protocol group falls back to "tcp".
    if (!piece.data()) return std::nullopt;
    return std::string_view(piece.data(), piece.size());
  };

  const std::optional<std::string_view> proto = group("proto");
  const std::string protocolText = proto ? detail::asciiLowercased(*proto) : "tcp";
  const std::optional<PublishProtocol> protocol =
      ContainerResource::publishProtocolFromRawValue(protocolText);
  if (!protocol) throw invalidArgument("invalid publish protocol: " + protocolText);

  IPAddress hostAddress("0.0.0.0");
  if (const std::string_view ipv6 = group("ipv6").value_or(""); !ipv6.empty()) {
    const std::optional<IPAddress> parsed = address(ipv6);
    if (!parsed || !parsed->isV6()) throw invalidArgument("invalid publish IPv6 address: " + value);
    hostAddress = *parsed;
  } else if (const std::string_view ipv4 = group("ipv4").value_or(""); !ipv4.empty()) {
    const std::optional<IPAddress> parsed = address(ipv4);
    if (!parsed || !parsed->isV4()) throw invalidArgument("invalid publish IPv4 address: " + value);
    hostAddress = *parsed;
  }

  const std::string hostPortText(group("hostPort").value_or(""));
  const std::string containerPortText(group("containerPort").value_or(""));
  const std::optional<PortRange> hostPorts = portRange(hostPortText);
  if (!hostPorts) throw invalidArgument("invalid publish host port: " + hostPortText);
  const std::optional<PortRange> containerPorts = portRange(containerPortText);
  if (!containerPorts) throw invalidArgument("invalid publish container port: " + containerPortText);
  // Usability is tested after both texts have parsed, so a malformed port and an unusable range
  // give different messages.
  if (!isUsableRange(*hostPorts)) throw invalidArgument("invalid publish host port range: " + hostPortText);
  if (!isUsableRange(*containerPorts))
    throw invalidArgument("invalid publish container port range: " + containerPortText);
  // The subtraction is done in int, so it cannot wrap. "8000-8009:9000-9009" gives 10 on both
  // sides. The widest usable range, 2 to 65535, gives 65534, which still fits the 16-bit cast
  // below.
  const int hostCount = hostPorts->end - hostPorts->start + 1;
  const int containerCount = containerPorts->end - containerPorts->start + 1;
  if (hostCount != containerCount)
    throw invalidArgument("publish host and container port counts are not equal: " + hostPortText + ":" +
                          containerPortText);
  return PublishPort(hostAddress, hostPorts->start, containerPorts->start, *protocol,
                     static_cast<std::uint16_t>(hostCount));
}

std::vector<PublishPort> Parser::publishPorts(const std::vector<std::string>& entries) {
  std::vector<PublishPort> result;
  for (const std::string& entry : entries) result.push_back(publishPort(entry));
  return result;
}

PublishSocket Parser::publishSocket(std::string_view text) {
  const std::vector<std::string_view> paths = detail::split(text, ':');
  if (paths.size() != 2)
    throw invalidArgument("invalid publish-socket format " + std::string(text) +
                          ". Expected: host_path:container_path");
  const std::filesystem::path hostPath = ContainerResource::absoluteFilePath(paths[0]);

  std::error_code error;
  // Does not follow a symbolic link, so even a link with a missing target counts as existing and
  // is refused.
  const std::filesystem::file_status status = std::filesystem::symlink_status(hostPath, error);
  if (!error && std::filesystem::exists(status)) {
    if (std::filesystem::is_socket(status))
      throw invalidArgument("host socket " + hostPath.string() + " already exists and may be in use");
    // Whatever else is there is the user's; publishing must not replace it.
    throw invalidArgument("host path " + hostPath.string() + " already exists and is not a socket");
  }
  const std::filesystem::path parent = hostPath.parent_path();
  // Creates every missing level, and a failure here is thrown as a filesystem error, not as
  // invalidArgument.
  if (!std::filesystem::exists(parent)) std::filesystem::create_directories(parent);
  // The container path comes first in the record, the reverse of its place in the option text.
  return PublishSocket(std::string(paths[1]), hostPath, std::nullopt);
}

std::vector<PublishSocket> Parser::publishSockets(const std::vector<std::string>& entries) {
  std::vector<PublishSocket> result;
  // Directories created for earlier entries stay in place when a later entry is refused.
  for (const std::string& entry : entries) result.push_back(publishSocket(entry));
  return result;
}

}  // namespace ContainerAPIClient
