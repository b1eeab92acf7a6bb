/*
 * Converts local paths to "file:" URLs and back, and plugs both directions into the JSON coding of
 * paths. Writing works byte by byte on the absolute path. Reading first settles scheme, host and
 * forbidden parts, then decodes the percent sequences, and reports a refusal as an empty optional,
 * which the JSON side turns into a decoding error.
 */
#include "JSONCoding/FileURL.h"

#include <algorithm>
#include <cctype>

#include "JSONCoding/JSONCoding.h"

namespace JSONCoding {

namespace {

bool keptInPath(unsigned char c) {
  if (std::isalnum(c)) return true;
  // "%" is not in this list, so a literal one is written as %25 and cannot be mistaken for a
  // sequence when read back.
  static constexpr std::string_view kept = "-._~!$&'()*+,;=:@/";
  return kept.find(static_cast<char>(c)) != std::string_view::npos;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string fileURLString(const std::filesystem::path& path) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text = "file://";
  for (unsigned char c : std::filesystem::absolute(path).string()) {
    if (keptInPath(c)) {
      text += static_cast<char>(c);
    } else {
      text += '%';
      // The high four bits come first: a space, 0x20, becomes "%20".
      text += digits[c >> 4];
      text += digits[c & 0x0f];
    }
  }
  return text;
}

std::optional<std::filesystem::path> pathFromFileURL(std::string_view url) {
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || !equalsIgnoringCase(url.substr(0, colon), "file"))
    return std::nullopt;
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  std::size_t pathStart = rest.find('/');
  if (pathStart == std::string_view::npos) return std::nullopt;
  std::string_view host = rest.substr(0, pathStart);
  if (!host.empty() && !equalsIgnoringCase(host, "localhost")) return std::nullopt;
  std::string_view encoded = rest.substr(pathStart);
  if (encoded.find_first_of("?#") != std::string_view::npos) return std::nullopt;

  std::string decoded;
  decoded.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (c != '%') {
      // Raw spaces and control characters are refused, while bytes from 0x80 up pass through
      // undecoded.
      if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
      decoded += c;
      continue;
    }
    // Both digits must be present: "%4" at the very end is refused here, before the reads below.
    if (i + 2 >= encoded.size()) return std::nullopt;
    int high = hexValue(encoded[i + 1]);
    int low = hexValue(encoded[i + 2]);
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return std::filesystem::path(decoded);
}

}  // namespace JSONCoding

namespace JSONCoding {

void Coding<std::filesystem::path>::encode(Encoder& e, const std::filesystem::path& value) {
  e.json() = fileURLString(value);
}

std::filesystem::path Coding<std::filesystem::path>::decode(const Decoder& d) {
  auto text = d.decode<std::string>();
  auto path = pathFromFileURL(text);
  // Throws, so the dereference below is reached only with a path.
  if (!path) d.dataCorrupted("Invalid file URL string.");
  return *path;
}

}  // namespace JSONCoding
