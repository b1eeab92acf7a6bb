// The numbered fields of a DNS message: message type, operation code, return
// code, record class and record type. Each raw value is the number on the
// wire; a number that is not a case converts to no value.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace DNSServer {

enum class MessageType : std::uint16_t { query = 0, response = 1 };

enum class OperationCode : std::uint8_t {
  query = 0,
  inverseQuery = 1,
  status = 2,
  notify = 4,
  update = 5,
  dso = 6,
};

// The cases from 16 up do not fit the header's 4-bit field.
enum class ReturnCode : std::uint8_t {
  noError = 0,
  formatError = 1,
  serverFailure = 2,
  nonExistentDomain = 3,
  notImplemented = 4,
  refused = 5,
  yxDomain = 6,
  yxRRSet = 7,
  nxRRSet = 8,
  notAuthoritative = 9,
  notZone = 10,
  dsoTypeNotImplemented = 11,
  badSignature = 16,
  badKey = 17,
  badTime = 18,
  badMode = 19,
  badName = 20,
  badAlgorithm = 21,
  badTruncation = 22,
  badCookie = 23,
};

enum class ResourceRecordClass : std::uint16_t {
  internet = 1,
  chaos = 3,
  hesiod = 4,
  none = 254,
  any = 255,
};

// The registered record types. Only host (A) and host6 (AAAA) are acted on;
// the others are carried.
enum class ResourceRecordType : std::uint16_t {
  host = 1,
  nameServer = 2,
  mailDestination = 3,
  mailForwarder = 4,
  alias = 5,
  startOfAuthority = 6,
  mailbox = 7,
  mailGroup = 8,
  mailRename = 9,
  null = 10,
  wellKnownService = 11,
  pointer = 12,
  hostInfo = 13,
  mailInfo = 14,
  mailExchange = 15,
  text = 16,
  responsiblePerson = 17,
  afsDatabase = 18,
  x25 = 19,
  isdn = 20,
  routeThrough = 21,
  nsapAddress = 22,
  nsapPointer = 23,
  signature = 24,
  key = 25,
  pxRecord = 26,
  gpos = 27,
  host6 = 28,
  location = 29,
  nextDomain = 30,
  endpointId = 31,
  nimrodLocator = 32,
  service = 33,
  atma = 34,
  namingPointer = 35,
  keyExchange = 36,
  cert = 37,
  a6Record = 38,
  dname = 39,
  sink = 40,
  opt = 41,
  apl = 42,
  delegationSigner = 43,
  sshFingerprint = 44,
  ipsecKey = 45,
  resourceSignature = 46,
  nsec = 47,
  dnsKey = 48,
  dhcid = 49,
  nsec3 = 50,
  nsec3Param = 51,
  tlsa = 52,
  smimea = 53,
  hip = 55,
  ninfo = 56,
  rkey = 57,
  taLink = 58,
  cds = 59,
  cdnsKey = 60,
  openPGPKey = 61,
  csync = 62,
  zoneDigest = 63,
  svcBinding = 64,
  httpsBinding = 65,
  spf = 99,
  uinfo = 100,
  uid = 101,
  gid = 102,
  unspec = 103,
  nid = 104,
  l32 = 105,
  l64 = 106,
  lp = 107,
  eui48 = 108,
  eui64 = 109,
  tkey = 249,
  tsig = 250,
  incrementalZoneTransfer = 251,
  standardZoneTransfer = 252,
  mailboxRecords = 253,
  mailAgentRecords = 254,
  all = 255,
  uri = 256,
  caa = 257,
  avc = 258,
  doa = 259,
  amtRelay = 260,
  resInfo = 261,
  ta = 32768,
  dlv = 32769,
};

std::optional<MessageType> messageType(std::uint16_t raw);
std::optional<OperationCode> operationCode(std::uint8_t raw);
std::optional<ReturnCode> returnCode(std::uint8_t raw);
std::optional<ResourceRecordClass> resourceRecordClass(std::uint16_t raw);
std::optional<ResourceRecordType> resourceRecordType(std::uint16_t raw);

// The case names, as a question's text form shows them ("host", "internet").
std::string_view caseName(ResourceRecordClass value);
std::string_view caseName(ResourceRecordType value);

}  // namespace DNSServer
