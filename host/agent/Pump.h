// Byte pumps between descriptors, one thread per direction.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "VantrelOS/UniqueDescriptor.h"

namespace agent {

// Copies from one descriptor to another until the source ends, either side
// fails or it is stopped; then it shuts the destination down for writing
// (when it is a socket), so the reader there sees the end. Neither
// descriptor is owned: both must outlive the pump.
class Pump {
 public:
  Pump(int from, int to);
  ~Pump();  // stops and waits for the thread
  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;

  bool finished() const { return finished_; }
  void stop();

 private:
  VantrelOS::UniqueDescriptor wake_;
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

// Both directions between two stream sockets, which it owns, until both
// have ended or it is stopped.
class Splice {
 public:
  Splice(VantrelOS::UniqueDescriptor a, VantrelOS::UniqueDescriptor b);
  Splice(const Splice&) = delete;
  Splice& operator=(const Splice&) = delete;

  bool finished() const { return forward_->finished() && backward_->finished(); }

 private:
  VantrelOS::UniqueDescriptor a_;
  VantrelOS::UniqueDescriptor b_;
  // Declared after the sockets: the pumps end before the sockets close.
  std::unique_ptr<Pump> forward_;
  std::unique_ptr<Pump> backward_;
};

}  // namespace agent
