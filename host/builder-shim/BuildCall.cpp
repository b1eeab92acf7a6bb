/*
 * Carries one build's two-way gRPC stream between the thread that runs the build and gRPC's
 * callback threads. The build thread queues packets in outgoing_ and sleeps until an answer with
 * its transfer id arrives; OnReadDone sorts incoming packets into the queues of answers_ and
 * OnWriteDone sends the next queued packet. mutex_ guards this shared state, and changed_ wakes
 * whichever side waits for it. At most one read and one write are under way at a time, as gRPC
 * requires. The object lives until OnDone, which follows Finish.
 */
#include "builder-shim/BuildCall.h"

#include <csignal>
#include <thread>

namespace buildershim {

namespace {

// Answers waiting for the build thread: past this many bytes the call stops
// reading until the build has taken some, so a fast client cannot fill the
// memory (a context archive comes in pieces of 4 MiB).
constexpr std::size_t maximumQueuedBytes = 32u << 20;
// Output waiting to be written: past this the build's output waits.
constexpr std::size_t maximumOutgoing = 256;

// The file transfer a file question was answered with.
proto::BuildTransfer& fileAnswer(proto::ClientStream& answer) {
  // The exception passes through converse, which drops the transfer id before the build sees it.
  if (!answer.has_build_transfer())
    throw ExchangeEnded("the client answered a file question with another kind");
  return *answer.mutable_build_transfer();
}

}  // namespace

// The build id is set before the read and the thread start and does not change afterwards, so
// send() can read it without the lock. The metadata is copied into strings that the detached
// thread owns.
BuildCall::BuildCall(grpc::CallbackServerContext* context, BuildWork work) {
  Metadata metadata;
  for (const auto& [key, value] : context->client_metadata()) {
    metadata.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
    if (key == "build-id") buildID_.assign(value.data(), value.size());
  }
  StartRead(&incoming_);
  std::thread([this, work = std::move(work), metadata = std::move(metadata)]() mutable {
    run(std::move(work), std::move(metadata));
  }).detach();
}

void BuildCall::run(BuildWork work, Metadata metadata) {
  grpc::Status status;
  try {
    status = work(*this, metadata);
  } catch (const std::exception& error) {
    // An exception that left a detached thread would end the whole process; here the client gets
    // its text as the call's status.
    status = grpc::Status(grpc::StatusCode::INTERNAL, error.what());
  }
  finish(status);
}

void BuildCall::finish(const grpc::Status& status) {
  {
    std::unique_lock lock(mutex_);
    // A sent packet stays in outgoing_ until its write is done, so this waits for the output to go
    // out before the status. After a failed write or a cancellation there is nothing left to wait
    // for.
    changed_.wait(lock, [&] { return (outgoing_.empty() && !writing_) || writeFailed_ || cancelled_; });
  }
  // The last use of this object on the build thread: gRPC may delete it as
  // soon as the call is over.
  Finish(status);
}

std::string BuildCall::nextTransferID() {
  std::lock_guard lock(mutex_);
  return "shim-" + std::to_string(++nextID_);
}

void BuildCall::send(proto::ServerStream packet) {
  packet.set_build_id(buildID_);
  std::unique_lock lock(mutex_);
  // The packet being written counts too, so at most 256 are held. A failed write or a cancellation
  // also ends the wait, or the build thread could sleep here for good.
  changed_.wait(lock, [&] { return outgoing_.size() < maximumOutgoing || writeFailed_ || cancelled_; });
  if (writeFailed_ || cancelled_) throw ExchangeEnded("the client ended the build call");
  outgoing_.push_back(std::move(packet));
  // A write is under way, and its OnWriteDone will find the new packet at the back of the queue.
  if (writing_) return;
  writing_ = true;
  const proto::ServerStream* first = &outgoing_.front();
  lock.unlock();
  // Outside the lock: gRPC may run the reaction at once. Elements of a deque
  // stay where they are while others are added behind them.
  StartWrite(first);
}

void BuildCall::OnWriteDone(bool ok) {
  const proto::ServerStream* next = nullptr;
  {
    std::lock_guard lock(mutex_);
    // The packet can go only now, because gRPC may read it until the write is done.
    outgoing_.pop_front();
    if (!ok) {
      writeFailed_ = true;
      writing_ = false;
      outgoing_.clear();
    } else if (!outgoing_.empty()) {
      // writing_ stays true across the handover, which keeps send() from starting a second write
      // in between.
      next = &outgoing_.front();
    } else {
      writing_ = false;
    }
  }
  changed_.notify_all();
  if (next) StartWrite(next);
}

void BuildCall::expect(const std::string& id) {
  std::lock_guard lock(mutex_);
  // Creates an empty queue, which marks the id as awaited. This must happen before the question is
  // sent: an answer that arrives for an unknown id is dropped.
  answers_[id];
}

void BuildCall::forget(const std::string& id) {
  std::lock_guard lock(mutex_);
  const auto found = answers_.find(id);
  if (found == answers_.end()) return;
  // queuedBytes_ is the sum of the sizes of the waiting packets, so those thrown away unread must
  // come off it.
  for (const auto& packet : found->second) queuedBytes_ -= packet.ByteSizeLong();
  answers_.erase(found);
}

proto::ClientStream BuildCall::awaitAnswer(const std::string& id) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return readEnded_ || cancelled_ || !answers_[id].empty(); });
  auto& queue = answers_[id];
  // The queue is tested rather than the flags, so answers that arrived before the client stopped
  // sending are still handed out.
  if (queue.empty()) throw ExchangeEnded("the client ended the build call before it answered");
  auto packet = std::move(queue.front());
  queue.pop_front();
  queuedBytes_ -= packet.ByteSizeLong();
  // Clearing the flag under the lock ensures that one thread alone restarts the read. With packets
  // of exactly 4 MiB, the eighth reaches 32 MiB and pauses reading; taking one leaves 28 MiB and
  // resumes it.
  if (readPaused_ && queuedBytes_ < maximumQueuedBytes) {
    readPaused_ = false;
    lock.unlock();
    StartRead(&incoming_);
  }
  return packet;
}

void BuildCall::OnReadDone(bool ok) {
  std::function<void(int)> handler;
  int signal = 0;
  bool readMore = false;
  {
    std::lock_guard lock(mutex_);
    if (!ok) {
      readEnded_ = true;
    } else {
      std::string id;
      if (incoming_.has_signal()) {
        handler = signalHandler_;
        signal = incoming_.signal().signal();
      } else if (incoming_.has_build_transfer()) {
        id = incoming_.build_transfer().id();
      } else if (incoming_.has_image_transfer()) {
        id = incoming_.image_transfer().id();
      }
      // Terminal commands (acknowledgements, window sizes) and answers to
      // questions nobody asked are dropped.
      const auto waiting = id.empty() ? answers_.end() : answers_.find(id);
      if (waiting != answers_.end()) {
        // Measured before the move, which may leave incoming_ without its content.
        queuedBytes_ += incoming_.ByteSizeLong();
        waiting->second.push_back(std::move(incoming_));
      }
      incoming_.Clear();
      readPaused_ = queuedBytes_ >= maximumQueuedBytes;
      readMore = !readPaused_;
    }
  }
  changed_.notify_all();
  // From here on gRPC may overwrite incoming_, so the signal number and the handler were copied to
  // locals. The handler runs without the lock, so it may itself use this call.
  if (readMore) StartRead(&incoming_);
  if (handler) handler(signal);
}

void BuildCall::OnCancel() {
  {
    std::lock_guard lock(mutex_);
    // Waiting senders and readers wake on this flag and throw ExchangeEnded, unless an answer is
    // already queued.
    cancelled_ = true;
  }
  changed_.notify_all();
  std::function<void(int)> handler;
  {
    std::lock_guard lock(mutex_);
    handler = signalHandler_;
  }
  // A client that went away stops the build as an interrupt would.
  if (handler) handler(SIGINT);
}

void BuildCall::OnDone() {
  // The object must therefore have been created with new. This is the last callback gRPC makes on
  // it.
  delete this;
}

// Runs on the build thread, and `answer` is called without the lock. The id is forgotten on both
// ways out, so late packets for it are dropped instead of piling up.
void BuildCall::converse(const std::string& id, proto::ServerStream question,
                         const std::function<bool(proto::ClientStream&)>& answer) {
  expect(id);
  try {
    send(std::move(question));
    for (;;) {
      auto next = awaitAnswer(id);
      if (!answer(next)) break;
    }
  } catch (...) {
    forget(id);
    throw;
  }
  forget(id);
}

proto::BuildTransfer BuildCall::ask(proto::BuildTransfer question) {
  // Copied first, because the question is moved into the packet before converse needs its id.
  const std::string id = question.id();
  proto::ServerStream packet;
  *packet.mutable_build_transfer() = std::move(question);
  proto::BuildTransfer reply;
  converse(id, std::move(packet), [&](proto::ClientStream& answer) {
    reply = std::move(fileAnswer(answer));
    // False after the first packet ends the exchange, which makes this a question with one answer.
    return false;
  });
  return reply;
}

proto::ImageTransfer BuildCall::ask(proto::ImageTransfer question) {
  const std::string id = question.id();
  proto::ServerStream packet;
  *packet.mutable_image_transfer() = std::move(question);
  proto::ImageTransfer reply;
  converse(id, std::move(packet), [&](proto::ClientStream& answer) {
    if (!answer.has_image_transfer())
      throw ExchangeEnded("the client answered an image question with another kind");
    reply = std::move(*answer.mutable_image_transfer());
    return false;
  });
  return reply;
}

void BuildCall::askForSeveral(proto::BuildTransfer question,
                              const std::function<bool(proto::BuildTransfer&)>& answer) {
  const std::string id = question.id();
  proto::ServerStream packet;
  *packet.mutable_build_transfer() = std::move(question);
  converse(id, std::move(packet), [&](proto::ClientStream& next) { return answer(fileAnswer(next)); });
}

// The bytes are copied into the packet, so the caller may reuse its buffer on return. The call can
// block while the outgoing queue is full.
void BuildCall::sendOutput(proto::Stdio type, const char* data, std::size_t size) {
  proto::ServerStream packet;
  packet.mutable_io()->set_type(type);
  packet.mutable_io()->set_data(data, size);
  send(std::move(packet));
}

// Queued behind earlier output, so the client receives it in order. It does not end the call; the
// status returned by the build's work does.
void BuildCall::sendError(proto::BuildErrorType type, const std::string& message) {
  proto::ServerStream packet;
  packet.mutable_build_error()->set_type(type);
  packet.mutable_build_error()->set_message(message);
  send(std::move(packet));
}

// Replaces the previous handler; signals that arrive before one is set are dropped. A gRPC thread
// may have copied the old handler just before and still run it after this returns.
void BuildCall::onSignal(std::function<void(int)> handler) {
  std::lock_guard lock(mutex_);
  signalHandler_ = std::move(handler);
}

}  // namespace buildershim
