/*
 * Checks the text of RegistryClientError and the reading and writing of the JSON error bodies a
 * registry sends. Most tests build their input in memory and need no server; the size limit test
 * starts a ScriptedRegistry and reads a real response through HttpClient. The tables stream the
 * code, body or size into the failure message, which tells a failing row from the others.
 */
#include <gtest/gtest.h>

#include "ScriptedRegistry.h"
#include "VantrelOCI/Client/RegistryClientError.h"

using VantrelOCI::HttpStatus;
using VantrelOCI::RegistryClientError;
using VantrelOCI::RegistryErrorResponse;

namespace {

std::vector<std::uint8_t> bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

TEST(RegistryClientError, Descriptions) {
  EXPECT_EQ(RegistryClientError::insecureCredentialExchange(
                "cannot determine registry or authorization server host")
                .description(),
            "refusing insecure credential exchange: cannot determine registry or authorization server host");
  // The sent phrase Nope is dropped because 404 is a known code with a fixed phrase, and a missing
  // reason is written as Unknown.
  EXPECT_EQ(
      RegistryClientError::invalidStatus("https://r.test/v2/", HttpStatus::of(404, "Nope"), std::nullopt)
          .description(),
      "HTTP request to https://r.test/v2/ failed with response: 404 Not Found. Reason: Unknown");
  const RegistryClientError refused = RegistryClientError::invalidStatus(
      "https://r.test/v2/", HttpStatus::of(401, ""), "access denied or wrong credentials");
  EXPECT_STREQ(
      refused.what(),
      "HTTP request to https://r.test/v2/ failed with response: 401 Unauthorized. Reason: access denied or "
      "wrong credentials");
}

TEST(RegistryClientError, StatusPhrases) {
  // A known code keeps its fixed phrase whatever the server sent, so 413 with Content Too Large
  // still reads Payload Too Large. With no phrase from either side, as for 306, the code and a
  // trailing space remain.
  const struct {
    int code;
    std::string sent;
    std::string text;
  } cases[] = {
      {413, "Content Too Large", "413 Payload Too Large"},
      {422, "Unprocessable Content", "422 Unprocessable Entity"},
      {418, "", "418 I'm a teapot"},
      {226, "", "226 IM Used"},
      {511, "", "511 Network Authentication Required"},
      {499, "Client Closed Request", "499 Client Closed Request"},  // unknown: the phrase that came
      {306, "", "306 "},
  };
  for (const auto& c : cases) EXPECT_EQ(HttpStatus::of(c.code, c.sent).description(), c.text) << c.code;
}

TEST(RegistryErrorResponse, ReadsOnlyErrorBodies) {
  // One unreadable entry rejects the whole body: detail may be a string or null, but an object or
  // a number there fails. Extra keys are ignored, and an empty errors array still counts as an
  // error body.
  const struct {
    std::string body;
    bool readable;
  } cases[] = {
      {R"({"errors":[{"code":"A","message":"m","detail":"d","extra":1}],"other":true})", true},
      {R"({"errors":[{"code":"A","message":"m","detail":null}]})", true},
      {R"({"errors":[]})", true},
      {R"({"errors":[{"code":"A","message":"m","detail":{"k":1}}]})", false},
      {R"({"errors":[{"code":"A","message":"m","detail":5}]})", false},
      {R"({"errors":[{"code":"A"}]})", false},
      {R"({"errors":null})", false},
      {R"({})", false},
      {"plain text", false},
      {"<html><body>502</body></html>", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RegistryErrorResponse::fromBytes(bytes(c.body)).has_value(), c.readable) << c.body;
}

TEST(RegistryErrorResponse, WritesCompactJSONWithEscapedSlashes) {
  const auto withDetail = RegistryErrorResponse::fromBytes(
      bytes(R"({"errors":[{"code":"A","message":"see http://x/y","detail":"d"}]})"));
  ASSERT_TRUE(withDetail);
  EXPECT_EQ(withDetail->jsonString(),
            R"({"errors":[{"code":"A","message":"see http:\/\/x\/y","detail":"d"}]})");
  // The input has message before code, yet code is written first: the writer fixes the key order.
  // An absent detail is left out instead of being written as null.
  const auto withoutDetail =
      RegistryErrorResponse::fromBytes(bytes(R"({"errors":[{"message":"m","code":"B"}]})"));
  ASSERT_TRUE(withoutDetail);
  EXPECT_EQ(withoutDetail->jsonString(), R"({"errors":[{"code":"B","message":"m"}]})");
  EXPECT_EQ(RegistryErrorResponse{}.jsonString(), R"({"errors":[]})");
}

TEST(RegistryErrorResponse, BodyLimitIsOneMebibyte) {
  REQUIRE_SCRIPTED_REGISTRY();
  clienttests::ScriptedRegistry server(clienttests::ScriptedRegistry::plainHTTP());
  VantrelOCI::HttpClient http({});
  // 1048576 is 1024 * 1024, the largest size still read. One byte more gives an empty optional,
  // not an exception.
  const struct {
    std::uint64_t size;
    bool readable;
  } cases[] = {{1048576, true}, {1048577, false}};
  for (const auto& c : cases) {
    auto response =
        http.execute(clienttests::getRequest(server.url("/plain/error-body?size=" + std::to_string(c.size))));
    EXPECT_EQ(RegistryErrorResponse::fromResponseBody(response).has_value(), c.readable) << c.size;
  }
}

}  // namespace
