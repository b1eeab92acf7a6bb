// A Unix-domain stream socket at a filesystem path.
#pragma once

#include <sys/un.h>

#include <cstdint>
#include <optional>
#include <string>

#include "VantrelOS/Socket/SocketType.h"

namespace VantrelOS {

class UnixType : public SocketType {
 public:
  // Thrown for a path that does not fit sun_path; it carries the path itself and a ready-made
  // message, so what() has nothing to allocate.
  class Error : public std::exception {
   public:
    static Error nameTooLong(std::string path) { return Error(std::move(path)); }
    const std::string& path() const { return path_; }
    const std::string& description() const { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }
    // Comparing the paths is enough, since the text is derived from the path.
    friend bool operator==(const Error& a, const Error& b) { return a.path_ == b.path_; }

   private:
    // The parameter is moved from first, so the message is built from the member path_. That works
    // because path_ is declared, and so initialized, before text_; keep the two in this order.
    explicit Error(std::string path)
        : path_(std::move(path)), text_(path_ + " is too long for a Unix Domain Socket path") {}
    std::string path_;
    std::string text_;
  };

  // The longest path that fits with its NUL byte (107 bytes on Linux).
  static constexpr std::size_t maximumPathLength = sizeof(sockaddr_un::sun_path) - 1;

  // Throws Error::nameTooLong when the path does not fit.
  explicit UnixType(std::string path, std::optional<std::uint16_t> perms = std::nullopt,
                    bool unlinkExisting = false);

  const std::string& path() const { return path_; }
  // Empty means that beforeListen leaves the mode of the socket file as bind made it.
  const std::optional<std::uint16_t>& perms() const { return perms_; }
  bool unlinkExisting() const { return unlinkExisting_; }

  std::int32_t domain() const override { return AF_UNIX; }
  std::int32_t type() const override { return SOCK_STREAM; }
  void beforeBind(int fd) const override;
  void beforeListen(int fd) const override;
  std::pair<int, std::shared_ptr<const SocketType>> accept(int fd) const override;
  void withSockAddr(const std::function<void(const sockaddr*, socklen_t)>& body) const override;
  std::string description() const override { return path_; }

 private:
  // For the address of an accepted peer. perms_ stays empty and unlinkExisting_ false, so the bind
  // and listen hooks do nothing on such a value.
  explicit UnixType(const sockaddr_un& received);

  std::string path_;
  std::optional<std::uint16_t> perms_;
  // Zeroed here, so the bytes after the copied path are NUL and terminate it.
  sockaddr_un address_{};
  bool unlinkExisting_ = false;
};

}  // namespace VantrelOS
