// Allocators of numbered resources over a fixed range of slots: the indexed
// one always hands out the lowest free slot, the rotating one the slot that
// has been free longest.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "VantrelExtras/IPv4Address.h"

namespace VantrelExtras {

class AllocatorError : public std::exception {
 public:
  enum class Case {
    alreadyAllocated,
    invalidAddress,
    invalidArgument,
    invalidIndex,
    notAllocated,
    allocatorDisabled,
    allocatorFull,
    rangeExceeded,
  };
  // The payload: an address or argument text, an index, or nothing.
  using Payload = std::variant<std::monostate, std::string, std::int64_t>;

  static AllocatorError alreadyAllocated(std::string address) {
    return {Case::alreadyAllocated, std::move(address)};
  }
  static AllocatorError invalidAddress(std::string address) {
    return {Case::invalidAddress, std::move(address)};
  }
  static AllocatorError invalidArgument(std::string text) { return {Case::invalidArgument, std::move(text)}; }
  static AllocatorError invalidIndex(std::int64_t index) { return {Case::invalidIndex, index}; }
  static AllocatorError notAllocated(std::string address) { return {Case::notAllocated, std::move(address)}; }
  static AllocatorError allocatorDisabled() { return {Case::allocatorDisabled, {}}; }
  static AllocatorError allocatorFull() { return {Case::allocatorFull, {}}; }
  static AllocatorError rangeExceeded() { return {Case::rangeExceeded, {}}; }

  Case kind() const { return case_; }
  const Payload& payload() const { return payload_; }
  const std::string& description() const noexcept { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  friend bool operator==(const AllocatorError& a, const AllocatorError& b) {
    return a.case_ == b.case_ && a.payload_ == b.payload_;
  }

 private:
  AllocatorError(Case kind, Payload payload);
  Case case_;
  Payload payload_;
  std::string description_;
};

template <class AddressType>
class AddressAllocator {
 public:
  virtual ~AddressAllocator() = default;
  virtual AddressType allocate() = 0;
  virtual void reserve(const AddressType& address) = 0;
  virtual void release(const AddressType& address) = 0;
  // True when the allocator is now disabled; false while anything is allocated.
  virtual bool disableAllocator() = 0;
};

namespace detail {
inline std::string addressText(const IPv4Address& address) {
  return address.description();
}
inline std::string addressText(std::uint16_t address) {
  return std::to_string(address);
}
inline std::string addressText(std::uint32_t address) {
  return std::to_string(address);
}
inline std::string addressText(char address) {
  return std::string(1, address);
}
}  // namespace detail

template <class AddressType>
class IndexedAddressAllocator : public AddressAllocator<AddressType> {
 public:
  using AddressToIndex = std::function<std::optional<std::int64_t>(const AddressType&)>;
  using IndexToAddress = std::function<std::optional<AddressType>(std::int64_t)>;

  IndexedAddressAllocator(std::int64_t size, AddressToIndex addressToIndex, IndexToAddress indexToAddress)
      : allocations_(std::size_t(size), false),
        addressToIndex_(std::move(addressToIndex)),
        indexToAddress_(std::move(indexToAddress)) {}

  AddressType allocate() override {
    std::lock_guard lock(mutex_);
    if (!enabled_) throw AllocatorError::allocatorDisabled();
    std::size_t index = 0;
    while (index < allocations_.size() && allocations_[index]) ++index;
    if (index == allocations_.size()) throw AllocatorError::allocatorFull();
    auto address = indexToAddress_(std::int64_t(index));
    if (!address) throw AllocatorError::invalidIndex(std::int64_t(index));
    allocations_[index] = true;
    ++allocationCount_;
    return *address;
  }

  void reserve(const AddressType& address) override {
    std::lock_guard lock(mutex_);
    if (!enabled_) throw AllocatorError::allocatorDisabled();
    auto index = slot(address);
    if (allocations_[index]) throw AllocatorError::alreadyAllocated(detail::addressText(address));
    allocations_[index] = true;
    ++allocationCount_;
  }

  void release(const AddressType& address) override {
    std::lock_guard lock(mutex_);
    auto index = slot(address);
    if (!allocations_[index]) throw AllocatorError::notAllocated(detail::addressText(address));
    allocations_[index] = false;
    --allocationCount_;
  }

  bool disableAllocator() override {
    std::lock_guard lock(mutex_);
    if (allocationCount_ != 0) return false;
    enabled_ = false;
    return true;
  }

 private:
  std::size_t slot(const AddressType& address) const {
    auto index = addressToIndex_(address);
    if (!index || *index < 0 || std::size_t(*index) >= allocations_.size())
      throw AllocatorError::invalidAddress(detail::addressText(address));
    return std::size_t(*index);
  }

  std::mutex mutex_;
  std::vector<bool> allocations_;
  bool enabled_ = true;
  std::int64_t allocationCount_ = 0;
  AddressToIndex addressToIndex_;
  IndexToAddress indexToAddress_;
};

// Hands out 32-bit addresses from a queue of free indices: released ones go
// to the back, so a just-released address is not reused at once. The queue is
// the never-used indices nextUnused ... size - 1 (less those reserved ahead
// of time) followed by the released ones, so a large range costs no memory
// until its addresses are handed back.
class RotatingAddressAllocator : public AddressAllocator<std::uint32_t> {
 public:
  using AddressToIndex = std::function<std::optional<std::uint32_t>(std::uint32_t)>;
  using IndexToAddress = std::function<std::optional<std::uint32_t>(std::uint32_t)>;

  RotatingAddressAllocator(std::uint32_t size, AddressToIndex addressToIndex, IndexToAddress indexToAddress);

  std::uint32_t allocate() override;
  void reserve(const std::uint32_t& address) override;
  void release(const std::uint32_t& address) override;
  bool disableAllocator() override;

 private:
  bool isFree(std::uint32_t index) const;

  std::mutex mutex_;
  std::uint64_t size_;
  std::uint64_t nextUnused_ = 0;
  std::set<std::uint32_t> reservedAhead_;  // indices at or after nextUnused_ that are taken
  std::deque<std::uint32_t> released_;
  std::unordered_set<std::uint32_t> releasedSet_;  // the same indices, for quick membership tests
  bool enabled_ = true;
  std::int64_t allocationCount_ = 0;
  AddressToIndex addressToIndex_;
  IndexToAddress indexToAddress_;
};

// Factories over ranges of plain numbers and block-device letters.
namespace UInt16 {
std::shared_ptr<AddressAllocator<std::uint16_t>> allocator(std::uint16_t lower, std::int64_t size);
}
namespace UInt32 {
std::shared_ptr<AddressAllocator<std::uint32_t>> allocator(std::uint32_t lower, std::int64_t size);
std::shared_ptr<AddressAllocator<std::uint32_t>> rotatingAllocator(std::uint32_t lower, std::uint32_t size);
}  // namespace UInt32
namespace Character {
// 26 slots, the letters "a" to "z"; the guest names block devices "/dev/vd<letter>".
std::shared_ptr<AddressAllocator<char>> blockDeviceTagAllocator();
}  // namespace Character

}  // namespace VantrelExtras
