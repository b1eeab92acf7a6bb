// The content proxy answering from a real content store on disk.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "ContainerBuild/BuildRemoteContentProxy.h"
#include "PacketCollector.h"
#include "TestSupport.h"
#include "VantrelOCI/Content/LocalContentStore.h"
#include "VantrelOCI/SHA256.h"

namespace {

using namespace ContainerBuild;

// High half first: a byte of 0x0A gives "0a". The leading zero matters, since the text serves as a
// blob name and must keep two characters per byte.
std::string hex(const VantrelOCI::SHA256Value& digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (auto byte : digest) text += {digits[byte >> 4], digits[byte & 0xF]};
  return text;
}

// Stores one blob of 100 bytes and asks for it through the proxy. The constructor body runs after
// the member initialisers, so the store is ready by the time it ingests.
class ContentProxy : public testing::Test {
 protected:
  ContentProxy() {
    // Each byte equals its own index, so a slice taken from the wrong offset cannot compare equal
    // by chance. The first byte is zero, which would also expose handling as a C string.
    for (int i = 0; i < 100; ++i) blob_.push_back(static_cast<char>(i));
    const std::string name = hex(VantrelOCI::SHA256::hash(blob_));
    // The file is named by the bare hex digest, while requests carry the same digest with
    // "sha256:" in front.
    store_->ingest([&](const std::filesystem::path& ingestDir) {
      std::ofstream(ingestDir / name, std::ios::binary) << blob_;
    });
    digest_ = "sha256:" + name;
  }

  // A null method leaves the key out, whereas an empty one sends it with an empty value; the two
  // are refused with different messages. The extra pairs are written last and would replace a
  // stage or method already set.
  proto::ServerStream request(const char* method,
                              std::initializer_list<std::pair<const char*, const char*>> extra,
                              bool withDescriptor = true) {
    proto::ServerStream packet;
    packet.set_build_id("build-7");
    auto& transfer = *packet.mutable_image_transfer();
    transfer.set_id("req-3");
    transfer.set_tag(digest_);
    if (withDescriptor) transfer.mutable_content_descriptor()->set_digest(digest_);
    auto& metadata = *transfer.mutable_metadata();
    metadata["stage"] = "content-store";
    if (method) metadata["method"] = method;
    for (const auto& [key, value] : extra) metadata[key] = value;
    return packet;
  }

  // Checks what the replies have in common: the ids and tag echoed from the request, the complete
  // flag, and no descriptor sent back. What is particular to a method is left to the caller.
  proto::ImageTransfer answer(const proto::ServerStream& packet) {
    buildtest::PacketCollector collector;
    proxy_.handle(collector.sender(), packet);
    const auto replies = collector.packets();
    EXPECT_EQ(replies.size(), 1u);
    // The at() call throws when no reply came, since the EXPECT above it records the failure but
    // lets the code go on.
    EXPECT_EQ(replies.at(0).build_id(), "build-7");
    const auto& transfer = replies.at(0).image_transfer();
    EXPECT_EQ(transfer.id(), "req-3");
    EXPECT_EQ(transfer.tag(), packet.image_transfer().tag());
    EXPECT_TRUE(transfer.complete());
    EXPECT_FALSE(transfer.has_content_descriptor());
    EXPECT_EQ(transfer.metadata().at("os"), "linux");
    EXPECT_EQ(transfer.metadata().at("stage"), "content-store");
    return transfer;
  }

  // Returns the message of the refusal and checks that nothing was sent before it. A request that
  // succeeds gives "no failure", which matches none of the expected messages.
  std::string failure(const proto::ServerStream& packet) {
    buildtest::PacketCollector collector;
    try {
      proxy_.handle(collector.sender(), packet);
    } catch (const std::exception& error) {
      EXPECT_TRUE(collector.packets().empty());
      return error.what();
    }
    return "no failure";
  }

  testsupport::TemporaryDirectory directory_;
  std::shared_ptr<VantrelOCI::LocalContentStore> store_ =
      std::make_shared<VantrelOCI::LocalContentStore>(directory_.path());
  // Initialised last, because it is handed store_, which in turn needs directory_.
  BuildRemoteContentProxy proxy_{store_};
  std::string blob_;
  std::string digest_;
};

// Both the kind of payload and the stage must fit: the right stage on a build transfer is turned
// away. A missing method is no obstacle here and is refused later, in handle.
TEST_F(ContentProxy, Acceptance) {
  auto resolver = request("/resolve", {});
  (*resolver.mutable_image_transfer()->mutable_metadata())["stage"] = "resolver";
  proto::ServerStream buildTransfer;
  (*buildTransfer.mutable_build_transfer()->mutable_metadata())["stage"] = "content-store";
  proto::ServerStream noStage;
  noStage.mutable_image_transfer();
  EXPECT_TRUE(proxy_.accept(request(nullptr, {})));
  EXPECT_FALSE(proxy_.accept(resolver));
  EXPECT_FALSE(proxy_.accept(buildTransfer));
  EXPECT_FALSE(proxy_.accept(noStage));
}

TEST_F(ContentProxy, InfoAndRanges) {
  const auto info = answer(request(BuildRemoteContentProxy::infoPath, {}));
  EXPECT_EQ(info.metadata().at("method"), "/containerd.services.content.v1.Content/Info");
  EXPECT_EQ(info.metadata().at("size"), "100");
  EXPECT_EQ(info.data(), "");

  auto unknown = request(BuildRemoteContentProxy::infoPath, {});
  // The tag alone is changed and the descriptor still names the stored blob, so this shows that
  // Info looks content up by tag. Unknown content is answered without a size instead of failing.
  unknown.mutable_image_transfer()->set_tag("sha256:" + std::string(64, '0'));
  EXPECT_FALSE(answer(unknown).metadata().contains("size"));

  struct Case {
    std::initializer_list<std::pair<const char*, const char*>> metadata;
    std::string data;
    std::string size;
  };
  // The size has two meanings. With no range, or with offset and length both 0, no data is sent
  // and size is the whole blob, 100. Otherwise it is the number of bytes in the reply: offset 10
  // without a length gives 100 - 10 = 90, and length 3 without an offset starts at 0.
  const Case cases[] = {
      {{}, "", "100"},
      {{{"offset", "0"}, {"length", "0"}}, "", "100"},
      {{{"offset", "10"}, {"length", "5"}}, blob_.substr(10, 5), "5"},
      {{{"offset", "10"}}, blob_.substr(10), "90"},
      {{{"length", "3"}}, blob_.substr(0, 3), "3"},
  };
  for (const auto& c : cases) {
    const auto reply = answer(request(BuildRemoteContentProxy::readerAtPath, c.metadata));
    EXPECT_EQ(reply.metadata().at("method"), "/containerd.services.content.v1.Content/ReaderAt");
    EXPECT_EQ(reply.data(), c.data);
    EXPECT_EQ(reply.metadata().at("size"), c.size);
  }
}

TEST_F(ContentProxy, Refusals) {
  // Here the descriptor is changed and the tag left valid, the reverse of the unknown Info
  // request: ReaderAt goes by the descriptor, and absent content is an error.
  auto missing = request(BuildRemoteContentProxy::readerAtPath, {});
  missing.mutable_image_transfer()->mutable_content_descriptor()->set_digest("sha256:" +
                                                                             std::string(64, '1'));
  proto::ServerStream noTransfer;
  // Touching the io field selects another payload, so the packet carries no image transfer at all.
  noTransfer.mutable_io();
  // Method names are matched in full: the short "Read" is as unknown as an empty name, and the
  // message repeats what was sent.
  const std::pair<proto::ServerStream, std::string> cases[] = {
      {request(nullptr, {}), "method is missing in request"},
      {request("/containerd.services.content.v1.Content/Delete", {}),
       "unknown content-store method /containerd.services.content.v1.Content/Delete"},
      {request("", {}), "unknown content-store method "},
      {request("Read", {}), "unknown content-store method Read"},
      {missing, "content cannot be found"},
      {request(BuildRemoteContentProxy::readerAtPath, {{"offset", "5"}, {"length", "-1"}}),
       "invalid request for content: " + digest_ + " with offset: 5 size: -1"},
      {noTransfer, "imageTransfer is missing"},
  };
  for (const auto& [packet, message] : cases) EXPECT_EQ(failure(packet), message) << packet.DebugString();
  // Without a descriptor the empty digest is looked up; the store decides.
  EXPECT_NE(failure(request(BuildRemoteContentProxy::readerAtPath, {}, false)), "no failure");
}

}  // namespace
