#include "ContainerXPC/XPCServer.h"

#include <cxxabi.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <initializer_list>
#include <limits>
#include <list>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <utility>

#include "ContainerXPC/Channel.h"
#include "ContainerXPC/DefaultLog.h"

namespace ContainerXPC {

using namespace xpc;

namespace {

// "message key=value key=value": the message with its metadata.
void logError(spdlog::logger& log, std::string_view message,
              std::initializer_list<std::pair<std::string_view, std::string>> metadata = {}) {
  std::string line(message);
  for (const auto& [key, value] : metadata) {
    line += ' ';
    line += key;
    line += '=';
    line += value;
  }
  log.error("{}", line);
}

std::string typeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled ? demangled.get() : type.name();
}

// Threads that each run one job, at most `limit` at once: start() waits for
// a free place. Finished threads are joined as new ones start.
class TaskGroup {
 public:
  explicit TaskGroup(std::size_t limit = std::numeric_limits<std::size_t>::max()) : limit_(limit) {}
  ~TaskGroup() { waitAll(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Throws std::system_error, with the job not run, when no thread can be made.
  void start(std::function<void()> job) {
    {
      std::unique_lock lock(mutex_);
      finished_.wait(lock, [&] { return running_ < limit_; });
      ++running_;
    }
    std::erase_if(tasks_, [](const Task& task) { return task.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      tasks_.push_back({done, std::jthread([this, job = std::move(job), done] {
                          job();
                          {
                            std::lock_guard lock(mutex_);
                            --running_;
                          }
                          finished_.notify_all();
                          done->store(true);
                        })});
    } catch (...) {
      std::lock_guard lock(mutex_);
      --running_;
      throw;
    }
  }

  void waitAll() { tasks_.clear(); }

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable finished_;
  std::size_t running_ = 0;
  std::list<Task> tasks_;  // only the starting thread touches the list
};

// The threads that run one connection's requests: an idle one takes the next
// request, a new one is made while fewer than `limit` exist, and beyond that
// requests wait in order. Threads stay until the connection ends, so a
// request costs a hand-over to a waiting thread, not a new thread.
class RequestWorkers {
 public:
  explicit RequestWorkers(std::size_t limit) : limit_(limit) {}
  ~RequestWorkers() { finish(); }
  RequestWorkers(const RequestWorkers&) = delete;
  RequestWorkers& operator=(const RequestWorkers&) = delete;

  // Queues the job; false once finishing. Throws std::system_error, with the
  // job not queued, when it needs a new thread that cannot be made.
  bool submit(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    if (finishing_) return false;
    jobs_.push_back(std::move(job));
    if (jobs_.size() <= idle_) {
      lock.unlock();
      wake_.notify_one();
      return true;
    }
    if (threads_.size() >= limit_) return true;  // waits for a thread to finish its request
    try {
      threads_.emplace_back([this] { work(); });
    } catch (...) {
      jobs_.pop_back();
      throw;
    }
    return true;
  }

  // Runs what is queued to the end, then joins every thread.
  void finish() {
    std::list<std::jthread> threads;
    {
      std::lock_guard lock(mutex_);
      finishing_ = true;
      threads.swap(threads_);
    }
    wake_.notify_all();
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [&] { return !jobs_.empty() || finishing_; });
      --idle_;
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;  // threads waiting for a job
  bool finishing_ = false;
  std::list<std::jthread> threads_;
};

}  // namespace

void XPCServerSession::onDisconnect(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  disconnectHandlers_.push_back(std::move(handler));
}

void XPCServerSession::runDisconnectHandlers() {
  std::vector<std::function<void()>> handlers;
  {
    std::lock_guard lock(mutex_);
    handlers = disconnectHandlers_;
  }
  for (const auto& handler : handlers) {
    try {
      handler();
    } catch (...) {
    }
  }
}

XPCServer::XPCServer(std::string identifier, std::map<std::string, RouteHandler> routes,
                     std::shared_ptr<spdlog::logger> log)
    : XPCServer(xpc_connection_create_mach_service(identifier, nullptr, XPC_CONNECTION_MACH_SERVICE_LISTENER),
                std::move(routes), std::move(log)) {}

XPCServer::XPCServer(xpc_connection_t connection, std::map<std::string, RouteHandler> routes,
                     std::shared_ptr<spdlog::logger> log)
    : routes_(std::move(routes)),
      connection_(std::move(connection)),
      lock_(std::make_shared<std::mutex>()),
      log_(log ? std::move(log) : defaultLog()) {}

XPCServer::RouteHandler XPCServer::route(std::function<XPCMessage(const XPCMessage& request)> handler) {
  return [handler = std::move(handler)](const XPCMessage& request, const std::shared_ptr<XPCServerSession>&) {
    return handler(request);
  };
}

void XPCServer::listen() {
  serverEuid_ = ::geteuid();
  auto connections = std::make_shared<Channel<xpc_object_t>>();
  {
    std::lock_guard lock(*lock_);
    xpc_connection_set_event_handler(connection_, [connections](xpc_object_t event) {
      if (xpc_get_type(event) == XPC_TYPE_CONNECTION)
        connections->push(event);
      else if (event == XPC_ERROR_CONNECTION_INVALID() || event == XPC_ERROR_CONNECTION_INTERRUPTED())
        connections->finish();
    });
  }
  {
    std::lock_guard lock(*lock_);
    xpc_connection_activate(connection_);
  }

  std::mutex activeMutex;
  std::list<xpc_connection_t> active;
  {
    TaskGroup clients;
    while (auto connection = connections->next()) {
      xpc_connection_t client = *connection;
      std::list<xpc_connection_t>::iterator position;
      {
        std::lock_guard lock(activeMutex);
        position = active.insert(active.end(), client);
      }
      try {
        clients.start([this, client, position, &activeMutex, &active] {
          handleConnection(client);
          xpc_connection_cancel(client);
          std::lock_guard lock(activeMutex);
          active.erase(position);
        });
      } catch (const std::system_error& error) {
        // The client is turned away; the server goes on serving the others.
        logError(*log_, "cannot serve a client connection", {{"error", error.what()}});
        xpc_connection_cancel(client);
        std::lock_guard lock(activeMutex);
        active.erase(position);
      }
    }
    // Winding down: ending each client's stream ends its handling.
    {
      std::lock_guard lock(activeMutex);
      for (const auto& client : active) xpc_connection_cancel(client);
    }
    clients.waitAll();
  }
  std::lock_guard lock(*lock_);
  xpc_connection_cancel(connection_);
}

void XPCServer::cancel() {
  std::lock_guard lock(*lock_);
  xpc_connection_cancel(connection_);
}

void XPCServer::handleConnection(const xpc_connection_t& connection) {
  auto session = std::make_shared<XPCServerSession>();
  struct State {
    explicit State(std::size_t limit) : workers(limit) {}
    RequestWorkers workers;
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;    // the connection reported its end
    bool handled = false;  // a request of this connection was handled to the end
  };
  auto state = std::make_shared<State>(maxConcurrentRequestsPerConnection);
  auto markHandled = [state] {
    std::lock_guard lock(state->mutex);
    state->handled = true;
  };

  // Requests go to the workers straight from the event handler, in the
  // order they arrive.
  xpc_connection_set_event_handler(
      connection, [this, connection, state, session, markHandled, log = log_](xpc_object_t event) {
        if (xpc_get_type(event) == XPC_TYPE_DICTIONARY) {
          try {
            // Marked as the answer leaves too, since the client may close its
            // connection as soon as it has the reply.
            state->workers.submit([this, connection, request = event, session, markHandled] {
              handleMessage(connection, request, session, markHandled);
              markHandled();
            });
          } catch (const std::system_error& error) {
            logError(*log, "cannot start work for a request", {{"error", error.what()}});
            sendError(connection, XPCMessage(event),
                      VantrelError(VantrelError::Code::internalError,
                                   std::string("cannot start work for the request: ") + error.what()),
                      markHandled);
          }
          return;
        }
        if (xpc_get_type(event) != XPC_TYPE_ERROR) return;
        const bool invalid = event == XPC_ERROR_CONNECTION_INVALID();
        bool handled;
        {
          std::lock_guard lock(state->mutex);
          if (invalid || event == XPC_ERROR_CONNECTION_INTERRUPTED()) {
            state->ended = true;
            session->stop_.request_stop();
          }
          handled = state->handled;
        }
        state->changed.notify_all();
        // A client that got its answers and closed its connection is the normal case.
        if (invalid && handled) return;
        const char* description = xpc_dictionary_get_string(event, XPC_ERROR_KEY_DESCRIPTION);
        logError(*log, "xpc client handler connection error",
                 {{"error", description ? description : "no description"}});
      });
  xpc_connection_activate(connection);

  {
    std::unique_lock lock(state->mutex);
    state->changed.wait(lock, [&] { return state->ended; });
  }
  // Requests in flight (and those waiting their turn) end first.
  state->workers.finish();
  session->runDisconnectHandlers();
  xpc_connection_cancel(connection);
  // The handler holds the connection; dropping it ends that cycle.
  xpc_connection_set_event_handler(connection, nullptr);
}

void XPCServer::handleMessage(const xpc_connection_t& connection, const xpc_object_t& object,
                              const std::shared_ptr<XPCServerSession>& session,
                              const std::function<void()>& answered) {
  XPCMessage request(object);

  audit_token_t token;
  xpc_dictionary_get_audit_token(object, &token);
  const uid_t clientEuid = audit_token_to_euid(token);
  const uid_t serverEuid = serverEuid_;
  if (clientEuid != serverEuid) {
    logError(*log_, "unauthorized request - uid mismatch",
             {{"server_euid", std::to_string(serverEuid)}, {"client_euid", std::to_string(clientEuid)}});
    sendError(connection, request, VantrelError(VantrelError::Code::invalidState, "unauthorized request"),
              answered);
    return;
  }

  const auto route = request.string(XPCMessage::routeKey);
  if (!route) {
    logError(*log_, "invalid request - empty route");
    sendError(connection, request, VantrelError(VantrelError::Code::invalidArgument, "invalid request"),
              answered);
    return;
  }

  // A route nobody handles is answered, so that its client does not wait for ever.
  const auto handler = routes_.find(*route);
  if (handler == routes_.end()) {
    logError(*log_, "invalid request - unsupported route", {{"route", *route}});
    sendError(connection, request,
              VantrelError(VantrelError::Code::unsupported, "unsupported route: " + *route), answered);
    return;
  }

  try {
    XPCMessage reply = handler->second(request, session);
    answered();
    xpc_connection_send_message(connection, reply.underlying());
  } catch (const VantrelError& error) {
    logError(*log_, "route handler threw an error", {{"route", *route}, {"error", error.description()}});
    sendError(connection, request, error, answered);
  } catch (const std::exception& error) {
    logError(*log_, "route handler threw an error", {{"route", *route}, {"error", error.what()}});
    const std::string description = error.what();
    const bool volumeError = typeName(typeid(error)).find("VolumeError") != std::string::npos ||
                             description.find("Volume") != std::string::npos;
    sendError(connection, request,
              VantrelError(volumeError ? VantrelError::Code::invalidArgument : VantrelError::Code::unknown,
                           description),
              answered);
  } catch (...) {
    logError(*log_, "route handler threw an error", {{"route", *route}, {"error", "unknown error"}});
    sendError(connection, request, VantrelError(VantrelError::Code::unknown, "unknown error"), answered);
  }
}

void XPCServer::sendError(const xpc_connection_t& connection, const XPCMessage& request,
                          const VantrelError& error, const std::function<void()>& answered) {
  try {
    XPCMessage reply = request.reply();
    reply.set(error);
    answered();
    xpc_connection_send_message(connection, reply.underlying());
  } catch (const VantrelError& failure) {
    logError(*log_, "cannot send an error reply", {{"error", failure.description()}});
  }
}

}  // namespace ContainerXPC
