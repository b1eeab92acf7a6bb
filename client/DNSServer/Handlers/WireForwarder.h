// Answers, in wire form, the queries a server's handler chain leaves without
// a reply: a server that passes names on to other resolvers relays their
// replies byte for byte, with records of any type and class that its own
// message model does not carry.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace DNSServer {

// How the asker reached the server: a datagram reply must fit what the asker
// can receive, a stream reply may be up to 65535 bytes.
enum class Transport { datagram, stream };

class WireForwarder {
 public:
  virtual ~WireForwarder() = default;
  // The whole reply to `query` (the bytes as received), with the query's id.
  // Throws DNSBindError for a query it cannot read (the asker gets a format
  // error) and any other error when no reply can be had (a server failure).
  virtual std::vector<std::uint8_t> forward(std::span<const std::uint8_t> query,
                                            Transport transport) const = 0;
};

using AnyWireForwarder = std::shared_ptr<const WireForwarder>;

}  // namespace DNSServer
