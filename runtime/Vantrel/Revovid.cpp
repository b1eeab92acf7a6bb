// The agent connection and the process calls.
#include "Vantrel/Revovid.h"

#include <chrono>

#include "JSONCoding/JSONCoding.h"
#include "Vantrel/SandboxContext/Client.h"
#include "Vantrel/SandboxContext/GRPCClient.h"
#include "VantrelError/VantrelError.h"

namespace Vantrel {

namespace proto = SandboxContext::proto;

// Both members use the same connection: calls go through client_, shutdown through grpcClient_.
// grpcClient_ must stay declared first, since client_ is built from it.
Revovid::Revovid(VantrelOS::UniqueDescriptor connection)
    : grpcClient_(std::make_shared<SandboxContext::GRPCClient>(std::move(connection))),
      client_(std::make_shared<SandboxContext::Client>(grpcClient_)) {}

Revovid::Revovid(const VantrelOS::FileHandle& connection)
    : Revovid(VantrelOS::UniqueDescriptor(connection.fileDescriptor())) {}

void Revovid::close() {
  // New calls are refused before the wait; otherwise they could keep it from ending.
  grpcClient_->beginGracefulShutdown();
  grpcClient_->waitForShutdown();
}

// The steps run in order, and the first failure throws and leaves the later ones undone.
void Revovid::standardSetup() {
  up("lo", std::nullopt);
  setenv("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  mount(VantrelOCI::Mount{"tmpfs", "tmpfs", "/tmp", {}, std::nullopt, std::nullopt});
  // Mode 620 lets a terminal's owner read and write and its group only write; ptmxmode 666 lets
  // every user open new terminals.
  mount(VantrelOCI::Mount{
      "devpts", "devpts", "/dev/pts", {"gid=5", "mode=620", "ptmxmode=666"}, std::nullopt, std::nullopt});
}

std::int32_t Revovid::kill(std::int32_t pid, std::int32_t signal) {
  proto::KillRequest request;
  request.set_pid(pid);
  request.set_signal(signal);
  // The agent's result is passed back unjudged, so the caller has to look at it; only a failed
  // call throws.
  return client_->kill(request).result();
}

void Revovid::sync() {
  client_->sync(proto::SyncRequest());
}

void Revovid::createProcess(const std::string& id, const std::optional<std::string>& containerID,
                            std::optional<std::uint32_t> stdinPort, std::optional<std::uint32_t> stdoutPort,
                            std::optional<std::uint32_t> stderrPort,
                            const std::optional<std::string>& ociRuntimePath,
                            const VantrelOCI::Spec& configuration,
                            const std::optional<std::vector<std::uint8_t>>& options) {
  // Encoded before the request is built, so a failure here sends nothing. The specification
  // travels as JSON text in one field.
  const std::string json = JSONCoding::encode(configuration);
  proto::CreateProcessRequest request;
  request.set_id(id);
  // Absent optionals leave their fields unset instead of sending a made-up port or an empty
  // string.
  if (containerID) request.set_containerid(*containerID);
  if (stdinPort) request.set_stdin(*stdinPort);
  if (stdoutPort) request.set_stdout(*stdoutPort);
  if (stderrPort) request.set_stderr(*stderrPort);
  if (ociRuntimePath) request.set_ociruntimepath(*ociRuntimePath);
  request.set_configuration(json);
  // Protobuf carries bytes in a std::string; building it from the range keeps zero bytes.
  if (options) request.set_options(std::string(options->begin(), options->end()));
  client_->createProcess(request);
}

namespace {

// The id and optional container id that every per-process request carries.
template <class Request>
Request addressed(const std::string& id, const std::optional<std::string>& containerID) {
  // Works for any request type that has set_id and set_containerid.
  Request request;
  request.set_id(id);
  if (containerID) request.set_containerid(*containerID);
  return request;
}

}  // namespace

std::int32_t Revovid::startProcess(const std::string& id, const std::optional<std::string>& containerID) {
  return client_->startProcess(addressed<proto::StartProcessRequest>(id, containerID)).pid();
}

void Revovid::signalProcess(const std::string& id, const std::optional<std::string>& containerID,
                            std::int32_t signal) {
  auto request = addressed<proto::KillProcessRequest>(id, containerID);
  request.set_signal(signal);
  client_->killProcess(request);
}

void Revovid::resizeProcess(const std::string& id, const std::optional<std::string>& containerID,
                            std::uint32_t columns, std::uint32_t rows) {
  auto request = addressed<proto::ResizeProcessRequest>(id, containerID);
  // The parameters come columns first and share one type, so swapped arguments would compile
  // unnoticed.
  request.set_rows(rows);
  request.set_columns(columns);
  client_->resizeProcess(request);
}

ExitStatus Revovid::waitProcess(const std::string& id, const std::optional<std::string>& containerID,
                                std::optional<std::int64_t> timeoutInSeconds) {
  SandboxContext::CallOptions options;
  // Without a time-out the call options keep their defaults.
  if (timeoutInSeconds) options.timeout = std::chrono::seconds(*timeoutInSeconds);
  proto::WaitProcessResponse response;
  try {
    response = client_->waitProcess(addressed<proto::WaitProcessRequest>(id, containerID), {}, options);
  } catch (const SandboxContext::RPCError& error) {
    // A passed deadline is translated only if the caller set one; the RPC error goes along as the
    // third argument.
    if (timeoutInSeconds && error.code() == SandboxContext::StatusCode::deadlineExceeded)
      throw VantrelError(VantrelError::Code::timeout,
                         "failed to wait for process exit within timeout of " +
                             std::to_string(*timeoutInSeconds) + " seconds",
                         error);
    // The bare throw passes on the original error with its type intact.
    throw;
  }
  const auto& exitedAt = response.exited_at();
  // The sum is exact in nanoseconds; the cast below drops what the system clock cannot hold. With
  // a microsecond clock, 10 s and 1500 ns become 10,000,001 µs.
  const auto sinceEpoch =
      std::chrono::seconds(exitedAt.seconds()) + std::chrono::nanoseconds(exitedAt.nanos());
  return ExitStatus(response.exitcode(),
                    std::chrono::system_clock::time_point(
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(sinceEpoch)));
}

void Revovid::deleteProcess(const std::string& id, const std::optional<std::string>& containerID) {
  // The reply is not looked at, so failure shows only as an exception.
  client_->deleteProcess(addressed<proto::DeleteProcessRequest>(id, containerID));
}

void Revovid::closeProcessStdin(const std::string& id, const std::optional<std::string>& containerID) {
  client_->closeProcessStdin(addressed<proto::CloseProcessStdinRequest>(id, containerID));
}

}  // namespace Vantrel
