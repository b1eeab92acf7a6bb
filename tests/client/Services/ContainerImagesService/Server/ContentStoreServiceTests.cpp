// The content store service: the store it opens, the digests it accepts, and
// the enter and exit lines of its operations at each level.
#include <gtest/gtest.h>

#include <functional>

#include "ServerTesting.h"
#include "Services/ContainerImagesService/Server/ContentStoreService.h"
#include "VantrelError/VantrelError.h"
#include "VantrelOCI/Digest.h"
#include "VantrelOCI/SHA256.h"

namespace {

using namespace servertest;
using ContainerImagesService::ContentStoreService;
using ContainerLog::LogLevel;

// Gives the digest with its algorithm prefix; validatedDigestEncoding strips that to the bare form
// used for file names.
std::string digestOf(const std::string& bytes) {
  return VantrelOCI::ParsedDigest(VantrelOCI::SHA256::hash(bytes)).description();
}

// Stores one blob the way a client would: open a session, write the file under its bare digest,
// complete. The result is the name the service reports, and at(0) throws if it reports none.
std::string ingest(ContentStoreService& service, const std::string& bytes) {
  const auto session = service.newIngestSession();
  testsupport::writeFile(session.ingestDir / VantrelOCI::validatedDigestEncoding(digestOf(bytes)), bytes);
  return service.completeIngestSession(session.id).at(0);
}

TEST(ContentStoreService, ReopensItsStoreAndTakesDigestsInBothForms) {
  const testsupport::TemporaryDirectory root;
  plugintest::RecordingLog log;
  const std::string digest = digestOf("kept across services");
  {
    // The inner scope ends this service before the second opens the same root, so what the second
    // finds must come from disk. Neither directory of the nested path exists beforehand.
    ContentStoreService first(root / "nested" / "root", log.logger);
    EXPECT_EQ(first.root(), root / "nested" / "root" / "content");
    ingest(first, "kept across services");
  }
  ContentStoreService second(root / "nested" / "root", log.logger);
  const auto prefixed = second.get(digest);
  ASSERT_TRUE(prefixed.has_value());
  // The bare and prefixed forms must lead to the same content. A well-formed digest that is not
  // stored gives nullopt, while a malformed one throws.
  EXPECT_EQ(second.get(VantrelOCI::validatedDigestEncoding(digest)), prefixed);
  EXPECT_EQ(second.get(digestOf("never stored")), std::nullopt);
  EXPECT_THROW(second.get("sha256:short"), std::exception);

  // A digest that is not stored is passed over without an error, and the deleted name comes back
  // in bare form although it was given with the prefix.
  const auto deleted = second.deleteDigests({digest, digestOf("never stored")});
  EXPECT_EQ(deleted.names, std::vector<std::string>{VantrelOCI::validatedDigestEncoding(digest)});
  EXPECT_GT(deleted.bytes, 0u);
}

// The lines of a service whose logger is at `level` for the calls.
std::vector<std::string> linesAt(LogLevel level, const std::function<void(ContentStoreService&)>& calls) {
  // Every run gets a new, empty store, so runs at different levels differ only in what is logged.
  const testsupport::TemporaryDirectory root;
  plugintest::RecordingLog log;
  log.logger.setLogLevel(level);
  ContentStoreService service(root.path(), log.logger);
  calls(service);
  return log.lines();
}

TEST(ContentStoreService, EnterAndExitLinesFollowTheLevel) {
  const std::string name = VantrelOCI::validatedDigestEncoding(digestOf("blob"));
  // The calls logged at trace come before those logged at debug, which lets the expected trace
  // output be built by appending the debug lines. totalAllocatedSize adds no line at any of the
  // levels tried.
  const auto calls = [&](ContentStoreService& service) {
    service.get(digestOf("blob"));
    service.deleteDigests({});
    service.totalAllocatedSize();
    service.deleteKeeping({name});
    // The exit line is expected even though this call throws.
    EXPECT_THROW(service.completeIngestSession("no-such-session"), VantrelError);
  };
  const std::vector<std::string> debug = {
      R"(ContentStoreService: enter func=delete(keeping:) keeping=[")" + name + R"("])",
      R"(ContentStoreService: exit func=delete(keeping:) keeping=[")" + name + R"("])",
      "ContentStoreService: enter func=completeIngestSession(_:) id=no-such-session",
      "ContentStoreService: exit func=completeIngestSession(_:) id=no-such-session"};
  EXPECT_EQ(linesAt(LogLevel::debug, calls), debug);

  // Fields appear in alphabetical order, so digest comes before func here, while func comes before
  // keeping and id above.
  std::vector<std::string> trace = {
      "ContentStoreService: enter digest=" + digestOf("blob") + " func=get(digest:)",
      "ContentStoreService: exit digest=" + digestOf("blob") + " func=get(digest:)",
      "ContentStoreService: enter digests=[] func=delete(digests:)",
      "ContentStoreService: exit digests=[] func=delete(digests:)"};
  trace.insert(trace.end(), debug.begin(), debug.end());
  EXPECT_EQ(linesAt(LogLevel::trace, calls), trace);
  EXPECT_TRUE(linesAt(LogLevel::info, calls).empty());
}

}  // namespace
