/*
 * Pins the wording of the DNSBindError factories, one row per factory, and checks that
 * description() and what() give the same text. The DNS name tests compare messages literally, so a
 * change of wording here shows up there too.
 */
#include <gtest/gtest.h>

#include "DNSServer/DNSBindError.h"

namespace {

using DNSServer::DNSBindError;

TEST(DNSBindError, TextForms) {
  const std::vector<std::pair<DNSBindError, std::string>> cases = {
      {DNSBindError::marshalFailure("DNSName", "labels"), "failed to marshal DNSName.labels"},
      {DNSBindError::unmarshalFailure("DNSName", "pointer"), "failed to unmarshal DNSName.pointer"},
      {DNSBindError::unsupportedValue("ResourceRecord", "type"), "unsupported value for ResourceRecord.type"},
      {DNSBindError::invalidName("label too long"), "invalid DNS name: label too long"},
      {DNSBindError::unexpectedOffset("Message", 12, 10), "unexpected offset serializing Message: expected 12, got 10"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.description(), text);
    EXPECT_STREQ(error.what(), text.c_str());
  }
  // value() is a variant, so a caller can tell the kind of failure without parsing the text.
  EXPECT_TRUE(std::holds_alternative<DNSBindError::InvalidName>(DNSBindError::invalidName("x").value()));
}

}  // namespace
