#include "DNSServer/Records/WireName.h"

#include <string>
#include <vector>

namespace DNSServer {

namespace {

constexpr std::size_t maxLabelBytes = 63;
constexpr std::size_t maxNameBytes = 255;

std::string_view withoutFinalDot(std::string_view text) {
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return text;
}

// Calls visit(label) for each dot-separated piece; none for the empty text.
template <class Visit>
void forEachLabel(std::string_view text, Visit&& visit) {
  if (text.empty()) return;
  std::size_t start = 0;
  while (true) {
    auto dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      visit(text.substr(start));
      return;
    }
    visit(text.substr(start, dot - start));
    start = dot + 1;
  }
}

}  // namespace

DNSName wireName(std::string_view text) {
  std::vector<std::string> labels;
  forEachLabel(withoutFinalDot(text), [&](std::string_view label) { labels.emplace_back(label); });
  return DNSName(labels);
}

std::size_t wireNameSize(std::string_view text) {
  // Lower-casing can change the UTF-8 length of a label outside ASCII, and the
  // size is that of the lower-cased name.
  for (unsigned char c : text)
    if (c >= 0x80) return wireName(text).size();
  std::size_t size = 1;
  forEachLabel(withoutFinalDot(text), [&](std::string_view label) {
    if (label.empty()) throw DNSBindError::invalidName("empty label");
    if (label.size() > maxLabelBytes)
      throw DNSBindError::invalidName("label too long: \"" + std::string(label) + "\"");
    size += 1 + label.size();
  });
  if (size > maxNameBytes) throw DNSBindError::invalidName("name too long");
  return size;
}

}  // namespace DNSServer
