/*
 * Turns raw wire numbers into the enum cases of a DNS message, and record classes and types back
 * into their case names. Message types, operation codes and return codes are checked by plain
 * range tests that spell out the gaps in their numbering. Classes and types go through two
 * constant sorted tables that pair each case with its name, and one shared binary search serves
 * both directions. Nothing here changes after compilation, so the functions can be called in any
 * order and from several threads.
 */
#include "DNSServer/Records/RecordTypes.h"

#include <algorithm>
#include <array>
#include <utility>

namespace DNSServer {

namespace {

template <class Enum>
using NamedCase = std::pair<Enum, std::string_view>;

// In ascending order of their numbers, so a lookup can search by halves.
constexpr std::array<NamedCase<ResourceRecordType>, 90> recordTypes = {{
    {ResourceRecordType::host, "host"},
    {ResourceRecordType::nameServer, "nameServer"},
    {ResourceRecordType::mailDestination, "mailDestination"},
    {ResourceRecordType::mailForwarder, "mailForwarder"},
    {ResourceRecordType::alias, "alias"},
    {ResourceRecordType::startOfAuthority, "startOfAuthority"},
    {ResourceRecordType::mailbox, "mailbox"},
    {ResourceRecordType::mailGroup, "mailGroup"},
    {ResourceRecordType::mailRename, "mailRename"},
    {ResourceRecordType::null, "null"},
    {ResourceRecordType::wellKnownService, "wellKnownService"},
    {ResourceRecordType::pointer, "pointer"},
    {ResourceRecordType::hostInfo, "hostInfo"},
    {ResourceRecordType::mailInfo, "mailInfo"},
    {ResourceRecordType::mailExchange, "mailExchange"},
    {ResourceRecordType::text, "text"},
    {ResourceRecordType::responsiblePerson, "responsiblePerson"},
    {ResourceRecordType::afsDatabase, "afsDatabase"},
    {ResourceRecordType::x25, "x25"},
    {ResourceRecordType::isdn, "isdn"},
    {ResourceRecordType::routeThrough, "routeThrough"},
    {ResourceRecordType::nsapAddress, "nsapAddress"},
    {ResourceRecordType::nsapPointer, "nsapPointer"},
    {ResourceRecordType::signature, "signature"},
    {ResourceRecordType::key, "key"},
    {ResourceRecordType::pxRecord, "pxRecord"},
    {ResourceRecordType::gpos, "gpos"},
    {ResourceRecordType::host6, "host6"},
    {ResourceRecordType::location, "location"},
    {ResourceRecordType::nextDomain, "nextDomain"},
    {ResourceRecordType::endpointId, "endpointId"},
    {ResourceRecordType::nimrodLocator, "nimrodLocator"},
    {ResourceRecordType::service, "service"},
    {ResourceRecordType::atma, "atma"},
    {ResourceRecordType::namingPointer, "namingPointer"},
    {ResourceRecordType::keyExchange, "keyExchange"},
    {ResourceRecordType::cert, "cert"},
    {ResourceRecordType::a6Record, "a6Record"},
    {ResourceRecordType::dname, "dname"},
    {ResourceRecordType::sink, "sink"},
    {ResourceRecordType::opt, "opt"},
    {ResourceRecordType::apl, "apl"},
    {ResourceRecordType::delegationSigner, "delegationSigner"},
    {ResourceRecordType::sshFingerprint, "sshFingerprint"},
    {ResourceRecordType::ipsecKey, "ipsecKey"},
    {ResourceRecordType::resourceSignature, "resourceSignature"},
    {ResourceRecordType::nsec, "nsec"},
    {ResourceRecordType::dnsKey, "dnsKey"},
    {ResourceRecordType::dhcid, "dhcid"},
    {ResourceRecordType::nsec3, "nsec3"},
    {ResourceRecordType::nsec3Param, "nsec3Param"},
    {ResourceRecordType::tlsa, "tlsa"},
    {ResourceRecordType::smimea, "smimea"},
    {ResourceRecordType::hip, "hip"},
    {ResourceRecordType::ninfo, "ninfo"},
    {ResourceRecordType::rkey, "rkey"},
    {ResourceRecordType::taLink, "taLink"},
    {ResourceRecordType::cds, "cds"},
    {ResourceRecordType::cdnsKey, "cdnsKey"},
    {ResourceRecordType::openPGPKey, "openPGPKey"},
    {ResourceRecordType::csync, "csync"},
    {ResourceRecordType::zoneDigest, "zoneDigest"},
    {ResourceRecordType::svcBinding, "svcBinding"},
    {ResourceRecordType::httpsBinding, "httpsBinding"},
    {ResourceRecordType::spf, "spf"},
    {ResourceRecordType::uinfo, "uinfo"},
    {ResourceRecordType::uid, "uid"},
    {ResourceRecordType::gid, "gid"},
    {ResourceRecordType::unspec, "unspec"},
    {ResourceRecordType::nid, "nid"},
    {ResourceRecordType::l32, "l32"},
    {ResourceRecordType::l64, "l64"},
    {ResourceRecordType::lp, "lp"},
    {ResourceRecordType::eui48, "eui48"},
    {ResourceRecordType::eui64, "eui64"},
    {ResourceRecordType::tkey, "tkey"},
    {ResourceRecordType::tsig, "tsig"},
    {ResourceRecordType::incrementalZoneTransfer, "incrementalZoneTransfer"},
    {ResourceRecordType::standardZoneTransfer, "standardZoneTransfer"},
    {ResourceRecordType::mailboxRecords, "mailboxRecords"},
    {ResourceRecordType::mailAgentRecords, "mailAgentRecords"},
    {ResourceRecordType::all, "all"},
    {ResourceRecordType::uri, "uri"},
    {ResourceRecordType::caa, "caa"},
    {ResourceRecordType::avc, "avc"},
    {ResourceRecordType::doa, "doa"},
    {ResourceRecordType::amtRelay, "amtRelay"},
    {ResourceRecordType::resInfo, "resInfo"},
    {ResourceRecordType::ta, "ta"},
    {ResourceRecordType::dlv, "dlv"},
}};

// The same ascending order is required here, because the same search reads this table. The array
// size must equal the number of rows: a larger size would add zero-valued rows at the end, after
// 255, and break the order. A new case in the enum needs a row here too, or its number converts to
// no value and its name comes back empty.
constexpr std::array<NamedCase<ResourceRecordClass>, 5> recordClasses = {{
    {ResourceRecordClass::internet, "internet"},
    {ResourceRecordClass::chaos, "chaos"},
    {ResourceRecordClass::hesiod, "hesiod"},
    {ResourceRecordClass::none, "none"},
    {ResourceRecordClass::any, "any"},
}};

// Returns the row whose case has the number raw, or null when there is none. The pointer leads
// into a constant table, so it stays valid for the life of the program.
template <class Enum, std::size_t N>
const NamedCase<Enum>* find(const std::array<NamedCase<Enum>, N>& table, std::uint16_t raw) {
  auto it = std::lower_bound(table.begin(), table.end(), raw,
                             [](const NamedCase<Enum>& entry, std::uint16_t value) {
                               return static_cast<std::uint16_t>(entry.first) < value;
                             });
  // The search stops at the first row not below raw, which may be a higher number or the end. For
  // record type 54 it stops at hip, which is 55, so the comparison fails and the result is null;
  // 40000 lies past the last row, 32769, and gives the end, which must be tested before it is
  // dereferenced.
  if (it == table.end() || static_cast<std::uint16_t>(it->first) != raw) return nullptr;
  return &*it;
}

}  // namespace

std::optional<MessageType> messageType(std::uint16_t raw) {
  // The cases are 0 and 1 without a gap, so one upper bound is enough.
  if (raw > 1) return std::nullopt;
  return MessageType(raw);
}

// The numbers run from 0 to 6 with 3 left out, so 2 and 4 convert but 3 does not. A case added to
// the enum has to be admitted by this test as well.
std::optional<OperationCode> operationCode(std::uint8_t raw) {
  if (raw == 3 || raw > 6) return std::nullopt;
  return OperationCode(raw);
}

std::optional<ReturnCode> returnCode(std::uint8_t raw) {
  // Two runs are valid, 0 to 11 and 16 to 23. The cast below would accept any number, so this test
  // alone keeps 12 to 15 from becoming a value without a case.
  if ((raw >= 12 && raw <= 15) || raw > 23) return std::nullopt;
  return ReturnCode(raw);
}

std::optional<ResourceRecordClass> resourceRecordClass(std::uint16_t raw) {
  const auto* entry = find(recordClasses, raw);
  if (!entry) return std::nullopt;
  return entry->first;
}

std::optional<ResourceRecordType> resourceRecordType(std::uint16_t raw) {
  const auto* entry = find(recordTypes, raw);
  if (!entry) return std::nullopt;
  return entry->first;
}

// An enum variable can hold a number that has no row, for example through a cast. The result is
// then an empty view rather than an error. A name that is found refers to a string literal, so the
// caller may keep the view.
std::string_view caseName(ResourceRecordClass value) {
  const auto* entry = find(recordClasses, static_cast<std::uint16_t>(value));
  return entry ? entry->second : std::string_view();
}

std::string_view caseName(ResourceRecordType value) {
  const auto* entry = find(recordTypes, static_cast<std::uint16_t>(value));
  return entry ? entry->second : std::string_view();
}

}  // namespace DNSServer
