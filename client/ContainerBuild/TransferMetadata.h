// Typed readings of the text entries in a transfer packet's metadata. A
// missing key and an empty value both read as absent; so does a number that
// is not exactly a decimal integer of the result type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ContainerBuild/Protocol.h"

namespace ContainerBuild {

using Metadata = google::protobuf::Map<std::string, std::string>;

// The entry's value; none when missing or empty.
std::optional<std::string> metadataValue(const Metadata& metadata, const std::string& key);

// An optional sign, then one or more ASCII digits, nothing else. The unsigned
// reading allows a minus sign only in front of zero.
std::optional<std::uint64_t> parseUnsignedDecimal(const std::string& text);
std::optional<std::int64_t> parseSignedDecimal(const std::string& text);

// "method", unchanged.
std::optional<std::string> method(const proto::BuildTransfer& transfer);
// "followpaths" cut at every comma; empty pieces are kept.
std::optional<std::vector<std::string>> followPaths(const proto::BuildTransfer& transfer);
// "offset" and "length".
std::optional<std::uint64_t> offset(const proto::BuildTransfer& transfer);
std::optional<std::int64_t> len(const proto::BuildTransfer& transfer);
std::optional<std::uint64_t> offset(const proto::ImageTransfer& transfer);
std::optional<std::int64_t> len(const proto::ImageTransfer& transfer);

}  // namespace ContainerBuild
