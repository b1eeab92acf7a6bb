// SHA-256 over bytes through OpenSSL's EVP interface, fed in one call or in
// pieces (streamed blobs).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace VantrelOCI {

using SHA256Value = std::array<std::uint8_t, 32>;

class SHA256 {
 public:
  SHA256();
  ~SHA256();
  SHA256(const SHA256&) = delete;
  SHA256& operator=(const SHA256&) = delete;
  SHA256(SHA256&&) noexcept;
  SHA256& operator=(SHA256&&) noexcept;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  // Ends the computation; the hasher cannot be fed afterwards.
  SHA256Value finalize();

  static SHA256Value hash(std::span<const std::uint8_t> bytes);
  static SHA256Value hash(std::string_view bytes);

 private:
  struct ContextDeleter {
    void operator()(void* context) const;
  };
  std::unique_ptr<void, ContextDeleter> context_;
};

}  // namespace VantrelOCI
