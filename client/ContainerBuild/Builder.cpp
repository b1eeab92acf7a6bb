/*
 * Holds one gRPC channel over a connected socket and runs builds on it. build() joins three
 * activities: the calling thread reads packets and runs the pipeline, a writer thread sends what
 * the handlers and the resize watcher yield, and the watcher follows SIGWINCH when a terminal is
 * set. They meet in one outbound stream, which has to be finished before the writer can be joined.
 * The call's outcome is known only from Finish(), after reading has ended.
 */
#include "ContainerBuild/Builder.h"

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/support/channel_arguments.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

#include "ContainerBuild/BuildPipeline.h"
#include "ContainerBuild/BuilderError.h"
#include "ContainerBuild/Protocol.h"
#include "ContainerBuild/TerminalCommand.h"
#include "ContainerLog/Logger.h"
#include "VantrelExtras/CancellationError.h"
#include "VantrelOS/AsyncSignalHandler.h"

namespace ContainerBuild {

namespace {

// Four characters for every three bytes begun: 5 bytes give 4 * ((5 + 2) / 3) = 8. EVP_EncodeBlock
// also writes a closing NUL, which lands on the string's own terminator.
std::string base64(const std::vector<std::uint8_t>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

void setBuffer(int fd, int option, int bytes) {
  if (::setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof(bytes)) != 0)
    throw std::system_error(errno != 0 ? errno : EPERM, std::generic_category(), "builder socket");
}

BuilderCallError callError(const grpc::Status& status) {
  return BuilderCallError(static_cast<int>(status.error_code()), status.error_message());
}

// Sends the terminal's size at the start and after each change of it.
class ResizeWatcher {
 public:
  ResizeWatcher(const VantrelOS::Terminal& terminal, PacketSender sender)
      : signals_(VantrelOS::AsyncSignalHandler::create({SIGWINCH})),
        thread_([this, &terminal, sender = std::move(sender)](std::stop_token stop) {
          auto sequence = signals_->signals();
          std::optional<std::pair<std::uint16_t, std::uint16_t>> last;
          try {
            do {
              const auto size = terminal.size();
              const std::pair now{size.height(), size.width()};
              // `last` starts empty, so the first size is sent without waiting for a signal; a
              // SIGWINCH that leaves the size at, say, 24 by 80 sends nothing.
              if (now != last) {
                sender.yield(resizePacket(now.first, now.second));
                last = now;
              }
            } while (sequence.next(stop));
          } catch (...) {
            // A size that cannot be read ends the watching; the build goes on.
          }
        }) {}
  // The thread has to leave its loop before jthread's destructor can join it, hence the stop
  // request and the cancel come first.
  ~ResizeWatcher() {
    thread_.request_stop();
    signals_->cancel();
  }

 private:
  // Declared before thread_: the thread uses it as soon as it starts, and members are destroyed in
  // reverse order, so the thread is joined while this still exists.
  std::shared_ptr<VantrelOS::AsyncSignalHandler> signals_;
  std::jthread thread_;
};

}  // namespace

struct Builder::Connection {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<proto::Builder::Stub> stub;
};

BuilderCallError::BuilderCallError(int code, std::string message)
    : code_(code),
      message_(std::move(message)),
      description_("gRPC status " + std::to_string(code) + ": " + message_) {}

Builder::Builder(VantrelOS::UniqueDescriptor socket, ContainerLog::Logger* logger)
    : connection_(std::make_unique<Connection>()), logger_(logger) {
  // Done before release(): if setBuffer() throws, the descriptor still belongs to `socket`.
  setBuffer(socket.get(), SO_SNDBUF, 4 * 1024 * 1024);
  setBuffer(socket.get(), SO_RCVBUF, 2 * 1024 * 1024);
  grpc::ChannelArguments arguments;
  arguments.SetInt(GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS, INT_MAX);
  arguments.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  arguments.SetServiceConfigJSON("{}");
  // No limit on a message's size: a context piece is up to 4 MiB and a
  // content range as large as the builder asks for.
  arguments.SetMaxReceiveMessageSize(-1);
  arguments.SetMaxSendMessageSize(-1);
  connection_->channel = grpc::CreateCustomInsecureChannelFromFd("builder", socket.release(), arguments);
  connection_->stub = proto::Builder::NewStub(connection_->channel);
}

// Defined where Connection is complete, which unique_ptr needs in order to delete it.
Builder::~Builder() = default;

void Builder::info() {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  proto::InfoResponse response;
  const grpc::Status status = connection_->stub->Info(&context, proto::InfoRequest(), &response);
  if (!status.ok()) throw callError(status);
}

std::vector<std::pair<std::string, std::string>> Builder::buildMetadata(const BuildConfig& config) {
  std::vector<std::pair<std::string, std::string>> metadata;
  metadata.emplace_back("build-id", config.buildID);
  metadata.emplace_back("context", config.contextDir.empty()
                                       ? std::filesystem::current_path().string()
                                       : std::filesystem::absolute(config.contextDir).string());
  // Values of ordinary gRPC metadata keys must be printable ASCII, and a Dockerfile has line
  // breaks, so file contents travel as base64.
  metadata.emplace_back("dockerfile", base64(config.dockerfile));
  metadata.emplace_back("progress", config.terminal ? "tty" : "plain");
  metadata.emplace_back("target", config.target);
  if (config.dockerignore) metadata.emplace_back("dockerignore", base64(*config.dockerignore));
  for (const auto& tag : config.tags) metadata.emplace_back("tag", tag);
  for (const auto& platform : config.platforms) metadata.emplace_back("platforms", platform.description());
  if (config.noCache) metadata.emplace_back("no-cache", "");
  for (const auto& label : config.labels) metadata.emplace_back("labels", label);
  for (const auto& argument : config.buildArgs) metadata.emplace_back("build-args", argument);
  for (const auto& [id, bytes] : config.secrets) metadata.emplace_back("secrets", id + "=" + base64(bytes));
  if (config.ssh == "default") metadata.emplace_back("ssh", "default");
  for (const auto& output : config.exports) metadata.emplace_back("outputs", output.stringValue());
  for (const auto& entry : config.cacheIn) metadata.emplace_back("cache-in", entry);
  for (const auto& entry : config.cacheOut) metadata.emplace_back("cache-out", entry);
  return metadata;
}

void Builder::build(const BuildConfig& config, std::stop_token stop) {
  auto [requests, sender] = OutboundStream::makeStream();
  struct FinishOnExit {
    PacketSender sender;
    ~FinishOnExit() { sender.finish(); }
  } finishOnExit{sender};

  std::optional<ResizeWatcher> watcher;
  if (config.terminal) watcher.emplace(*config.terminal, sender);

  BuildPipeline pipeline(config);
  const auto metadata = buildMetadata(config);

  grpc::ClientContext context;
  for (const auto& [key, value] : metadata) context.AddMetadata(key, value);
  auto call = connection_->stub->PerformBuild(&context);
  // A blocked Read() does not look at the stop token; TryCancel() makes it return false. The
  // pipeline then sees an ordinary end of the stream, and the check after Finish() turns that into
  // CancellationError.
  const std::stop_callback cancel(stop, [&context] { context.TryCancel(); });

  // Writing needs its own thread: a synchronous gRPC stream allows one Read and one Write side by
  // side, and the pipeline's thread may be blocked in Read. A failed Write means the stream is
  // closed, so no WritesDone follows it.
  std::jthread writer([&call, &requests = requests] {
    while (auto packet = requests.next()) {
      if (!call->Write(*packet)) return;
    }
    call->WritesDone();
  });

  std::exception_ptr failure;
  try {
    pipeline.run(
        sender,
        [&call]() -> std::optional<proto::ServerStream> {
          proto::ServerStream packet;
          if (!call->Read(&packet)) return std::nullopt;
          return packet;
        },
        stop);
  } catch (...) {
    failure = std::current_exception();
    context.TryCancel();
  }
  // The writer may be waiting in next() until the stream is finished, so a join before that could
  // hang.
  sender.finish();
  writer.join();
  if (failure) {
    // The call was cancelled; what the builder still sent is not read.
    proto::ServerStream rest;
    while (call->Read(&rest)) {
    }
    // The status is dropped in favour of the error that led to the cancel, which is what the
    // caller gets.
    call->Finish();
    std::rethrow_exception(failure);
  }
  const grpc::Status status = call->Finish();
  // Tested before the status, because a cancelled call would otherwise surface as a
  // BuilderCallError. A stop request also wins over an OK status.
  if (stop.stop_requested()) throw VantrelExtras::CancellationError();
  if (!status.ok()) {
    if (logger_ && status.error_code() == grpc::StatusCode::UNAVAILABLE)
      logger_->debug("gRPC connection closed: " + status.error_message());
    throw callError(status);
  }
}

}  // namespace ContainerBuild
