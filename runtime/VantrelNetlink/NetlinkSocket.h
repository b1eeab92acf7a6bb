// The transport under a netlink session, and the routing-netlink datagram
// socket of this platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "VantrelOS/UniqueDescriptor.h"

namespace VantrelNetlink {

class NetlinkSocket {
 public:
  virtual ~NetlinkSocket() = default;
  // The port id written into every request header.
  virtual std::uint32_t pid() const = 0;
  // One datagram out; the count sent. Throws NetlinkSocketError.
  virtual std::ptrdiff_t send(const void* buf, std::size_t len, std::int32_t flags) = 0;
  // One datagram in; the count received. Throws NetlinkSocketError.
  virtual std::ptrdiff_t recv(void* buf, std::size_t len, std::int32_t flags) = 0;
};

class NetlinkSocketError : public std::exception {
 public:
  enum class Case { socketFailure, bindFailure, sendFailure, recvFailure, notImplemented };

  static NetlinkSocketError socketFailure(std::int32_t rc) { return {Case::socketFailure, rc}; }
  static NetlinkSocketError bindFailure(std::int32_t rc) { return {Case::bindFailure, rc}; }
  static NetlinkSocketError sendFailure(std::int32_t rc) { return {Case::sendFailure, rc}; }
  static NetlinkSocketError recvFailure(std::int32_t rc) { return {Case::recvFailure, rc}; }
  static NetlinkSocketError notImplemented() { return {Case::notImplemented, std::nullopt}; }

  Case kind() const { return case_; }
  std::optional<std::int32_t> rc() const { return rc_; }
  const std::string& description() const noexcept { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  friend bool operator==(const NetlinkSocketError& a, const NetlinkSocketError& b) {
    return a.case_ == b.case_ && a.rc_ == b.rc_;
  }

 private:
  NetlinkSocketError(Case kind, std::optional<std::int32_t> rc);
  Case case_;
  std::optional<std::int32_t> rc_;
  std::string description_;
};

// A NETLINK_ROUTE datagram socket bound to a kernel-chosen port id. Failure
// codes are the negated errno values. A datagram larger than the caller's
// buffer is a recvFailure with -EMSGSIZE rather than a silently cut reply.
class DefaultNetlinkSocket : public NetlinkSocket {
 public:
  DefaultNetlinkSocket();
  ~DefaultNetlinkSocket() override;
  DefaultNetlinkSocket(const DefaultNetlinkSocket&) = delete;
  DefaultNetlinkSocket& operator=(const DefaultNetlinkSocket&) = delete;

  std::uint32_t pid() const override { return pid_; }
  std::ptrdiff_t send(const void* buf, std::size_t len, std::int32_t flags) override;
  std::ptrdiff_t recv(void* buf, std::size_t len, std::int32_t flags) override;

 private:
  VantrelOS::UniqueDescriptor fd_;
  std::uint32_t pid_ = 0;
};

}  // namespace VantrelNetlink
