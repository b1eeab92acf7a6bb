/*
 * Checks what the filesystem calls of Revovid send to the agent and how they turn its answers into
 * results or errors. The tests prepare an answer with reply, answer or fail where the default one
 * won't do, make the call, then read the recorded request and the outcome. Error text inside an
 * answer becomes a VantrelError, while a failed call passes on as an RPCError, except that stat
 * turns "not found" into a VantrelError of its own.
 */
#include "AgentFixture.h"
#include "Vantrel/SandboxContext/RPCError.h"
#include "VantrelError/VantrelError.h"

namespace {

using Vantrel::Revovid;
using Vantrel::SandboxContext::RPCError;
using Vantrel::SandboxContext::StatusCode;
using vantreltest::AgentFixture;
namespace proto = vantreltest::proto;

using RevovidFilesystem = AgentFixture;

TEST_F(RevovidFilesystem, MountSendsTheFourFieldsAndNoMappings) {
  VantrelOCI::Mount mount{"overlay",
                          "overlay",
                          "/run/container/c/rootfs",
                          {"lowerdir=/l", "ro", "ro"},
                          std::vector<VantrelOCI::LinuxIDMapping>{{0, 1000, 1}},
                          std::nullopt};
  revovid.mount(mount);
  const auto request = onlyRequest<proto::MountRequest>("Mount");
  EXPECT_EQ(request.type(), "overlay");
  EXPECT_EQ(request.source(), "overlay");
  EXPECT_EQ(request.destination(), "/run/container/c/rootfs");
  // The options arrive in their order and with repeats kept: "ro" is given twice and has to be
  // sent twice.
  EXPECT_EQ(std::vector<std::string>(request.options().begin(), request.options().end()), mount.options);
}

TEST_F(RevovidFilesystem, WriteFileAlwaysSendsItsFlags) {
  revovid.writeFile("/etc/x", {'h', 'i'}, {}, 0644);
  revovid.writeFile("/etc/x", {}, {true, true, true}, 0600);
  const auto calls = agent.calls();
  ASSERT_EQ(calls.size(), 2u);
  const auto& plain = calls[0].as<proto::WriteFileRequest>();
  EXPECT_EQ(plain.data(), "hi");
  EXPECT_EQ(plain.mode(), 0644u);
  // All flags are false here, yet the flags message itself has to be present, so the receiver can
  // tell "no flags" from flags that were never sent.
  ASSERT_TRUE(plain.has_flags());
  EXPECT_FALSE(plain.flags().create_parent_dirs() || plain.flags().append() ||
               plain.flags().create_if_missing());
  const auto& all = calls[1].as<proto::WriteFileRequest>();
  EXPECT_TRUE(all.flags().create_parent_dirs() && all.flags().append() && all.flags().create_if_missing());
}

TEST_F(RevovidFilesystem, EnvironmentValuesArePresentEvenWhenEmpty) {
  revovid.setenv("EMPTY", "");
  const auto request = onlyRequest<proto::SetenvRequest>("Setenv");
  // Presence is tracked apart from content: setting a variable to an empty string must not look
  // like sending no value.
  EXPECT_TRUE(request.has_value());
  EXPECT_EQ(request.value(), "");

  EXPECT_EQ(revovid.getenv("UNSET"), "");  // an answer without a value
  proto::GetenvResponse set;
  set.set_value("v");
  agent.reply("Getenv", set);
  EXPECT_EQ(revovid.getenv("SET"), "v");
}

TEST_F(RevovidFilesystem, StatMapsEveryField) {
  // The fields get different numbers, so two that are swapped in the mapping show up in the
  // comparison below. The negative size makes sure the sign survives.
  proto::StatResponse response;
  auto& s = *response.mutable_stat();
  s.set_dev(1);
  s.set_ino(2);
  s.set_mode(040755);
  s.set_nlink(4);
  s.set_uid(5);
  s.set_gid(6);
  s.set_rdev(7);
  s.set_size(-8);
  s.set_blksize(4096);
  s.set_blocks(10);
  s.mutable_atime()->set_seconds(11);
  s.mutable_atime()->set_nanos(12);
  s.mutable_ctime()->set_seconds(13);
  agent.reply("Stat", response);
  const auto stat = revovid.stat("/run/container/c/rootfs/etc");
  EXPECT_EQ(onlyRequest<proto::StatRequest>("Stat").path(), "/run/container/c/rootfs/etc");
  // The times are in the order access, modification, change. The modification time and the
  // nanoseconds of the change time were never set in the answer and have to come out as 0.
  EXPECT_EQ(stat, (VantrelOS::Stat{1, 2, 040755, 4, 5, 6, 7, -8, 4096, 10, {11, 12}, {0, 0}, {13, 0}}));
}

TEST_F(RevovidFilesystem, StatWithoutStatusIsAllZero) {
  // An answer that holds neither a stat nor an error is not a failure; it maps to a default Stat.
  EXPECT_EQ(revovid.stat("/x"), VantrelOS::Stat());
}

TEST_F(RevovidFilesystem, StatFailures) {
  // The answer carries an error and a stat at once. The error has to win, so the size is never
  // returned.
  proto::StatResponse withError;
  withError.set_error("permission denied");
  withError.mutable_stat()->set_size(1);
  agent.reply("Stat", withError);
  try {
    revovid.stat("/x");
    FAIL();
  } catch (const VantrelError& error) {
    EXPECT_EQ(error.code, VantrelError::Code::internalError);
    EXPECT_EQ(error.message, "stat: permission denied");
    // The call itself went through and only its answer held an error, so there is no underlying
    // exception to attach.
    EXPECT_FALSE(error.cause);
  }

  agent.fail("Stat", grpc::StatusCode::NOT_FOUND, "no such file");
  try {
    revovid.stat("/missing/file");
    FAIL();
  } catch (const VantrelError& error) {
    EXPECT_EQ(error.code, VantrelError::Code::notFound);
    // The message is built from the path that was asked for, and the agent's own "no such file" is
    // not part of it. The original RPCError stays reachable as the cause.
    EXPECT_EQ(error.message, "stat: path not found '/missing/file'");
    ASSERT_TRUE(error.cause);
    EXPECT_THROW(std::rethrow_exception(error.cause), RPCError);
  }

  // Any other status tried here keeps its type: a VantrelError would not match the handler below
  // and would fail the test.
  agent.fail("Stat", grpc::StatusCode::PERMISSION_DENIED, "no");
  try {
    revovid.stat("/x");
    FAIL();
  } catch (const RPCError& error) {
    EXPECT_EQ(error.code(), StatusCode::permissionDenied);
  }
}

// Builds one report of a copy stream. The status is a plain int so that a case can use a number
// without a name, such as 7; in the cases below 0 acts as metadata and 1 as complete.
std::shared_ptr<const google::protobuf::Message> copyReply(int status, bool isArchive, std::uint64_t size,
                                                           std::string error = "") {
  auto reply = std::make_shared<proto::CopyResponse>();
  reply->set_status(static_cast<proto::CopyResponse::Status>(status));
  reply->set_is_archive(isArchive);
  reply->set_total_size(size);
  reply->set_error(std::move(error));
  return reply;
}

TEST_F(RevovidFilesystem, CopyReadsTheReportsInOrder) {
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<const google::protobuf::Message>> replies;
    std::vector<std::pair<bool, std::uint64_t>> metadata;
    std::optional<std::string> failure;
  };
  // Each metadata report calls the callback once, in order of arrival. An empty message counts as
  // metadata because its status defaults to 0, giving {false, 0}. Error text is looked at before
  // the status, so (0, true, 1, "disk full") fails and reports no metadata. A stream that ends
  // without any report counts as success.
  const Case cases[] = {
      {"metadata then complete",
       {copyReply(0, true, 42), copyReply(1, false, 0)},
       {{true, 42}},
       std::nullopt},
      {"no reports", {}, {}, std::nullopt},
      {"two metadata reports",
       {copyReply(0, false, 1), copyReply(0, true, 2)},
       {{false, 1}, {true, 2}},
       std::nullopt},
      {"an empty report is metadata", {std::make_shared<proto::CopyResponse>()}, {{false, 0}}, std::nullopt},
      {"error wins over the status", {copyReply(0, true, 1, "disk full")}, {}, "copy: disk full"},
      {"error on complete", {copyReply(1, false, 0, "nine char")}, {}, "copy: nine char"},
      {"unknown status", {copyReply(7, false, 0)}, {}, "copy: unrecognized response status 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent.answer("Copy", c.replies);
    std::vector<std::pair<bool, std::uint64_t>> seen;
    auto copy = [&] {
      revovid.copy(Revovid::CopyDirection::copyOut, "/etc/hosts", 268435456, 0, false, false,
                   [&](const Revovid::CopyMetadata& m) { seen.emplace_back(m.isArchive(), m.totalSize()); });
    };
    if (c.failure) {
      try {
        copy();
        FAIL() << "the copy succeeded";
      } catch (const VantrelError& error) {
        EXPECT_EQ(error.code, VantrelError::Code::internalError);
        EXPECT_EQ(error.message, *c.failure);
      }
    } else {
      copy();
    }
    // Checked after failures as well: a report that carries an error must not have reached the
    // callback first.
    EXPECT_EQ(seen, c.metadata);
  }
  const auto& request = agent.calls().back().as<proto::CopyRequest>();
  EXPECT_EQ(request.direction(), proto::CopyRequest::COPY_OUT);
  EXPECT_EQ(request.path(), "/etc/hosts");
  EXPECT_EQ(request.vsock_port(), 268435456u);
}

TEST_F(RevovidFilesystem, CopyFailureOfTheCallPassesOn) {
  // The stream delivers one report and only then ends with a failed status, so the callback has
  // already run once by the time the error is thrown.
  agent.answer("Copy", {copyReply(0, false, 3)}, grpc::Status(grpc::StatusCode::ABORTED, "gone"));
  int reports = 0;
  try {
    revovid.copy(Revovid::CopyDirection::copyIn, "/tmp/f", 5, 0644, true, false,
                 [&](const Revovid::CopyMetadata&) { ++reports; });
    FAIL();
  } catch (const RPCError& error) {
    EXPECT_EQ(error.code(), StatusCode::aborted);
  }
  EXPECT_EQ(reports, 1);
  const auto& request = agent.calls().back().as<proto::CopyRequest>();
  EXPECT_EQ(request.direction(), proto::CopyRequest::COPY_IN);
  EXPECT_EQ(request.mode(), 0644u);
  EXPECT_TRUE(request.create_parents());
}

TEST_F(RevovidFilesystem, FilesystemOperationsChooseTheirParameters) {
  revovid.filesystemOperation(Vantrel::FilesystemOperation::trim, "/");
  revovid.filesystemOperation(Vantrel::FilesystemOperation::freeze, "/");
  revovid.filesystemOperation(Vantrel::FilesystemOperation::thaw, "/");
  const auto calls = agent.calls();
  ASSERT_EQ(calls.size(), 3u);
  const auto& trim = calls[0].as<proto::FilesystemOperationRequest>();
  ASSERT_EQ(trim.operation_case(), proto::FilesystemOperationRequest::kTrim);
  // A trim also has to choose a schedule, and it asks for the one-shot kind. For freeze and thaw
  // the choice of operation is all that is checked.
  EXPECT_EQ(trim.trim().schedule_case(), proto::FiTrimParams::kOneShot);
  EXPECT_EQ(calls[1].as<proto::FilesystemOperationRequest>().operation_case(),
            proto::FilesystemOperationRequest::kFreeze);
  EXPECT_EQ(calls[2].as<proto::FilesystemOperationRequest>().operation_case(),
            proto::FilesystemOperationRequest::kThaw);
}

}  // namespace
