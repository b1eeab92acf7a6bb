// What every managed record (container, image, network, volume, registry
// login) offers: an identity, a name, a creation date, labels, a JSON form,
// a generator of new ids and a rule for names.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include "ContainerResource/ResourceLabels.h"
#include "JSONCoding/JSONCoding.h"

namespace ContainerResource {

template <class R>
concept ManagedResource = requires(const R& record, std::string_view name, JSONCoding::Encoder& encoder,
                                   const JSONCoding::Decoder& decoder) {
  { record.id() } -> std::convertible_to<std::string>;
  { record.name() } -> std::convertible_to<std::string>;
  { record.creationDate() } -> std::convertible_to<JSONCoding::Date>;
  { record.labels() } -> std::convertible_to<ResourceLabels>;
  { R::generateId() } -> std::convertible_to<std::string>;
  { R::nameValid(name) } -> std::same_as<bool>;
  JSONCoding::Coding<R>::encode(encoder, record);
  { JSONCoding::Coding<R>::decode(decoder) } -> std::same_as<R>;
};

// 64 lower-case hexadecimal characters from two 128-bit random numbers, each
// written without leading zeros and then padded with "0" on the right to 32.
std::string generateDefaultId();

// A random (version 4) UUID in its 36-character text form, lower case.
std::string generateLowercaseUUID();

// The hexadecimal text of a 128-bit number given as two halves, padded as
// generateDefaultId() pads each half of its id.
std::string rightPaddedHex128(unsigned long long high, unsigned long long low);

}  // namespace ContainerResource
