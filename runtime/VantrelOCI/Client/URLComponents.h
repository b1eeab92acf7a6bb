// The parts of an http(s) URL that registry requests are built from: scheme,
// host, port, path and query items. Each request copies the client's base
// and sets its own path and query.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace VantrelOCI {

struct URLQueryItem {
  std::string name;
  std::optional<std::string> value;

  friend bool operator==(const URLQueryItem&, const URLQueryItem&) = default;
};

struct URLComponents {
  std::optional<std::string> scheme;
  std::optional<std::string> host;  // an IPv6 literal without brackets
  std::optional<int> port;
  std::string path;                                     // not percent-encoded
  std::optional<std::vector<URLQueryItem>> queryItems;  // none: no query at all

  // Splits URL text; none when the text is no URL with a scheme.
  static std::optional<URLComponents> parse(const std::string& text);

  // The URL text, path and query percent-encoded; none when the parts do
  // not form a URL (a path that does not begin with "/" after a host, or one
  // that begins with "//" without a host).
  std::optional<std::string> url() const;

  // The query as it is written into the URL, without "?".
  std::string percentEncodedQuery() const;

  friend bool operator==(const URLComponents&, const URLComponents&) = default;
};

}  // namespace VantrelOCI
