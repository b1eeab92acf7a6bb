// A URL value that keeps its text exactly as written: settings compare and
// print URLs by their text, so nothing is normalised.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "JSONCoding/JSONCoding.h"

namespace ContainerPersistence {

class URL {
 public:
  // A URL when the text is an absolute URL with a scheme (checked with
  // libcurl's URL parser), else nothing.
  static std::optional<URL> parse(std::string_view text);

  const std::string& absoluteString() const { return text_; }

  friend bool operator==(const URL&, const URL&) = default;

 private:
  explicit URL(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace ContainerPersistence

template <>
struct JSONCoding::Coding<ContainerPersistence::URL> {
  static void encode(Encoder& e, const ContainerPersistence::URL& value) {
    e.json() = value.absoluteString();
  }
  static ContainerPersistence::URL decode(const Decoder& d) {
    auto url = ContainerPersistence::URL::parse(d.decode<std::string>());
    if (!url) d.dataCorrupted("Invalid URL string.");
    return *url;
  }
};
