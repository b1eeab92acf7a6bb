// Mounts, directories, files, status, copies, filesystem controls,
// environment, kernel parameters and the clock.
#include "Vantrel/Revovid.h"
#include "Vantrel/SandboxContext/Client.h"
#include "VantrelError/VantrelError.h"

namespace Vantrel {

namespace proto = SandboxContext::proto;

// The reply is dropped here and in the other calls that return nothing, so a failure reaches the
// caller only as the exception the client call throws.
void Revovid::mount(const VantrelOCI::Mount& mount) {
  proto::MountRequest request;
  request.set_type(mount.type);
  request.set_source(mount.source);
  request.set_destination(mount.destination);
  for (const auto& option : mount.options) request.add_options(option);
  client_->mount(request);
}

void Revovid::umount(const std::string& path, std::int32_t flags) {
  proto::UmountRequest request;
  request.set_path(path);
  request.set_flags(flags);
  client_->umount(request);
}

void Revovid::mkdir(const std::string& path, bool all, std::uint32_t perms) {
  proto::MkdirRequest request;
  request.set_path(path);
  request.set_all(all);
  request.set_perms(perms);
  client_->mkdir(request);
}

// The whole content travels in one request, so the file is held in memory again as the message's
// string.
void Revovid::writeFile(const std::string& path, const std::vector<std::uint8_t>& data,
                        const WriteFileFlags& flags, std::uint32_t mode) {
  proto::WriteFileRequest request;
  request.set_path(path);
  // Built from both ends of the vector, not from a C string, so zero bytes inside the data are
  // kept. An empty vector gives an empty string.
  request.set_data(std::string(data.begin(), data.end()));
  request.set_mode(mode);
  // Asking for the mutable submessage creates it, so the flags are present in the request even
  // when all three are false.
  auto& sentFlags = *request.mutable_flags();
  sentFlags.set_create_parent_dirs(flags.createParentDirectories);
  sentFlags.set_append(flags.append);
  sentFlags.set_create_if_missing(flags.create);
  client_->writeFile(request);
}

namespace {

VantrelOS::TimeSpec toTimeSpec(const google::protobuf::Timestamp& time) {
  return VantrelOS::TimeSpec{time.seconds(), time.nanos()};
}

}  // namespace

// Failure can come back in two ways, as the status of the call or as text inside a successful
// reply, and both are turned into exceptions before any field is read.
VantrelOS::Stat Revovid::stat(const std::filesystem::path& path) {
  proto::StatRequest request;
  request.set_path(path.string());
  proto::StatResponse response;
  try {
    response = client_->stat(request);
  } catch (const SandboxContext::RPCError& error) {
    // Only a missing path gets its own error, with the path in the text and the RPC error attached
    // as the cause. Other RPC failures leave with their type and code unchanged.
    if (error.code() == SandboxContext::StatusCode::notFound)
      throw VantrelError(VantrelError::Code::notFound, "stat: path not found '" + path.string() + "'", error);
    throw;
  }
  // This has to come before `stat()` is read: protobuf returns a default message for an unset
  // field, which would look like a file with zeros everywhere.
  if (!response.error().empty())
    throw VantrelError(VantrelError::Code::internalError, "stat: " + response.error());
  const auto& s = response.stat();
  // The values are matched by position, so their order must follow the fields of
  // `VantrelOS::Stat`.
  return VantrelOS::Stat{s.dev(),
                         s.ino(),
                         s.mode(),
                         s.nlink(),
                         s.uid(),
                         s.gid(),
                         s.rdev(),
                         s.size(),
                         s.blksize(),
                         s.blocks(),
                         toTimeSpec(s.atime()),
                         toTimeSpec(s.mtime()),
                         toTimeSpec(s.ctime())};
}

// Sends the request, then follows the call's responses until the stream ends. `onMetadata` runs on
// the calling thread, inside the stream handler, so the next response is not read until it
// returns.
void Revovid::copy(CopyDirection direction, const std::filesystem::path& guestPath, std::uint32_t vsockPort,
                   std::uint32_t mode, bool createParents, bool isArchive,
                   const std::function<void(const CopyMetadata&)>& onMetadata) {
  proto::CopyRequest request;
  // The cast carries the number over unchanged, so both enums must give each direction the same
  // value.
  request.set_direction(static_cast<proto::CopyRequest::Direction>(direction));
  request.set_path(guestPath.string());
  request.set_mode(mode);
  request.set_create_parents(createParents);
  request.set_vsock_port(vsockPort);
  request.set_is_archive(isArchive);
  client_->copy(request, [&](SandboxContext::StreamingResponse<proto::CopyResponse>& responses) {
    // `next()` is empty at a clean end and throws when the call itself failed. An exception thrown
    // in this loop makes `Client::copy` cancel the call before it passes the exception on.
    while (const auto response = responses.next()) {
      if (!response->error().empty())
        throw VantrelError(VantrelError::Code::internalError, "copy: " + response->error());
      switch (response->status()) {
        case proto::CopyResponse::METADATA:
          onMetadata(CopyMetadata(response->is_archive(), response->total_size()));
          break;
        // Reading goes on after this status, so that the end of the stream and its final status
        // are still seen.
        case proto::CopyResponse::COMPLETE:
          break;
        default:
          throw VantrelError(VantrelError::Code::internalError,
                             "copy: unrecognized response status " + std::to_string(response->status()));
      }
    }
  });
}

// The choice is expressed by which submessage exists. The `mutable_` calls are made for that
// effect, and their results are not needed.
void Revovid::filesystemOperation(FilesystemOperation operation, const std::string& path) {
  proto::FilesystemOperationRequest request;
  request.set_path(path);
  switch (operation) {
    case FilesystemOperation::freeze:
      request.mutable_freeze();
      break;
    case FilesystemOperation::thaw:
      request.mutable_thaw();
      break;
    case FilesystemOperation::trim:
      request.mutable_trim()->mutable_one_shot();
      break;
  }
  client_->filesystemOperation(request);
}

void Revovid::setenv(const std::string& key, const std::string& value) {
  proto::SetenvRequest request;
  request.set_key(key);
  request.set_value(value);
  client_->setenv(request);
}

// The string is copied into the return value before the temporary response that owns it is
// destroyed.
std::string Revovid::getenv(const std::string& key) {
  proto::GetenvRequest request;
  request.set_key(key);
  return client_->getenv(request).value();
}

void Revovid::sysctl(const std::map<std::string, std::string>& settings) {
  proto::SysctlRequest request;
  for (const auto& [name, value] : settings) (*request.mutable_settings())[name] = value;
  client_->sysctl(request);
}

void Revovid::setTime(std::int64_t sec, std::int32_t usec, std::stop_token stop) {
  proto::SetTimeRequest request;
  request.set_sec(sec);
  request.set_usec(usec);
  // No timeout is given, so the call has no deadline of its own; a stop request on the token
  // cancels it.
  client_->setTime(request, {}, SandboxContext::CallOptions{std::nullopt, std::move(stop)});
}

}  // namespace Vantrel
