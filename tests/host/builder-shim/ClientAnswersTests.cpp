// What the builder does with the client's answers: a context archive that
// tries to reach outside the build's folder, and a blob that is not what
// its digest names, both fail the build before anything runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "builder-shim/ContextFetch.h"
#include "builder-shim/ImageImport.h"

namespace clientanswerstests {

namespace fs = std::filesystem;
namespace proto = buildershim::proto;

// A client that answers from a script: the context archive in pieces, and
// blobs by digest.
class ScriptedClient : public buildershim::ClientExchange {
 public:
  // Sent in order, and the last piece carries the end mark. An empty list therefore sends nothing
  // at all, not even an end.
  std::vector<std::string> contextPieces;
  std::map<std::string, std::string> blobs;  // digest to content
  // Given back as the tag for a question whose stage is "resolver", whatever reference it asks
  // about.
  std::string resolvedDigest;
  std::vector<proto::ImageTransfer> imageQuestions;

  std::string nextTransferID() override { return "q" + std::to_string(++asked_); }
  // A logic_error is not a runtime_error, so an unexpected question of this kind cannot pass for
  // the refusal that the tests below wait for.
  proto::BuildTransfer ask(proto::BuildTransfer) override { throw std::logic_error("not scripted"); }
  proto::ImageTransfer ask(proto::ImageTransfer question) override {
    // Recorded before it is answered, so a question whose blob lookup throws is still there for a
    // test to look at.
    imageQuestions.push_back(question);
    proto::ImageTransfer answer;
    answer.set_id(question.id());
    const auto& metadata = question.metadata();
    if (metadata.at("stage") == "resolver") {
      answer.set_tag(resolvedDigest);
      return answer;
    }
    // A digest missing from the script throws std::out_of_range, which is a logic_error and again
    // no runtime_error.
    const auto& blob = blobs.at(question.tag());
    // A method ending in "/Info" gets the size alone; any other one past the resolver is taken as
    // a read of a byte range.
    if (metadata.at("method").ends_with("/Info")) {
      (*answer.mutable_metadata())["size"] = std::to_string(blob.size());
      return answer;
    }
    // Offset and length come as decimal text. substr cuts the range at the blob's end: of a
    // 43-byte blob, offset 40 and length 100 give the last 3 bytes. An offset beyond the end
    // throws.
    const auto offset = std::stoull(metadata.at("offset"));
    answer.set_data(blob.substr(offset, std::stoull(metadata.at("length"))));
    return answer;
  }
  void askForSeveral(proto::BuildTransfer question,
                     const std::function<bool(proto::BuildTransfer&)>& answer) override {
    EXPECT_EQ(question.metadata().at("method"), "Walk");
    EXPECT_EQ(question.metadata().at("mode"), "tar");
    for (std::size_t i = 0; i < contextPieces.size(); ++i) {
      proto::BuildTransfer piece;
      piece.set_data(contextPieces[i]);
      // With two pieces, i = 0 compares 1 with 2 and leaves the transfer open, and i = 1 compares
      // 2 with 2 and closes it.
      piece.set_complete(i + 1 == contextPieces.size());
      // The receiver returns false to stop early, and the remaining pieces are then not sent.
      if (!answer(piece)) return;
    }
  }
  void sendOutput(proto::Stdio, const char*, std::size_t) override {}
  void sendError(proto::BuildErrorType, const std::string&) override {}
  void onSignal(std::function<void(int)>) override {}

 private:
  int asked_ = 0;
};

// A tar archive made by Python's tarfile from (name, kind, content or link target).
std::string tarOf(const testsupport::TemporaryDirectory& scratch,
                  const std::vector<std::vector<std::string>>& members) {
  // The members are pasted into this script between single quotes, so they may hold no quote or
  // backslash. File contents must be ASCII, because the size counts characters while the data is
  // the encoded bytes.
  std::string script =
      "import io, sys, tarfile\n"
      "t = tarfile.open(sys.argv[1], 'w', format=tarfile.PAX_FORMAT)\n"
      "def add(name, kind, value):\n"
      "    info = tarfile.TarInfo(name)\n"
      "    if kind == 'file':\n"
      "        info.size = len(value); t.addfile(info, io.BytesIO(value.encode()))\n"
      "    elif kind == 'dir':\n"
      "        info.type = tarfile.DIRTYPE; t.addfile(info)\n"
      "    else:\n"
      "        info.type = tarfile.SYMTYPE; info.linkname = value; t.addfile(info)\n";
  for (const auto& member : members)
    script += "add('" + member[0] + "', '" + member[1] + "', '" + member[2] + "')\n";
  script += "t.close()\n";
  const fs::path archive = scratch / "context.tar";
  testsupport::runExpectingSuccess({"python3", "-c", script, archive.string()});
  return testsupport::readFile(archive);
}

TEST(BuilderShimContext, UnpacksTheContextArchiveArrivingInPieces) {
  testsupport::TemporaryDirectory scratch;
  ScriptedClient client;
  const std::string archive = tarOf(
      scratch, {{"src", "dir", ""}, {"src/main.c", "file", "int main;"}, {"link", "link", "src/main.c"}});
  // The directory "src" takes one 512-byte header, so byte 700 falls 188 bytes into the header of
  // src/main.c. Neither piece can be unpacked alone.
  client.contextPieces = {archive.substr(0, 700), archive.substr(700)};
  buildershim::fetchContext(client, scratch / "build" / "context");
  EXPECT_EQ(testsupport::readFile(scratch / "build" / "context" / "src" / "main.c"), "int main;");
  EXPECT_EQ(fs::read_symlink(scratch / "build" / "context" / "link"), "src/main.c");
  EXPECT_FALSE(fs::exists(scratch / "build" / "context.tar")) << "the archive is removed once unpacked";
}

TEST(BuilderShimContext, RefusesMembersThatLeaveTheBuildsFolder) {
  // With the context at build/context, "../escaped" would land at build/escaped. The link "out"
  // points to build as well, so out/escaped would reach the same place without any ".." in its own
  // name.
  const std::vector<std::pair<const char*, std::vector<std::vector<std::string>>>> cases{
      {"a parent step", {{"../escaped", "file", "x"}}},
      {"an absolute name", {{"/escaped", "file", "x"}}},
      {"a path through a link", {{"out", "link", ".."}, {"out/escaped", "file", "x"}}},
  };
  for (const auto& [what, members] : cases) {
    testsupport::TemporaryDirectory scratch;
    ScriptedClient client;
    client.contextPieces = {tarOf(scratch, members)};
    EXPECT_THROW(buildershim::fetchContext(client, scratch / "build" / "context"), std::runtime_error)
        << what;
    // The throw alone would not show that nothing was written before the refusal.
    EXPECT_FALSE(fs::exists(scratch / "build" / "escaped")) << what;
    EXPECT_FALSE(fs::exists("/escaped")) << what;
  }
}

TEST(BuilderShimContext, AnArchiveThatNeverEndsIsNoContext) {
  testsupport::TemporaryDirectory scratch;
  ScriptedClient client;
  // With no pieces the answer callback is never called, so fetchContext has to notice by itself
  // that no end arrived.
  client.contextPieces = {};
  EXPECT_THROW(buildershim::fetchContext(client, scratch / "build" / "context"), std::runtime_error);
}

TEST(BuilderShimImages, ABlobThatIsNotWhatItsDigestNamesFailsTheImport) {
  testsupport::TemporaryDirectory scratch;
  ScriptedClient client;
  // Well formed, with 64 hex digits, so the import has to fail on the content and not on the
  // digest's spelling.
  const std::string digest = "sha256:" + std::string(64, 'a');
  client.resolvedDigest = digest;
  client.blobs[digest] = R"({"schemaVersion":2,"config":{},"layers":[]})";
  // Caught by hand rather than with EXPECT_THROW, because the message must show that the digest
  // check is what failed.
  try {
    buildershim::importBaseImage(client, buildershim::BuildahSetup{}, {"registry.test/app:1", "linux/amd64"},
                                 scratch.path());
    ADD_FAILURE() << "imported";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("does not match its digest"), std::string::npos) << error.what();
  }
  // It asked the resolver for the reference and platform as the Dockerfile names them.
  ASSERT_FALSE(client.imageQuestions.empty());
  EXPECT_EQ(client.imageQuestions.front().metadata().at("ref"), "registry.test/app:1");
  EXPECT_EQ(client.imageQuestions.front().metadata().at("platform"), "linux/amd64");
  EXPECT_EQ(client.imageQuestions.front().metadata().at("method"), "/resolve");
}

}  // namespace clientanswerstests
