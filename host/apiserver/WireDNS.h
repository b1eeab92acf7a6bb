// The few fields of DNS messages that the gateway reads without decoding them
// whole, so that questions and replies of any record type and class pass
// between containers and the host's resolvers unchanged. Every read is
// bounded by the message's own length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace apiserver {

// A standard query with one question, as a container sent it.
struct WireQuery {
  std::uint16_t id = 0;
  // The question name's labels, lower case; none for the root.
  std::vector<std::string> labels;
  std::uint16_t type = 0;
  std::uint16_t recordClass = 0;
  // The offset just after the question.
  std::size_t questionEnd = 0;
  // The longest UDP reply the asker takes: 512, or more when its EDNS record
  // offers more.
  std::size_t udpLimit = 512;
};

// Throws DNSServer::DNSBindError (a format error for the asker) for anything
// but a query of the standard kind with exactly one question.
WireQuery readQuery(std::span<const std::uint8_t> query);

// Throws std::runtime_error naming the fault unless `reply` is a well-formed
// reply with id `id` to the question of `query` (whose parsed form is
// `parsed`): the question the same, every record within the message.
void checkReply(std::span<const std::uint8_t> reply, std::uint16_t id, std::span<const std::uint8_t> query,
                const WireQuery& parsed);

std::uint16_t idOf(std::span<const std::uint8_t> message);
void setId(std::vector<std::uint8_t>& message, std::uint16_t id);
bool isTruncated(std::span<const std::uint8_t> reply);

// The header and question of a checked reply with the truncation flag set
// and no records: what an asker gets when the whole reply is more than it
// can receive, so that it asks again over TCP.
std::vector<std::uint8_t> truncatedReply(std::span<const std::uint8_t> reply, const WireQuery& parsed);

// A reply of the gateway's own to `query`: its id, question and RD flag,
// recursion available, the code given, no records.
std::vector<std::uint8_t> emptyReply(std::span<const std::uint8_t> query, const WireQuery& parsed,
                                     std::uint8_t returnCode);

}  // namespace apiserver
