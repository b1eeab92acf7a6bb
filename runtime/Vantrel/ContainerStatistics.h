// A container's resource counters as the guest reports them, by category,
// and the bit set with which a caller chooses the categories. Plain values.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace Vantrel {

// Keeps a choice of counter groups as bits of one signed 64-bit integer, next to a record that has
// one optional part for each group. A caller joins the named constants, so that {cpu, memory}
// becomes 4 | 2 = 6, and whoever fills the record can test that value with contains. The two types
// do not refer to each other, so nothing here forces the filled parts to match a chosen set. Most
// set operations return a new value; insert, remove and update change the object in place.
class StatCategory {
 public:
  constexpr StatCategory() = default;
  // Any integer is kept as given, unknown bits included.
  constexpr explicit StatCategory(std::int64_t rawValue) : rawValue_(rawValue) {}
  // The union of the members.
  constexpr StatCategory(std::initializer_list<StatCategory> members) {
    // Builds on the field's initial 0, so an empty list gives the empty set and a repeated member
    // changes nothing: {cpu, cpu} is 4.
    for (const auto& member : members) rawValue_ |= member.rawValue_;
  }

  // Only declared here and made constexpr below the class, because a constexpr static member needs
  // a complete type and StatCategory is still incomplete at this point.
  static const StatCategory process;
  static const StatCategory memory;
  static const StatCategory cpu;
  static const StatCategory blockIO;
  static const StatCategory network;
  static const StatCategory memoryEvents;
  static const StatCategory all;

  constexpr std::int64_t rawValue() const { return rawValue_; }
  constexpr bool isEmpty() const { return rawValue_ == 0; }
  // True when every bit of `other` is present.
  constexpr bool contains(StatCategory other) const {
    // Comparing with `other` rather than with zero demands all its bits: 6 contains 2, but not 3,
    // since 6 & 3 is 2. The empty set is contained in every set.
    return (rawValue_ & other.rawValue_) == other.rawValue_;
  }
  // Not strict: a set is both a subset and a superset of itself.
  constexpr bool isSubset(StatCategory of) const { return of.contains(*this); }
  constexpr bool isSuperset(StatCategory of) const { return contains(of); }
  // The empty set is disjoint from every set, itself included.
  constexpr bool isDisjoint(StatCategory with) const { return (rawValue_ & with.rawValue_) == 0; }

  constexpr StatCategory unionWith(StatCategory other) const {
    return StatCategory(rawValue_ | other.rawValue_);
  }
  constexpr StatCategory intersection(StatCategory other) const {
    return StatCategory(rawValue_ & other.rawValue_);
  }
  constexpr StatCategory symmetricDifference(StatCategory other) const {
    // Keeps the bits found in exactly one operand: 6 ^ 3 is 5, because the shared bit 2 drops out.
    return StatCategory(rawValue_ ^ other.rawValue_);
  }
  constexpr StatCategory subtracting(StatCategory other) const {
    // The complement turns on high bits too, but the AND with this set's own bits clears them
    // again: 6 without 2 is 4.
    return StatCategory(rawValue_ & ~other.rawValue_);
  }
  constexpr void insert(StatCategory member) { rawValue_ |= member.rawValue_; }
  constexpr void remove(StatCategory member) { rawValue_ &= ~member.rawValue_; }
  constexpr void update(StatCategory with) { rawValue_ |= with.rawValue_; }

  friend constexpr bool operator==(StatCategory, StatCategory) = default;

 private:
  std::int64_t rawValue_ = 0;
};

// One separate bit per category, so adding or removing one never disturbs another. As inline
// definitions they can stand in a header that several sources include.
inline constexpr StatCategory StatCategory::process(1);
inline constexpr StatCategory StatCategory::memory(2);
inline constexpr StatCategory StatCategory::cpu(4);
inline constexpr StatCategory StatCategory::blockIO(8);
inline constexpr StatCategory StatCategory::network(16);
inline constexpr StatCategory StatCategory::memoryEvents(32);
// 63 is 1 + 2 + 4 + 8 + 16 + 32, the union of the constants above. A further category would take
// bit 64 and raise this value to 127.
inline constexpr StatCategory StatCategory::all(63);

struct ContainerStatistics {
  struct ProcessStatistics {
    std::uint64_t current = 0;
    std::uint64_t limit = 0;
    friend bool operator==(const ProcessStatistics&, const ProcessStatistics&) = default;
  };

  struct MemoryStatistics {
    std::uint64_t usageBytes = 0;
    std::uint64_t limitBytes = 0;
    std::uint64_t swapUsageBytes = 0;
    std::uint64_t swapLimitBytes = 0;
    std::uint64_t cacheBytes = 0;
    std::uint64_t kernelStackBytes = 0;
    std::uint64_t slabBytes = 0;
    std::uint64_t pageFaults = 0;
    std::uint64_t majorPageFaults = 0;
    std::uint64_t inactiveFile = 0;
    std::uint64_t anon = 0;
    std::uint64_t workingsetRefaultAnon = 0;
    std::uint64_t workingsetRefaultFile = 0;
    std::uint64_t pgstealKswapd = 0;
    std::uint64_t pgstealDirect = 0;
    std::uint64_t pgstealKhugepaged = 0;
    friend bool operator==(const MemoryStatistics&, const MemoryStatistics&) = default;
  };

  struct CPUStatistics {
    std::uint64_t usageUsec = 0;
    std::uint64_t userUsec = 0;
    std::uint64_t systemUsec = 0;
    std::uint64_t throttlingPeriods = 0;
    std::uint64_t throttledPeriods = 0;
    std::uint64_t throttledTimeUsec = 0;
    friend bool operator==(const CPUStatistics&, const CPUStatistics&) = default;
  };

  struct BlockIODevice {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t readBytes = 0;
    std::uint64_t writeBytes = 0;
    std::uint64_t readOperations = 0;
    std::uint64_t writeOperations = 0;
    friend bool operator==(const BlockIODevice&, const BlockIODevice&) = default;
  };

  struct BlockIOStatistics {
    // Order counts when comparing: the same devices listed in another order give unequal values.
    std::vector<BlockIODevice> devices;
    friend bool operator==(const BlockIOStatistics&, const BlockIOStatistics&) = default;
  };

  struct NetworkStatistics {
    std::string interface;
    std::uint64_t receivedPackets = 0;
    std::uint64_t transmittedPackets = 0;
    std::uint64_t receivedBytes = 0;
    std::uint64_t transmittedBytes = 0;
    std::uint64_t receivedErrors = 0;
    std::uint64_t transmittedErrors = 0;
    friend bool operator==(const NetworkStatistics&, const NetworkStatistics&) = default;
  };

  struct MemoryEventStatistics {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    std::uint64_t max = 0;
    std::uint64_t oom = 0;
    std::uint64_t oomKill = 0;
    friend bool operator==(const MemoryEventStatistics&, const MemoryEventStatistics&) = default;
  };

  std::string id;
  // Test each part before reading it, since dereferencing an empty optional is undefined
  // behaviour.
  std::optional<ProcessStatistics> process;
  std::optional<MemoryStatistics> memory;
  std::optional<CPUStatistics> cpu;
  std::optional<BlockIOStatistics> blockIO;
  // Present whenever the network category was asked for, empty when the
  // guest reported no interface.
  std::optional<std::vector<NetworkStatistics>> networks;
  std::optional<MemoryEventStatistics> memoryEvents;

  // An absent part is unequal to a present one whose counters are all zero.
  friend bool operator==(const ContainerStatistics&, const ContainerStatistics&) = default;
};

}  // namespace Vantrel
