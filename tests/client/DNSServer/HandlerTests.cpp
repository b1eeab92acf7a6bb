// The query handlers one by one and in the chain a server is built from.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "DNSServer/Handlers/CompositeResolver.h"
#include "DNSServer/Handlers/DNSResolverError.h"
#include "DNSServer/Handlers/HostTableResolver.h"
#include "DNSServer/Handlers/NxDomainResolver.h"
#include "DNSServer/Handlers/StandardQueryValidator.h"
#include "DNSServer/Records/HostRecord.h"

namespace {

using namespace DNSServer;
using VantrelExtras::IPv4Address;

// RD is set here, which gives meaning to the check in expectFrame that a reply has it clear.
Message queryWith(std::vector<Question> questions, std::uint16_t id = 42) {
  Message query;
  query.id = id;
  query.recursionDesired = true;
  query.questions = std::move(questions);
  return query;
}

Message queryFor(const std::string& name, ResourceRecordType type = ResourceRecordType::host) {
  return queryWith({Question{name, type, ResourceRecordClass::internet}});
}

// Checks the frame every handler-built reply shares.
void expectFrame(const Message& reply, const Message& query, ReturnCode code) {
  EXPECT_EQ(reply.id, query.id);
  EXPECT_EQ(reply.type, MessageType::response);
  // Holds whatever the query's code was: the validator test passes queries with status and notify
  // through this check.
  EXPECT_EQ(reply.operationCode, OperationCode::query);
  EXPECT_FALSE(reply.authoritativeAnswer || reply.truncation || reply.recursionDesired ||
               reply.recursionAvailable);
  EXPECT_EQ(reply.returnCode, code);
  // The questions come back complete and in order, even when only one of them was answered or the
  // query was rejected for having two.
  EXPECT_EQ(reply.questions, query.questions);
  EXPECT_TRUE(reply.authorities.empty() && reply.additional.empty());
}

// Answers every query with a fixed reply (or none) and counts the queries.
class ScriptedHandler final : public DNSHandler {
 public:
  // A handler set to fail throws whatever code it was given; without a code it leaves the query to
  // others.
  explicit ScriptedHandler(std::optional<ReturnCode> code, bool fails = false) : code_(code), fails_(fails) {}
  std::optional<Message> answer(const Message& query) const override {
    // Counted before the throw, so a failing call counts as asked. The counter is mutable because
    // answer is const.
    ++asked;
    if (fails_) throw std::runtime_error("scripted failure");
    if (!code_) return std::nullopt;
    return replyFrame(query, *code_);
  }
  mutable int asked = 0;

 private:
  std::optional<ReturnCode> code_;
  bool fails_;
};

// The first key has capitals and a final dot, the second neither, so lookups against this table
// also test how names are normalized.
HostTableResolver hostTable() {
  return HostTableResolver(
      {{"Web.Example.TEST.", IPv4Address("10.0.0.5")}, {"db.example.test", IPv4Address("10.0.0.6")}}, 300);
}

TEST(CompositeResolver, FirstAnswerWinsAndAFailureStopsTheSearch) {
  // Without handlers there is nobody to answer, which gives none and not an error.
  EXPECT_EQ(CompositeResolver({}).answer(queryFor("a.test.")), std::nullopt);

  auto silent = std::make_shared<ScriptedHandler>(std::nullopt);
  auto refusing = std::make_shared<ScriptedHandler>(ReturnCode::refused);
  auto later = std::make_shared<ScriptedHandler>(ReturnCode::noError);
  // The silent handler passes the query on. A refusal is an answer like any other, so it ends the
  // search and the third handler is not asked.
  auto reply = CompositeResolver({silent, refusing, later}).answer(queryFor("a.test."));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->returnCode, ReturnCode::refused);
  EXPECT_EQ(silent->asked, 1);
  EXPECT_EQ(later->asked, 0);

  auto failing = std::make_shared<ScriptedHandler>(std::nullopt, true);
  auto after = std::make_shared<ScriptedHandler>(ReturnCode::noError);
  // The exception goes through to the caller. Were it treated as "no answer", the next handler
  // would be asked and the failure hidden.
  EXPECT_THROW(CompositeResolver({failing, after}).answer(queryFor("a.test.")), std::runtime_error);
  EXPECT_EQ(after->asked, 0);

  EXPECT_EQ(CompositeResolver({silent, silent}).answer(queryFor("a.test.")), std::nullopt);
}

TEST(HostTableResolver, AnswersAddressQuestionsFromItsTable) {
  const auto table = hostTable();
  EXPECT_EQ(table.hosts4().size(), 2u);
  // The key was given as "Web.Example.TEST." and is found without the dot and in lower case,
  // because DNSName compares the normalized form.
  EXPECT_EQ(table.hosts4().at(DNSName(std::string_view("web.example.test"))), IPv4Address("10.0.0.5"));

  for (const std::string name : {"web.example.test.", "WEB.example.Test", "web.example.test"}) {
    SCOPED_TRACE(name);
    const auto query = queryFor(name);
    const auto reply = table.answer(query);
    ASSERT_TRUE(reply);
    expectFrame(*reply, query, ReturnCode::noError);
    ASSERT_EQ(reply->answers.size(), 1u);
    // The answers are held through a base type, so the cast checks that this is an IPv4 host
    // record. It gives null for any other kind, and the assertion after it stops the test before
    // the pointer is used.
    const auto* record = dynamic_cast<const HostRecord<IPv4Address>*>(reply->answers[0].get());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->name(), name);  // as the question has it
    EXPECT_EQ(record->ttl(), 300u);
    EXPECT_EQ(record->ip(), IPv4Address("10.0.0.5"));
    EXPECT_EQ(record->recordClass(), ResourceRecordClass::internet);
    EXPECT_EQ(record->type(), ResourceRecordType::host);
  }
}

TEST(HostTableResolver, AnswersOtherQuestionsByKind) {
  const auto table = hostTable();
  // None leaves the query to the next handler in a chain. This is the result for address questions
  // about unknown names and for a query without questions.
  EXPECT_EQ(table.answer(queryFor("other.test.")), std::nullopt);
  EXPECT_EQ(table.answer(queryFor("other.test.", ResourceRecordType::host6)), std::nullopt);
  EXPECT_EQ(table.answer(queryWith({})), std::nullopt);

  // The name is in the table but has no IPv6 address. An empty noError reply ends the search, so
  // an NxDomainResolver further on cannot deny a name that exists.
  const auto aaaa = queryFor("db.example.test.", ResourceRecordType::host6);
  auto reply = table.answer(aaaa);
  ASSERT_TRUE(reply);
  expectFrame(*reply, aaaa, ReturnCode::noError);
  EXPECT_TRUE(reply->answers.empty());

  // One name is in the table and the other is not: for a type other than A and AAAA the reply is
  // the same, so the name plays no part.
  for (const std::string name : {"db.example.test.", "other.test."}) {
    const auto mx = queryFor(name, ResourceRecordType::mailExchange);
    reply = table.answer(mx);
    ASSERT_TRUE(reply);
    expectFrame(*reply, mx, ReturnCode::notImplemented);
    EXPECT_TRUE(reply->answers.empty());
  }

  // Only the first of two questions is answered; both are carried.
  const auto two =
      queryWith({{"db.example.test.", ResourceRecordType::host, ResourceRecordClass::internet},
                 {"web.example.test.", ResourceRecordType::host, ResourceRecordClass::internet}});
  reply = table.answer(two);
  ASSERT_TRUE(reply);
  expectFrame(*reply, two, ReturnCode::noError);
  // Both names are in the table, so a single answer shows that the second question was passed over
  // and not merely unknown.
  ASSERT_EQ(reply->answers.size(), 1u);
  EXPECT_EQ(reply->answers[0]->name(), "db.example.test.");

  // A decoded label holding a dot splits into an empty label.
  EXPECT_THROW(table.answer(queryFor("a..test.")), DNSBindError);
}

TEST(HostTableResolver, RefusesBadTables) {
  // The first name has an empty label, the second a label that starts with a hyphen. Either makes
  // the constructor throw, so a bad table is found before any query is asked.
  EXPECT_THROW(HostTableResolver({{"a..test", IPv4Address(1u)}}, 1), DNSBindError);
  EXPECT_THROW(HostTableResolver({{"-bad.test", IPv4Address(1u)}}, 1), DNSBindError);
  try {
    // The two keys are different strings, so the map keeps both, but they are one name once letter
    // case and the final dot are ignored. The differing addresses would leave it open which one to
    // answer.
    HostTableResolver({{"Same.test", IPv4Address(1u)}, {"same.test.", IPv4Address(2u)}}, 1);
    FAIL() << "two keys for one name were accepted";
  } catch (const DNSResolverError& e) {
    // The text is compared as well, which is why this is a try block and not EXPECT_THROW.
    EXPECT_EQ(e.description(), "error configuring handler: host name listed twice: same.test.");
  }
}

TEST(NxDomainResolver, RefusesEveryQuery) {
  const NxDomainResolver resolver(60);
  const auto a = queryFor("any.test.");
  auto reply = resolver.answer(a);
  ASSERT_TRUE(reply);
  expectFrame(*reply, a, ReturnCode::nonExistentDomain);
  EXPECT_TRUE(reply->answers.empty());

  // Only the type differs from the query above, and the code changes from nonExistentDomain to
  // notImplemented.
  const auto aaaa = queryFor("any.test.", ResourceRecordType::host6);
  reply = resolver.answer(aaaa);
  ASSERT_TRUE(reply);
  expectFrame(*reply, aaaa, ReturnCode::notImplemented);

  // Even a query without a question gets a reply here, where HostTableResolver gives none.
  reply = resolver.answer(queryWith({}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->returnCode, ReturnCode::nonExistentDomain);
}

TEST(StandardQueryValidator, PassesOnlyStandardQueriesWithOneQuestion) {
  // The inner handler refuses, and none of the validator's own replies below use that code, so
  // refused in a reply means that the query got through.
  auto inner = std::make_shared<ScriptedHandler>(ReturnCode::refused);
  const StandardQueryValidator validator(inner);
  const Question question{"v.test.", ResourceRecordType::host, ResourceRecordClass::internet};

  struct Row {
    std::string label;
    Message query;
    ReturnCode code;
  };
  // Both the type and the operation code are off in this message. The expected formatError, not
  // the notImplemented of the notify row, shows that the type decides first.
  auto response = queryWith({question});
  response.type = MessageType::response;
  response.operationCode = OperationCode::status;
  auto notify = queryWith({question});
  notify.operationCode = OperationCode::notify;
  const std::vector<Row> rows = {
      {"response", response, ReturnCode::formatError},
      {"notify", notify, ReturnCode::notImplemented},
      {"no question", queryWith({}), ReturnCode::formatError},
      {"two questions", queryWith({question, question}), ReturnCode::formatError},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const auto reply = validator.answer(row.query);
    ASSERT_TRUE(reply);
    expectFrame(*reply, row.query, row.code);
  }
  // Checked after all rows: a single rejected query that reached the inner handler would show
  // here.
  EXPECT_EQ(inner->asked, 0);

  const auto reply = validator.answer(queryWith({question}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->returnCode, ReturnCode::refused);
  // The one valid query is passed on exactly once, and the inner handler's reply comes back as it
  // is.
  EXPECT_EQ(inner->asked, 1);

  // The validator adds nothing of its own to a valid query: neither the inner handler's silence
  // nor, below, its exception is turned into a reply.
  EXPECT_EQ(
      StandardQueryValidator(std::make_shared<ScriptedHandler>(std::nullopt)).answer(queryWith({question})),
      std::nullopt);
  EXPECT_THROW(StandardQueryValidator(std::make_shared<ScriptedHandler>(std::nullopt, true))
                   .answer(queryWith({question})),
               std::runtime_error);
}

TEST(DNSResolverError, TextForms) {
  // The same detail "x" goes into every factory, so the rows differ only in the prefix that
  // belongs to the kind of error.
  const std::vector<std::pair<DNSResolverError, std::string>> rows = {
      {DNSResolverError::serverError("x"), "server error: x"},
      {DNSResolverError::invalidHandlerSpec("x"), "invalid handler spec: x"},
      {DNSResolverError::unsupportedHandlerType("x"), "unsupported handler type specified: x"},
      {DNSResolverError::invalidIP("x"), "invalid IP specified: x"},
      {DNSResolverError::invalidHandlerOption("x"), "invalid handler option specified: x"},
      {DNSResolverError::handlerConfigError("x"), "error configuring handler: x"},
  };
  for (const auto& [error, text] : rows) {
    EXPECT_EQ(error.description(), text);
    // what() has to give the same text as description(), so code that catches std::exception logs
    // the full message. EXPECT_STREQ compares the characters, not the pointers.
    EXPECT_STREQ(error.what(), text.c_str());
  }
}

}  // namespace
