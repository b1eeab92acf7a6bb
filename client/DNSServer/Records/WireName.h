// The name text of a question or record in wire terms: one trailing dot is
// dropped and the rest split at every dot, empty pieces kept, so "a..b" has
// an empty label and "" or "." is the root name.
#pragma once

#include <cstddef>
#include <string_view>

#include "DNSServer/Records/DNSName.h"

namespace DNSServer {

// Throws DNSBindError invalidName as DNSName(labels) does.
DNSName wireName(std::string_view text);

// The encoded length of wireName(text), with the same checks and errors but
// without building the name.
std::size_t wireNameSize(std::string_view text);

}  // namespace DNSServer
