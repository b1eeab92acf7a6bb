/*
 * Reads typed values out of a packet's metadata map. The readers go through metadataValue, and the
 * numeric ones then through parseMagnitude, which keeps sign and digits apart so that the unsigned
 * and signed parsers can each apply their own range to the same result. For a number, an absent
 * result does not tell whether the entry was missing, empty or malformed.
 */
#include "ContainerBuild/TransferMetadata.h"

#include <limits>

namespace ContainerBuild {

namespace {

// The magnitude of a decimal with an optional sign; none for anything else
// or a magnitude beyond 64 bits.
struct SignedMagnitude {
  bool negative = false;
  std::uint64_t magnitude = 0;
};

std::optional<SignedMagnitude> parseMagnitude(const std::string& text) {
  std::size_t index = 0;
  SignedMagnitude result;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    result.negative = text[0] == '-';
    index = 1;
  }
  // Covers the empty text as well as a lone sign.
  if (index == text.size()) return std::nullopt;
  for (; index < text.size(); ++index) {
    const char c = text[index];
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently. At
    // 1844674407370955161 a further 5 still fits and gives the 64-bit maximum; a further 6 lowers
    // the bound to 1844674407370955160 and is refused.
    if (result.magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    result.magnitude = result.magnitude * 10 + digit;
  }
  return result;
}

}  // namespace

std::optional<std::string> metadataValue(const Metadata& metadata, const std::string& key) {
  const auto found = metadata.find(key);
  if (found == metadata.end() || found->second.empty()) return std::nullopt;
  return found->second;
}

std::optional<std::uint64_t> parseUnsignedDecimal(const std::string& text) {
  const auto parsed = parseMagnitude(text);
  if (!parsed) return std::nullopt;
  // "-0" reads as 0, "-1" as absent.
  if (parsed->negative && parsed->magnitude != 0) return std::nullopt;
  return parsed->magnitude;
}

std::optional<std::int64_t> parseSignedDecimal(const std::string& text) {
  const auto parsed = parseMagnitude(text);
  if (!parsed) return std::nullopt;
  constexpr auto maxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (parsed->negative) {
    // The negative range reaches one further than the positive, so "-9223372036854775808" is
    // allowed. It is returned as the minimum directly, since its magnitude has no positive int64
    // value to negate.
    if (parsed->magnitude > maxPositive + 1) return std::nullopt;
    if (parsed->magnitude == maxPositive + 1) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(parsed->magnitude);
  }
  if (parsed->magnitude > maxPositive) return std::nullopt;
  return static_cast<std::int64_t>(parsed->magnitude);
}

std::optional<std::string> method(const proto::BuildTransfer& transfer) {
  return metadataValue(transfer.metadata(), "method");
}

std::optional<std::vector<std::string>> followPaths(const proto::BuildTransfer& transfer) {
  const auto value = metadataValue(transfer.metadata(), "followpaths");
  if (!value) return std::nullopt;
  std::vector<std::string> paths;
  std::size_t start = 0;
  while (true) {
    const auto comma = value->find(',', start);
    // After a comma at the end, start equals the text's size, where substr still returns an empty
    // piece: "a,,b," gives "a", "", "b", "".
    paths.push_back(value->substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return paths;
}

namespace {

template <class Transfer>
std::optional<std::uint64_t> offsetOf(const Transfer& transfer) {
  const auto value = metadataValue(transfer.metadata(), "offset");
  return value ? parseUnsignedDecimal(*value) : std::nullopt;
}

// Signed, unlike the offset, so a negative length such as "-1" reaches the caller as it is.
template <class Transfer>
std::optional<std::int64_t> lengthOf(const Transfer& transfer) {
  const auto value = metadataValue(transfer.metadata(), "length");
  return value ? parseSignedDecimal(*value) : std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> offset(const proto::BuildTransfer& transfer) {
  return offsetOf(transfer);
}
std::optional<std::int64_t> len(const proto::BuildTransfer& transfer) {
  return lengthOf(transfer);
}
std::optional<std::uint64_t> offset(const proto::ImageTransfer& transfer) {
  return offsetOf(transfer);
}
std::optional<std::int64_t> len(const proto::ImageTransfer& transfer) {
  return lengthOf(transfer);
}

}  // namespace ContainerBuild
