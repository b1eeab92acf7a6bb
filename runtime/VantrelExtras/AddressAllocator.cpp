/*
 * Implements the rotating allocator, the texts of allocator errors and the factories that tie an
 * allocator to a range. Allocators work on indices from 0; each factory checks its range where
 * needed and supplies two functions that convert between address and index. In the rotating
 * allocator, an index is free if it waits in the released queue, or if it is at or past
 * nextUnused_ and not reserved ahead. Its public methods hold one mutex for their whole run, so
 * the queue, its set and the count change together.
 */
#include "VantrelExtras/AddressAllocator.h"

#include <algorithm>
#include <limits>
#include <string_view>

namespace VantrelExtras {

namespace {

// The payload must hold the type its case reads, or std::get throws. The text is fetched through a
// lambda so that cases with an index or no payload never ask for a string.
std::string message(AllocatorError::Case kind, const AllocatorError::Payload& payload) {
  auto text = [&] { return std::get<std::string>(payload); };
  switch (kind) {
    case AllocatorError::Case::alreadyAllocated:
      return "cannot choose already-allocated address " + text();
    case AllocatorError::Case::invalidAddress:
      return "cannot create index using address " + text();
    case AllocatorError::Case::invalidArgument:
      return "invalid argument: " + text();
    case AllocatorError::Case::invalidIndex:
      return "cannot create address using index " + std::to_string(std::get<std::int64_t>(payload));
    case AllocatorError::Case::notAllocated:
      return "cannot free unallocated address " + text();
    case AllocatorError::Case::allocatorDisabled:
      return "the allocator is shutting down";
    case AllocatorError::Case::allocatorFull:
      return "no free indices are available for allocation";
    case AllocatorError::Case::rangeExceeded:
      return "cannot create allocator that overflows maximum address value";
  }
  return {};
}

// Index of address in [lower, lower + size), computed without overflow.
std::optional<std::int64_t> indexInRange(std::uint64_t address, std::uint64_t lower, std::uint64_t size) {
  // The first test keeps the subtraction from wrapping below zero. With lower 100 and size 10,
  // address 109 gives 9 and 110 gives nothing.
  if (address < lower || address - lower >= size) return std::nullopt;
  return std::int64_t(address - lower);
}

template <class Number>
std::shared_ptr<AddressAllocator<Number>> numberAllocator(Number lower, std::int64_t size) {
  // Counts the values from lower to the type's maximum, in 64 bits so that the + 1 cannot wrap: a
  // 16-bit lower of 65530 leaves 6. A size of 0 is accepted and gives an allocator that is full
  // from the start.
  const std::uint64_t available = std::uint64_t(std::numeric_limits<Number>::max()) - lower + 1;
  if (size < 0 || std::uint64_t(size) > available) throw AllocatorError::rangeExceeded();
  return std::make_shared<IndexedAddressAllocator<Number>>(
      size,
      [lower, size](const Number& address) { return indexInRange(address, lower, std::uint64_t(size)); },
      [lower](std::int64_t index) { return std::optional<Number>(Number(lower + index)); });
}

}  // namespace

// The text is built from the members, not the parameters, because payload has been moved from by
// then; this relies on description_ being declared last.
AllocatorError::AllocatorError(Case kind, Payload payload)
    : case_(kind), payload_(std::move(payload)), description_(message(case_, payload_)) {}

RotatingAddressAllocator::RotatingAddressAllocator(std::uint32_t size, AddressToIndex addressToIndex,
                                                   IndexToAddress indexToAddress)
    : size_(size), addressToIndex_(std::move(addressToIndex)), indexToAddress_(std::move(indexToAddress)) {}

// Takes no lock itself: the caller must hold mutex_.
bool RotatingAddressAllocator::isFree(std::uint32_t index) const {
  // A released index stays in reservedAhead_ until nextUnused_ passes it, so
  // the released queue is asked first.
  if (releasedSet_.contains(index)) return true;
  return index >= nextUnused_ && index < size_ && !reservedAhead_.contains(index);
}

std::uint32_t RotatingAddressAllocator::allocate() {
  std::lock_guard lock(mutex_);
  if (!enabled_) throw AllocatorError::allocatorDisabled();
  // Indices reserved ahead of time are not in the queue: step over them.
  while (nextUnused_ < size_ && reservedAhead_.erase(std::uint32_t(nextUnused_))) ++nextUnused_;
  // Never-used indices go out before released ones. With size 4 and index 1 reserved ahead, the
  // calls return indices 0, 2 and 3, and only then the oldest released one.
  const bool fromUnused = nextUnused_ < size_;
  if (!fromUnused && released_.empty()) throw AllocatorError::allocatorFull();
  auto index = fromUnused ? std::uint32_t(nextUnused_) : released_.front();
  // Converted before any queue changes, so a failure here leaves the index free.
  auto address = indexToAddress_(index);
  if (!address) throw AllocatorError::invalidIndex(index);
  if (fromUnused) {
    ++nextUnused_;
  } else {
    // The set entry goes first, since its key is read from the front that the next line removes.
    releasedSet_.erase(released_.front());
    released_.pop_front();
  }
  ++allocationCount_;
  return *address;
}

void RotatingAddressAllocator::reserve(const std::uint32_t& address) {
  std::lock_guard lock(mutex_);
  if (!enabled_) throw AllocatorError::allocatorDisabled();
  auto index = addressToIndex_(address);
  if (!index) throw AllocatorError::invalidAddress(std::to_string(address));
  // A released index may also still be in reservedAhead_. Taking it out of the queue is then
  // enough, as the old entry keeps allocate() from handing it out a second time.
  if (releasedSet_.contains(*index)) {
    released_.erase(std::find(released_.begin(), released_.end(), *index));
    releasedSet_.erase(*index);
  } else if (*index >= nextUnused_ && *index < size_ && !reservedAhead_.contains(*index)) {
    // nextUnused_ stays where it is; allocate() drops this entry when it reaches the index.
    reservedAhead_.insert(*index);
  } else {
    throw AllocatorError::alreadyAllocated(std::to_string(address));
  }
  ++allocationCount_;
}

void RotatingAddressAllocator::release(const std::uint32_t& address) {
  std::lock_guard lock(mutex_);
  auto index = addressToIndex_(address);
  if (!index) throw AllocatorError::invalidAddress(std::to_string(address));
  // Without this check a second release would queue the index twice, and two callers could later
  // get the same address.
  if (isFree(*index)) throw AllocatorError::notAllocated(std::to_string(address));
  released_.push_back(*index);
  releasedSet_.insert(*index);
  --allocationCount_;
}

bool RotatingAddressAllocator::disableAllocator() {
  std::lock_guard lock(mutex_);
  // A refusal changes nothing, so the caller can try again after releasing the rest. Once
  // disabled, the allocator is not enabled again.
  if (allocationCount_ != 0) return false;
  enabled_ = false;
  return true;
}

std::shared_ptr<AddressAllocator<IPv4Address>> IPv4Address::allocator(std::uint32_t lower,
                                                                      std::int64_t size) {
  // Unlike the plain number ranges, an empty range is refused. The sum is the last address, taken
  // in 64 bits: lower 0xFFFFFFFE allows a size of 2 but not 3.
  if (size < 1 || std::uint64_t(lower) + std::uint64_t(size) - 1 > 0xFFFFFFFFull)
    throw AllocatorError::rangeExceeded();
  return std::make_shared<IndexedAddressAllocator<IPv4Address>>(
      size,
      [lower, size](const IPv4Address& address) {
        return indexInRange(address.value, lower, std::uint64_t(size));
      },
      [lower](std::int64_t index) {
        return std::optional<IPv4Address>(IPv4Address(std::uint32_t(lower + index)));
      });
}

namespace UInt16 {
std::shared_ptr<AddressAllocator<std::uint16_t>> allocator(std::uint16_t lower, std::int64_t size) {
  return numberAllocator<std::uint16_t>(lower, size);
}
}  // namespace UInt16

namespace UInt32 {
std::shared_ptr<AddressAllocator<std::uint32_t>> allocator(std::uint32_t lower, std::int64_t size) {
  return numberAllocator<std::uint32_t>(lower, size);
}

std::shared_ptr<AddressAllocator<std::uint32_t>> rotatingAllocator(std::uint32_t lower, std::uint32_t size) {
  // The right side is the count of values from lower up to the 32-bit maximum, so a range may end
  // exactly at 0xFFFFFFFF.
  if (std::uint64_t(size) > 0x100000000ull - lower) throw AllocatorError::rangeExceeded();
  return std::make_shared<RotatingAddressAllocator>(
      size,
      [lower, size](std::uint32_t address) -> std::optional<std::uint32_t> {
        auto index = indexInRange(address, lower, size);
        if (!index) return std::nullopt;
        return std::uint32_t(*index);
      },
      [lower](std::uint32_t index) { return std::optional<std::uint32_t>(std::uint32_t(lower + index)); });
}
}  // namespace UInt32

namespace Character {
std::shared_ptr<AddressAllocator<char>> blockDeviceTagAllocator() {
  // Static, so the two functions below can use it after this call has returned. A letter's
  // position is its index: "c" is 2.
  static const std::string_view letters = "abcdefghijklmnopqrstuvwxyz";
  return std::make_shared<IndexedAddressAllocator<char>>(
      std::int64_t(letters.size()),
      [](const char& c) -> std::optional<std::int64_t> {
        auto at = letters.find(c);
        if (at == std::string_view::npos) return std::nullopt;
        return std::int64_t(at);
      },
      [](std::int64_t index) -> std::optional<char> {
        if (index < 0 || std::size_t(index) >= letters.size()) return std::nullopt;
        return letters[std::size_t(index)];
      });
}
}  // namespace Character

}  // namespace VantrelExtras
