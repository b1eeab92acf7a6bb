/*
 * Turns the framework's callback style into plain blocking calls. Each call is begun inside the
 * VM's serial queue, and for those with a completion handler the caller then waits on a future
 * that the handler fulfils. Connecting and listening both go through the VM's first socket device.
 * The wait for the agent is built from connect and takeDescriptor, repeated until one round
 * succeeds.
 */
#include "Vantrel/VZVirtualMachineOperations.h"

#include <fcntl.h>

#include <cerrno>
#include <condition_variable>
#include <future>
#include <mutex>
#include <system_error>

#include "Vantrel/Revovid.h"
#include "VantrelError/VantrelError.h"
#include "VantrelExtras/CancellationError.h"

namespace Vantrel::VZVirtualMachineOperations {

namespace {

using Operation = void (sandbox::VZVirtualMachine::*)(sandbox::VZVirtualMachine::CompletionHandler);

void runToCompletion(sandbox::VZVirtualMachine& vm, const VantrelOS::SerialQueue& queue,
                     Operation operation) {
  // The handler keeps its own share of the promise, so the promise lives until the handler is done
  // with it, even if the waiting thread has already returned.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  queue.sync([&] {
    (vm.*operation)([done](std::exception_ptr error) {
      if (error)
        done->set_exception(error);
      else
        done->set_value();
    });
  });
  // The wait is outside the sync block so that the queue is free meanwhile. Waiting inside would
  // hang for good if the completion is delivered on that same queue.
  finished.get();
}

std::shared_ptr<sandbox::VZVirtioSocketDevice> firstSocketDevice(sandbox::VZVirtualMachine& vm,
                                                                 const char* message) {
  const auto& devices = vm.socketDevices();
  // An empty device list and a first device of another type both give null, and so the same error
  // with the caller's message. Later devices are not tried.
  auto device =
      devices.empty() ? nullptr : std::dynamic_pointer_cast<sandbox::VZVirtioSocketDevice>(devices.front());
  if (!device) throw VantrelError(VantrelError::Code::invalidArgument, message);
  return device;
}

}  // namespace

void start(sandbox::VZVirtualMachine& vm, const VantrelOS::SerialQueue& queue) {
  runToCompletion(vm, queue, &sandbox::VZVirtualMachine::start);
}

void stop(sandbox::VZVirtualMachine& vm, const VantrelOS::SerialQueue& queue) {
  runToCompletion(vm, queue, &sandbox::VZVirtualMachine::stop);
}

void pause(sandbox::VZVirtualMachine& vm, const VantrelOS::SerialQueue& queue) {
  runToCompletion(vm, queue, &sandbox::VZVirtualMachine::pause);
}

void resume(sandbox::VZVirtualMachine& vm, const VantrelOS::SerialQueue& queue) {
  runToCompletion(vm, queue, &sandbox::VZVirtualMachine::resume);
}

std::shared_ptr<sandbox::VZVirtioSocketConnection> connect(sandbox::VZVirtualMachine& vm,
                                                           const VantrelOS::SerialQueue& queue,
                                                           std::uint32_t port) {
  auto done = std::make_shared<std::promise<std::shared_ptr<sandbox::VZVirtioSocketConnection>>>();
  auto connected = done->get_future();
  queue.sync([&] {
    auto device = firstSocketDevice(vm, "no vsock device");
    device->connectToPort(port, [done](auto connection, std::exception_ptr error) {
      if (error)
        done->set_exception(error);
      else
        done->set_value(std::move(connection));
    });
  });
  return connected.get();
}

void listen(sandbox::VZVirtualMachine& vm, const VantrelOS::SerialQueue& queue, std::uint32_t port,
            std::shared_ptr<sandbox::VZVirtioSocketListener> listener) {
  queue.sync([&] { firstSocketDevice(vm, "no vsock device")->setSocketListener(std::move(listener), port); });
}

void removeListener(sandbox::VZVirtualMachine& vm, const VantrelOS::SerialQueue& queue, std::uint32_t port) {
  queue.sync([&] { firstSocketDevice(vm, "no vsock device to remove")->removeSocketListenerForPort(port); });
}

// The duplicate is made before the connection is closed, since closing gives up the original
// descriptor. If duplication fails the connection is left open and the error is thrown. The new
// descriptor is close-on-exec, so programs the host starts do not inherit it.
VantrelOS::FileHandle takeDescriptor(sandbox::VZVirtioSocketConnection& connection) {
  const int duplicate = ::fcntl(connection.fileDescriptor(), F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) throw std::system_error(errno, std::generic_category());
  connection.close();
  return VantrelOS::FileHandle(duplicate, false);
}

VantrelOS::FileHandle waitForAgent(sandbox::VZVirtualMachine& vm, const VantrelOS::SerialQueue& queue,
                                   std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any never;
  for (int attempts = 0;; ++attempts) {
    // Any standard exception counts as a failed attempt, including a missing socket device or a
    // failed duplication, so a lasting fault shows up only as the timeout.
    try {
      auto connection = connect(vm, queue, Revovid::port);
      return takeDescriptor(*connection);
    } catch (const std::exception&) {
      // Not up yet: try again after a pause.
    }
    std::unique_lock lock(mutex);
    // Nothing notifies this condition and its predicate is false throughout, so it serves as a 20
    // millisecond sleep that a stop request cuts short.
    never.wait_for(lock, stop, std::chrono::milliseconds(20), [] { return false; });
    // Looked at only after a failed attempt: a connection that succeeds is returned even if a stop
    // was requested meanwhile. It precedes the attempt limit, so cancellation wins over the
    // timeout in the last round.
    if (stop.stop_requested()) throw VantrelExtras::CancellationError();
    // Counting starts at 0, so this is reached after the 201st failure and its pause, about 4
    // seconds of pauses in all (201 times 20 milliseconds).
    if (attempts == 200)
      throw VantrelError(VantrelError::Code::timeout, "failed to get a connection to agent socket");
  }
}

}  // namespace Vantrel::VZVirtualMachineOperations
