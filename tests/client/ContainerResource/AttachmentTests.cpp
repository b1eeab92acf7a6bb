/*
 * Pins the JSON form of Attachment and AttachmentConfiguration: which keys are required, which
 * older keys are still read, how values are normalised and the exact text of decoding failures.
 * The tables feed JSON fragments through the helpers in recordtests and compare either the record
 * written back or the error description. The last test fixes the names and numeric order of the
 * coding keys.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ContainerResource/Attachment.h"
#include "RecordTestSupport.h"

namespace {

using ContainerResource::Attachment;
using ContainerResource::AttachmentConfiguration;
using ContainerResource::AttachmentOptions;

// An unfinished object: it ends in a comma, so whatever is appended must supply at least one
// member and the closing brace.
const std::string kHead = R"({"network":"default","hostname":"web",)";

TEST(Attachments, OlderAddressKeysAreFallbacksNeverWritten) {
  struct Case {
    std::string members;
    std::string result;  // the record written back, or the failure
  };
  // What a successful case must write: only the ipv4 keys, even when the input used "address" and
  // "gateway". The slash is escaped because the writer emits "/" as "\/".
  const std::string current = kHead + R"("ipv4Address":"192.168.64.3\/24","ipv4Gateway":"192.168.64.1"})";
  const std::vector<Case> cases = {
      {R"("address":"192.168.64.3/24","gateway":"192.168.64.1")", current},
      {R"("ipv4Address":"192.168.64.3/24","ipv4Gateway":"192.168.64.1")", current},
      {R"("ipv4Address":"192.168.64.3/24","address":"10.0.0.1/8","ipv4Gateway":"192.168.64.1","gateway":"10.0.0.1")",
       current},
      {R"("ipv4Address":"not a block","address":"192.168.64.3/24","ipv4Gateway":"192.168.64.1")", current},
      {R"("ipv4Address":null,"address":"192.168.64.3/24","ipv4Gateway":7,"gateway":"192.168.64.1")", current},
      {R"("ipv4Address":"not a block","ipv4Gateway":"192.168.64.1")",
       "decoding: keyNotFound: No value associated with key \"address\"."},
      {R"("ipv4Address":"192.168.64.3/24")",
       "decoding: keyNotFound: No value associated with key \"gateway\"."},
      {R"("ipv4Address":"192.168.64.3/24","ipv4Gateway":"300.1.1.1","gateway":null)",
       "decoding: valueNotFound at gateway: Expected String value but found null instead."},
  };
  for (const auto& c : cases) {
    std::string outcome;
    // Only DecodingError becomes an outcome; an exception of another type escapes and fails the
    // test.
    try {
      outcome = recordtests::roundTrip<Attachment>(kHead + c.members + "}");
    } catch (const JSONCoding::DecodingError& error) {
      outcome = "decoding: " + error.description();
    }
    EXPECT_EQ(outcome, c.result) << c.members;
  }
  // A malformed older key fails with the address parser's error.
  EXPECT_NE(recordtests::decodeFailure<Attachment>(kHead + R"("address":"1.2.3/24","gateway":"1.2.3.4"})"),
            "no error");
}

TEST(Attachments, OptionalMembersAndTheirChecks) {
  // Valid on its own once closed with "}". It has no trailing comma, so the loop adds one only
  // when a case has members.
  const std::string base = kHead + R"("ipv4Address":"192.168.64.3/24","ipv4Gateway":"192.168.64.1")";
  struct Case {
    std::string members;
    std::string result;
  };
  // Results show just what remains after the four base keys are removed, so "{}" means no optional
  // member was written. An mtu of 4294967295 (2^32 - 1) is the largest accepted; one more fails. A
  // MAC address may use dashes and capitals but is written in lower case with colons.
  const std::vector<Case> cases = {
      {"", "{}"},
      {R"("ipv6Address":null,"macAddress":null,"mtu":null,"variant":null)", "{}"},
      {R"("macAddress":"02-42-AC-11-00-02")", R"({"macAddress":"02:42:ac:11:00:02"})"},
      {R"("mtu":4294967295)", R"({"mtu":4294967295})"},
      {R"("mtu":4294967296)",
       "decoding: dataCorrupted at mtu: Parsed JSON number <4294967296> does not fit in UInt32."},
      {R"("mtu":-1)", "decoding: dataCorrupted at mtu: Parsed JSON number <-1> does not fit in UInt32."},
      {R"("variant":3)",
       "decoding: typeMismatch at variant: Expected to decode String but found a number instead."},
      {R"("network":"other")", "{}"},  // a repeated key: the last one counts
  };
  for (const auto& c : cases) {
    std::string outcome;
    try {
      auto value = recordtests::decode<Attachment>(base + (c.members.empty() ? "" : "," + c.members) + "}");
      JSONCoding::Json json = JSONCoding::toJson(value);
      // Removing the shared keys keeps the expected texts short. It also hides the replaced
      // network name, so the repeated-key case shows only that the duplicate is accepted.
      for (const char* key : {"network", "hostname", "ipv4Address", "ipv4Gateway"}) json.erase(key);
      outcome = JSONCoding::write(json);
    } catch (const JSONCoding::DecodingError& error) {
      outcome = "decoding: " + error.description();
    }
    EXPECT_EQ(outcome, c.result) << c.members;
  }
  // Five groups are too few for a MAC address, and below, "fd00::3" lacks the prefix length.
  // Unlike a bad ipv4Address, these optional members are not quietly dropped when malformed.
  EXPECT_NE(recordtests::decodeFailure<Attachment>(base + R"(,"macAddress":"02:42:ac:11:00"})"), "no error");
  EXPECT_NE(recordtests::decodeFailure<Attachment>(base + R"(,"ipv6Address":"fd00::3"})"), "no error");

  auto value = recordtests::decode<Attachment>(base + "}");
  EXPECT_EQ(value.ipv4Address().description(), "192.168.64.3/24");  // the host part is kept
  EXPECT_EQ(value.ipv4Gateway().description(), "192.168.64.1");
}

TEST(AttachmentConfigurations, OptionsAndHostnameAreRequired) {
  struct Case {
    const char* text;
    std::string failure;
  };
  // decodeFailure gives "no error" when decoding succeeds, so good and bad input share one table.
  // Failures inside the nested object name their path: a missing hostname is reported at
  // "options", a fractional mtu at "options.mtu".
  const std::vector<Case> cases = {
      {R"({"network":"n","options":{"hostname":"h"}})", "no error"},
      {R"({"network":"n"})", "decoding: keyNotFound: No value associated with key \"options\"."},
      {R"({"network":"n","options":{}})",
       "decoding: keyNotFound at options: No value associated with key \"hostname\"."},
      {R"({"options":{"hostname":"h"}})", "decoding: keyNotFound: No value associated with key \"network\"."},
      {R"({"network":"n","options":{"hostname":"h","mtu":1.5}})",
       "decoding: dataCorrupted at options.mtu: Parsed JSON number <1.5> does not fit in UInt32."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(recordtests::decodeFailure<AttachmentConfiguration>(c.text), c.failure) << c.text;

  // Built through the constructors instead of decoded, to show that empty optionals are left out
  // of the text and not written as null.
  AttachmentConfiguration value("n", AttachmentOptions("h", std::nullopt, std::nullopt));
  EXPECT_EQ(recordtests::encode(value), R"({"network":"n","options":{"hostname":"h"}})");
}

TEST(Attachments, CodingKeysInOrder) {
  using Key = Attachment::CodingKeys;
  const std::vector<std::pair<Key, std::string>> keys = {{Key::network, "network"},
                                                         {Key::hostname, "hostname"},
                                                         {Key::ipv4Address, "ipv4Address"},
                                                         {Key::ipv4Gateway, "ipv4Gateway"},
                                                         {Key::ipv6Address, "ipv6Address"},
                                                         {Key::macAddress, "macAddress"},
                                                         {Key::mtu, "mtu"},
                                                         {Key::variant, "variant"},
                                                         {Key::address, "address"},
                                                         {Key::gateway, "gateway"}};
  // The cast ties each enumerator to its position, so inserting or reordering a key fails here.
  // The two older keys come last, at 8 and 9.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(keys[i].first), i);
    EXPECT_EQ(ContainerResource::stringValue(keys[i].first), keys[i].second);
  }
}

}  // namespace
