#include "Vantrel/SandboxContext/Router.h"

#include "Vantrel/SandboxContext/CallThreads.h"

#include <condition_variable>
#include <exception>
#include <mutex>

namespace Vantrel::SandboxContext {

namespace {

std::string toString(grpc::string_ref text) {
  return std::string(text.data(), text.size());
}

std::string flatten(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string bytes;
  if (!buffer.Dump(&slices).ok()) return bytes;
  bytes.reserve(buffer.Length());
  for (const auto& slice : slices) bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return bytes;
}

// A call in flight: the framework's callbacks on one side, the handler's
// blocking reads and writes on the call's own thread on the other.
class CallReactor final : public grpc::ServerGenericBidiReactor, public RawCall {
 public:
  CallReactor(grpc::GenericCallbackServerContext& context, std::function<void(RawCall&)> handler)
      : context_(context) {
    const bool started = CallThreads::shared().run([this, handler = std::move(handler)] { run(handler); });
    if (!started)
      Finish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "no thread is free to serve the call"));
  }

  // The framework's last word on the call, which always comes after Finish.
  void OnDone() override { delete this; }

  void OnReadDone(bool ok) override { complete(readOk_, ok); }
  void OnWriteDone(bool ok) override { complete(writeOk_, ok); }

  ServerContext& context() override { return context_; }

  Metadata requestMetadata() override {
    Metadata metadata;
    for (const auto& [key, value] : context_.client_metadata())
      metadata.emplace_back(toString(key), toString(value));
    return metadata;
  }

  std::optional<std::string> read() override {
    if (streamEnded_) return std::nullopt;
    StartRead(&incoming_);
    if (!await(readOk_)) {
      streamEnded_ = true;
      return std::nullopt;
    }
    return flatten(incoming_);
  }

  void sendInitialMetadata(const Metadata& metadata) override {
    for (const auto& [key, value] : metadata) context_.AddInitialMetadata(key, value);
  }

  bool write(const std::string& bytes) override {
    grpc::Slice slice(bytes);
    outgoing_ = grpc::ByteBuffer(&slice, 1);
    StartWrite(&outgoing_);
    return await(writeOk_);
  }

  void setTrailingMetadata(const Metadata& metadata) override {
    for (const auto& [key, value] : metadata) context_.AddTrailingMetadata(key, value);
  }

 private:
  void run(const std::function<void(RawCall&)>& handler) {
    grpc::Status status;
    try {
      handler(*this);
    } catch (const RPCError& error) {
      status = grpc::Status(static_cast<grpc::StatusCode>(error.code()), error.message());
    } catch (const std::exception& error) {
      status = grpc::Status(grpc::StatusCode::UNKNOWN, error.what());
    }
    // Nothing of this object may be touched after Finish: OnDone may follow at once.
    Finish(std::move(status));
  }

  void complete(std::optional<bool>& outcome, bool ok) {
    const std::lock_guard lock(mutex_);
    outcome = ok;
    changed_.notify_all();
  }

  bool await(std::optional<bool>& outcome) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return outcome.has_value(); });
    return *std::exchange(outcome, std::nullopt);
  }

  grpc::GenericCallbackServerContext& context_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<bool> readOk_;
  std::optional<bool> writeOk_;
  bool streamEnded_ = false;
  grpc::ByteBuffer incoming_;
  grpc::ByteBuffer outgoing_;
};

}  // namespace

std::vector<MethodDescriptor> Router::methods() const {
  std::vector<MethodDescriptor> methods;
  for (const auto& [path, route] : routes_) methods.push_back(route.method);
  return methods;
}

grpc::ServerGenericBidiReactor* Router::CreateReactor(grpc::GenericCallbackServerContext* context) {
  const auto route = routes_.find(context->method());
  // The framework's own answer to a method nobody serves: unimplemented.
  if (route == routes_.end()) return grpc::CallbackGenericService::CreateReactor(context);
  // The framework owns the reactor from here on and ends it through OnDone.
  return new CallReactor(*context, route->second.handler);
}

}  // namespace Vantrel::SandboxContext
