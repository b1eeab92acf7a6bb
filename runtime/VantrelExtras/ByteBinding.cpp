/*
 * Copies byte blocks in and out of a buffer behind one bounds check, and formats hex and error
 * text.
 */
#include "VantrelExtras/ByteBinding.h"

namespace VantrelExtras {

std::optional<std::ptrdiff_t> copyIn(Bytes& bytes, std::span<const std::uint8_t> buffer,
                                     std::ptrdiff_t offset) {
  if (!detail::fits(bytes.size(), offset, buffer.size())) return std::nullopt;
  // An empty span may hold a null pointer, which memcpy must not get even for zero bytes.
  if (!buffer.empty()) std::memcpy(bytes.data() + offset, buffer.data(), buffer.size());
  return offset + std::ptrdiff_t(buffer.size());
}

std::optional<std::ptrdiff_t> copyOut(const Bytes& bytes, Bytes& buffer, std::ptrdiff_t offset) {
  if (!detail::fits(bytes.size(), offset, buffer.size())) return std::nullopt;
  if (!buffer.empty()) std::memcpy(buffer.data(), bytes.data() + offset, buffer.size());
  return offset + std::ptrdiff_t(buffer.size());
}

std::string hexEncodedString(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    // High nibble first, so 0xA7 gives a7.
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

// The text is built from type_ and field_ because the parameters are moved from by then; this
// relies on description_ being declared last.
BindError::BindError(Case kind, std::string type, std::string field)
    : case_(kind),
      type_(std::move(type)),
      field_(std::move(field)),
      description_((kind == Case::recvMarshalFailure ? "failed to unmarshal " : "failed to marshal ") +
                   type_ + "." + field_) {}

}  // namespace VantrelExtras
