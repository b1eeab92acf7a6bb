/*
 * Computes SHA-256 digests with an OpenSSL digest context held by an owning pointer. The
 * constructor starts the digest, update feeds it bytes in order, and finalize takes the result and
 * frees the context; both hash overloads run these steps on a local hasher. A null context thus
 * marks a finished or moved-from hasher, on which update and finalize throw std::logic_error,
 * while OpenSSL failures throw std::runtime_error.
 */
#include "VantrelOCI/SHA256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace VantrelOCI {

namespace {

EVP_MD_CTX* asContext(void* context) {
  return static_cast<EVP_MD_CTX*>(context);
}

[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string("SHA-256: ") + what + " failed");
}

}  // namespace

void SHA256::ContextDeleter::operator()(void* context) const {
  EVP_MD_CTX_free(asContext(context));
}

SHA256::SHA256() : context_(EVP_MD_CTX_new()) {
  if (!context_) fail("EVP_MD_CTX_new");
  if (EVP_DigestInit_ex(asContext(context_.get()), EVP_sha256(), nullptr) != 1) fail("EVP_DigestInit_ex");
}

SHA256::~SHA256() = default;
SHA256::SHA256(SHA256&&) noexcept = default;
SHA256& SHA256::operator=(SHA256&&) noexcept = default;

void SHA256::update(std::span<const std::uint8_t> bytes) {
  if (!context_) throw std::logic_error("SHA-256: update after finalize");
  if (EVP_DigestUpdate(asContext(context_.get()), bytes.data(), bytes.size()) != 1) fail("EVP_DigestUpdate");
}

void SHA256::update(std::string_view bytes) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

SHA256Value SHA256::finalize() {
  if (!context_) throw std::logic_error("SHA-256: finalize called twice");
  SHA256Value value{};
  unsigned int length = 0;
  // OpenSSL reports how many bytes it wrote, so a length other than 32 counts as a failure too.
  if (EVP_DigestFinal_ex(asContext(context_.get()), value.data(), &length) != 1 || length != value.size())
    fail("EVP_DigestFinal_ex");
  context_.reset();
  return value;
}

SHA256Value SHA256::hash(std::span<const std::uint8_t> bytes) {
  SHA256 hasher;
  hasher.update(bytes);
  return hasher.finalize();
}

SHA256Value SHA256::hash(std::string_view bytes) {
  SHA256 hasher;
  hasher.update(bytes);
  return hasher.finalize();
}

}  // namespace VantrelOCI
