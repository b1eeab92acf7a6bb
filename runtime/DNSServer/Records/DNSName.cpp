/*
 * Checks domain names and converts them between dotted text, label lists and wire bytes. Both text
 * parsing and wire reading end in the label-list constructor, which applies the length limits and
 * the lower-casing, so equality can compare labels directly. Text input also passes a character
 * pattern, which wire input does not. Writing and size() must agree on the layout: a length byte
 * before each label and one zero byte at the end.
 */
#include "DNSServer/Records/DNSName.h"

#include <re2/re2.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "VantrelExtras/UTF8.h"

namespace DNSServer {

namespace {

constexpr std::size_t maxLabelBytes = 63;
constexpr std::size_t maxNameBytes = 255;
constexpr int maxPointers = 10;
const char* typeName = "DNSName";

// True when the whole label matches the label pattern (in linear time: the
// labels come from queries).
bool isValidLabel(const std::string& label) {
  // A single letter or digit matches, and so does "a-b"; "-a" and "a_" do not. The static pattern
  // is compiled once, on first use.
  static const re2::RE2 pattern("[a-zA-Z0-9](?:[a-zA-Z0-9\\-_]*[a-zA-Z0-9])?");
  return re2::RE2::FullMatch(label, pattern);
}

bool isASCII(const std::uint8_t* bytes, std::size_t count) {
  return std::all_of(bytes, bytes + count, [](std::uint8_t b) { return b < 0x80; });
}

std::string lowercased(const std::string& label) {
  // Most names are ASCII, where lower-casing is a byte map; ICU handles the rest.
  if (isASCII(reinterpret_cast<const std::uint8_t*>(label.data()), label.size())) {
    std::string out(label);
    for (auto& c : out)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
  }
  // The root locale keeps the result independent of the process locale; Turkish rules, for
  // example, would map "I" to a dotless i.
  auto text = icu::UnicodeString::fromUTF8(label);
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

DNSName::DNSName(const std::vector<std::string>& labels) {
  // Starts at 1 for the terminator: "example.com" counts 1 + 8 + 4 = 13 bytes.
  std::size_t size = 1;
  for (const auto& label : labels) {
    if (label.empty()) throw DNSBindError::invalidName("empty label");
    if (label.size() > maxLabelBytes) throw DNSBindError::invalidName("label too long: \"" + label + "\"");
    size += 1 + label.size();
  }
  if (size > maxNameBytes) throw DNSBindError::invalidName("name too long");
  for (const auto& label : labels) labels_.push_back(lowercased(label));
}

DNSName::DNSName(std::string_view text) {
  // Drops one dot only: "a.." keeps an empty last label, which the pattern then refuses, while "."
  // becomes the root name.
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.empty()) return;
  std::vector<std::string> labels;
  std::size_t start = 0;
  while (true) {
    auto dot = text.find('.', start);
    labels.emplace_back(
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (const auto& label : labels) {
    if (!isValidLabel(label))
      throw DNSBindError::invalidName("label must start and end with a letter or digit: \"" + label + "\"");
  }
  *this = DNSName(labels);
}

std::size_t DNSName::size() const {
  std::size_t size = 1;
  for (const auto& label : labels_) size += 1 + label.size();
  return size;
}

std::string DNSName::description() const {
  return pqdn() + ".";
}

std::string DNSName::pqdn() const {
  std::string out;
  for (std::size_t i = 0; i < labels_.size(); ++i) {
    if (i > 0) out += '.';
    out += labels_[i];
  }
  return out;
}

std::size_t DNSName::appendBuffer(std::vector<std::uint8_t>& buffer, std::size_t offset) const {
  std::size_t p = offset;
  for (const auto& label : labels_) {
    if (label.size() > maxLabelBytes || p >= buffer.size())
      throw DNSBindError::marshalFailure(typeName, "label");
    buffer[p] = std::uint8_t(label.size());
    // The check above guarantees p < buffer.size(), so this subtraction cannot wrap below zero.
    if (label.size() > buffer.size() - (p + 1)) throw DNSBindError::marshalFailure(typeName, "label");
    std::copy(label.begin(), label.end(), buffer.begin() + std::ptrdiff_t(p + 1));
    p += 1 + label.size();
  }
  if (p >= buffer.size()) throw DNSBindError::marshalFailure(typeName, "terminator");
  buffer[p] = 0;
  p += 1;
  if (p != offset + size()) throw DNSBindError::unexpectedOffset(typeName, offset + size(), p);
  return p;
}

std::size_t DNSName::bindBuffer(const std::vector<std::uint8_t>& buffer, std::size_t offset,
                                std::size_t messageStart) {
  // Together with the checks before each move of p, this keeps p inside the buffer at the top of
  // the loop.
  if (offset >= buffer.size()) throw DNSBindError::unmarshalFailure(typeName, "name");
  std::vector<std::string> labels;
  int pointers = 0;
  std::optional<std::size_t> resume;
  std::size_t p = offset;
  while (true) {
    std::uint8_t b = buffer[p];
    // Both top bits set mark a pointer, whose other 14 bits are an offset: C0 0C leads to
    // messageStart + 12.
    if (b >= 0xC0) {
      if (p + 1 >= buffer.size() || pointers == maxPointers)
        throw DNSBindError::unmarshalFailure(typeName, "pointer");
      std::size_t target = messageStart + ((std::size_t(b & 0x3F) << 8) | buffer[p + 1]);
      // A pointer must lead backwards, yet labels read after the jump can arrive at the same
      // pointer again; the limit on pointers ends such a loop.
      if (target >= p) throw DNSBindError::unmarshalFailure(typeName, "pointer");
      ++pointers;
      // Only the first pointer decides where the caller goes on, as the name's own bytes end after
      // it.
      if (!resume) resume = p + 2;
      if (target >= buffer.size()) throw DNSBindError::unmarshalFailure(typeName, "name");
      p = target;
    } else if (b == 0) {
      // The constructor may throw on the lengths, and does so before labels_ is assigned.
      labels_ = DNSName(labels).labels_;
      return resume ? *resume : p + 1;
    } else {
      // Length bytes from 0x40 to 0xBF come here too; if their bytes fit, the constructor refuses
      // them as longer than 63.
      if (b > buffer.size() - (p + 1)) throw DNSBindError::unmarshalFailure(typeName, "label");
      const std::string_view label(reinterpret_cast<const char*>(buffer.data() + p + 1), b);
      if (!VantrelExtras::isValidUTF8(label)) throw DNSBindError::unmarshalFailure(typeName, "label");
      labels.emplace_back(label);
      std::size_t next = p + 1 + b;
      if (next >= buffer.size()) throw DNSBindError::unmarshalFailure(typeName, "name");
      p = next;
    }
  }
}

}  // namespace DNSServer
