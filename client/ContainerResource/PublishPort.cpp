/*
 * Builds and checks published port ranges and socket paths, and converts them to and from JSON.
 * The constructors hold the rules and throw VantrelError, and port decoding relies on them by
 * ending in the constructor. Socket decoding does more beforehand: decodePath turns plain text or
 * a file URL into an absolute path and reports bad input as corrupt data at that member. Overlap
 * between ranges is not checked by a constructor or decoder here, so a list must be passed to
 * hasOverlaps separately.
 */
#include "ContainerResource/PublishPort.h"

#include <cctype>
#include <set>
#include <string>

#include "VantrelError/VantrelError.h"

namespace ContainerResource {

namespace {

// The last port used is port + count - 1, which must not pass 65535. The arithmetic is done in int
// and cannot wrap: port 65535 passes with count 1 (65535 <= 65535) and fails with count 2 (65535
// <= 65534). Zero is tested separately because the range test alone would accept it.
void validatePortRange(std::uint16_t port, std::uint16_t count) {
  if (count != 0 && port <= 65536 - count) return;
  throw VantrelError(VantrelError::Code::invalidArgument,
                     "invalid port and count: " + std::to_string(port) + ", " + std::to_string(count));
}

}  // namespace

std::string_view rawValue(PublishProtocol proto) {
  return JSONCoding::Coding<PublishProtocol>::name(proto);
}

std::optional<PublishProtocol> publishProtocolFromRawValue(std::string_view text) {
  return JSONCoding::Coding<PublishProtocol>::fromName(text);
}

std::optional<PublishProtocol> publishProtocol(std::string_view text) {
  std::string lower(text);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return publishProtocolFromRawValue(lower);
}

PublishPort::PublishPort(VantrelExtras::IPAddress hostAddress, std::uint16_t hostPort,
                         std::uint16_t containerPort, PublishProtocol proto, std::uint16_t count)
    : hostAddress_(std::move(hostAddress)),
      hostPort_(hostPort),
      containerPort_(containerPort),
      proto_(proto),
      count_(count) {
  validatePortRange(hostPort, count);
  validatePortRange(containerPort, count);
}

// Inserts each host port with its protocol and stops at the first pair already present. A tcp
// range at 8080 with count 3 fills 8080 to 8082, so a later tcp 8082 returns true while udp 8082
// does not. The work grows with the number of ports, not of ranges.
bool hasOverlaps(const std::vector<PublishPort>& ports) {
  std::set<std::pair<unsigned, PublishProtocol>> seen;
  for (const auto& port : ports) {
    for (unsigned i = 0; i < port.count(); ++i) {
      if (!seen.emplace(port.hostPort() + i, port.proto()).second) return true;
    }
  }
  return false;
}

PublishSocket::PublishSocket(std::filesystem::path containerPath, std::filesystem::path hostPath,
                             std::optional<std::uint16_t> permissions)
    : containerPath(std::move(containerPath)), hostPath(std::move(hostPath)), permissions(permissions) {
  // The parameter of the same name has been moved from, so this-> is needed to test the stored
  // path.
  if (!this->containerPath.is_absolute())
    throw VantrelError(VantrelError::Code::invalidArgument,
                       "containerPath must be absolute: " + this->containerPath.string());
  if (!this->hostPath.is_absolute())
    throw VantrelError(VantrelError::Code::invalidArgument,
                       "hostPath must be absolute: " + this->hostPath.string());
}

}  // namespace ContainerResource

namespace JSONCoding {

using ContainerResource::PublishPort;
using ContainerResource::PublishProtocol;
using ContainerResource::PublishSocket;

namespace {

bool isHexDigit(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Expects a character that isHexDigit accepts. 'F' is lowered to 'f' and gives 5 + 10 = 15.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

// The characters a URL may hold as they are; "%" starts an escape.
bool isURLCharacter(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  static constexpr std::string_view allowed = "-._~:/?#[]@!$&'()*+,;=";
  return allowed.find(c) != std::string_view::npos;
}

struct FileURL {
  std::string host;
  std::string path;  // percent-escapes decoded
};

// A "file:" URL split into host and decoded path; nothing when the text is
// not a well-formed URL (a stray character, a bad escape, an escaped NUL, a
// port that is not a number).
std::optional<FileURL> parseFileURL(std::string_view text) {
  // This pass covers the whole text, query and fragment included. The decoding loop at the end
  // depends on it, since it reads two digits after each "%" without a bounds check.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) return std::nullopt;
      i += 2;
    } else if (!isURLCharacter(text[i])) {
      return std::nullopt;
    }
  }
  // The caller must have seen the "file:" prefix already; it is skipped here without a test.
  std::string_view rest = text.substr(5);  // after "file:"
  // Cutting comes before decoding, so a literal "?" ends the path while an escaped "%3F" stays in
  // it as a character.
  rest = rest.substr(0, rest.find_first_of("?#"));
  FileURL url;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t authorityEnd = rest.find('/');
    std::string_view authority = rest.substr(0, authorityEnd);
    rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    // User information before the last "@" is dropped and does not reach the host comparison.
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // A bracketed address contains colons itself, so the port search starts at the closing
    // bracket: "[::1]:80" gives host "[::1]". A missing bracket makes the URL malformed.
    std::size_t portStart = authority.starts_with('[') ? authority.find(']') : 0;
    if (portStart == std::string_view::npos) return std::nullopt;
    std::size_t colon = authority.find(':', portStart);
    if (colon != std::string_view::npos) {
      // An empty port passes this loop, so "localhost:" gives host "localhost".
      for (char c : authority.substr(colon + 1))
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      authority = authority.substr(0, colon);
    }
    url.host = std::string(authority);
  }
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      url.path += rest[i];
      continue;
    }
    // "%41" gives 4 * 16 + 1 = 65, the letter "A". NUL is refused because it would end the path
    // early wherever it is used as a C string.
    char decoded = static_cast<char>(hexValue(rest[i + 1]) * 16 + hexValue(rest[i + 2]));
    if (decoded == '\0') return std::nullopt;
    url.path += decoded;
    i += 2;
  }
  return url;
}

std::filesystem::path decodePath(const Decoder& d, std::string_view key) {
  Decoder member = d.member(key);
  std::string text = member.decode<std::string>();
  std::string path = text;
  if (text.starts_with("file:")) {
    auto url = parseFileURL(text);
    // The steps below rely on dataCorrupted not returning: url is dereferenced next, and
    // path.front() needs a non-empty path.
    if (!url) member.dataCorrupted("malformed file URL: " + text);
    if (!url->host.empty() && url->host != "localhost")
      member.dataCorrupted("file URL host must be empty or 'localhost': " + text);
    path = std::move(url->path);
  }
  if (path.empty()) member.dataCorrupted("decoded socket path is empty: " + text);
  if (path.front() != '/') member.dataCorrupted("decoded socket path must be absolute: " + text);
  return path;
}

}  // namespace

void Coding<PublishPort>::encode(Encoder& e, const PublishPort& value) {
  e.encode("hostAddress", value.hostAddress());
  e.encode("hostPort", value.hostPort());
  e.encode("containerPort", value.containerPort());
  e.encode("proto", value.proto());
  e.encode("count", value.count());
}

PublishPort Coding<PublishPort>::decode(const Decoder& d) {
  d.requireObject();
  auto hostAddress = d.decode<VantrelExtras::IPAddress>("hostAddress");
  auto hostPort = d.decode<std::uint16_t>("hostPort");
  auto containerPort = d.decode<std::uint16_t>("containerPort");
  auto proto = d.decode<PublishProtocol>("proto");
  // Only count is given a fallback, 1, which means a single port.
  auto count = d.decode<std::uint16_t>("count", 1);
  return PublishPort(std::move(hostAddress), hostPort, containerPort, proto, count);
}

void Coding<PublishSocket>::encode(Encoder& e, const PublishSocket& value) {
  e.encode("containerPath", value.containerPath.string());
  e.encode("hostPath", value.hostPath.string());
  e.encodeIfPresent("permissions", value.permissions);
}

PublishSocket Coding<PublishSocket>::decode(const Decoder& d) {
  d.requireObject();
  auto containerPath = decodePath(d, "containerPath");
  auto hostPath = decodePath(d, "hostPath");
  auto permissions = d.decodeIfPresent<std::uint16_t>("permissions");
  // A refusal by the constructor becomes a decoding error here, whereas port decoding lets the
  // VantrelError through.
  try {
    return PublishSocket(std::move(containerPath), std::move(hostPath), permissions);
  } catch (const VantrelError& error) {
    d.member("containerPath").dataCorrupted(error.description());
  }
}

}  // namespace JSONCoding
