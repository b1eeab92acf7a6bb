// Byte sizes as people write them ("2048MB", "1g", "512 KiB"): every unit
// letter is a binary multiple. A size keeps the unit it was written in and
// prints back in that unit.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "JSONCoding/JSONCoding.h"

namespace ContainerPersistence {

// Units of information storage. Parsing gives only the six binary units;
// the others exist as targets of a conversion.
enum class InformationUnit {
  bits,
  bytes,
  kilobytes,
  megabytes,
  gigabytes,
  kibibytes,
  mebibytes,
  gibibytes,
  tebibytes,
  pebibytes,
};

double bytesPerUnit(InformationUnit unit);

struct Measurement {
  double value = 0;
  InformationUnit unit = InformationUnit::bytes;

  class ParseError : public std::exception {
   public:
    // "invalid symbol: <unit text>"
    static ParseError invalidSymbol(std::string symbol);
    // "invalid size"
    static ParseError invalidSize();

    // The unit text for invalidSymbol, nothing for invalidSize.
    const std::optional<std::string>& symbol() const { return symbol_; }
    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const ParseError& a, const ParseError& b) { return a.symbol_ == b.symbol_; }

   private:
    explicit ParseError(std::optional<std::string> symbol);
    std::optional<std::string> symbol_;
    std::string description_;
  };

  // Letter to unit: b, k, m, g, t, p.
  static const std::map<char, InformationUnit>& binaryUnits();

  // A number optionally followed by a unit letter and "b" or "ib", any case,
  // blanks allowed around and between. Throws ParseError.
  static Measurement parse(std::string_view text);

  double valueIn(InformationUnit target) const;

  // Equal when they stand for the same number of bytes.
  friend bool operator==(const Measurement& a, const Measurement& b);
};

class MemorySize {
 public:
  // Parses the text; throws Measurement::ParseError.
  explicit MemorySize(std::string_view text);

  static const std::map<InformationUnit, std::string>& unitLabels();

  const Measurement& measurement() const { return measurement_; }

  // The whole part in the size's own unit and its label: "2048mb", "1gb".
  std::string formatted() const;
  std::string description() const { return formatted(); }

  // The size as a whole count of `unit`, halves rounded away from zero.
  // Throws std::overflow_error when the count does not fit.
  std::uint64_t toUInt64(InformationUnit unit) const;

  friend bool operator==(const MemorySize& a, const MemorySize& b) {
    return a.measurement_ == b.measurement_;
  }

 private:
  Measurement measurement_;
};

namespace Parsers {
// "true"/"t" and "false"/"f" in any case; anything else gives no value.
std::optional<bool> parseBool(std::string_view text);
}  // namespace Parsers

}  // namespace ContainerPersistence

// A size travels as its printed text in JSON and in TOML. The body serves
// both the JSON decoder and the configuration snapshot decoder.
template <>
struct JSONCoding::Coding<ContainerPersistence::MemorySize> {
  static void encode(Encoder& e, const ContainerPersistence::MemorySize& value) {
    e.json() = value.formatted();
  }
  template <class AnyDecoder>
  static ContainerPersistence::MemorySize decodeFrom(const AnyDecoder& d) {
    return ContainerPersistence::MemorySize(d.template decode<std::string>());
  }
  static ContainerPersistence::MemorySize decode(const Decoder& d) { return decodeFrom(d); }
};
