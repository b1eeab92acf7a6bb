// One resource limit of a guest process: which limit, hard and soft.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "VantrelOCI/Runtime/Process.h"

namespace Vantrel {

// A plain value that can be copied, compared and used as a hash key. Text appears only on the way
// in, through Kind's constructor, and on the way out, through toOCI().
struct LinuxRLimit {
  // One of the 16 Linux limits, named in text by its "RLIMIT_" name.
  class Kind {
   public:
    // The exact "RLIMIT_" name (case counts); anything else throws
    // VantrelError(invalidArgument) "invalid rlimit kind: '<name>'".
    explicit Kind(const std::string& name);

    // Only declared here, because Kind is still incomplete inside its own body; the values follow
    // after the struct.
    static const Kind addressSpace;
    static const Kind coreFileSize;
    static const Kind cpuTime;
    static const Kind dataSize;
    static const Kind fileSize;
    static const Kind locks;
    static const Kind lockedMemory;
    static const Kind messageQueue;
    static const Kind nice;
    static const Kind openFiles;
    static const Kind numberOfProcesses;
    static const Kind residentSetSize;
    static const Kind realtimePriority;
    static const Kind realtimeTimeout;
    static const Kind signalsPending;
    static const Kind stackSize;

    // e.g. "RLIMIT_NOFILE"
    std::string description() const;
    // A position in the name table, not the kernel's number for the limit.
    std::uint8_t index() const { return index_; }

    friend bool operator==(Kind, Kind) = default;

   private:
    friend struct LinuxRLimit;
    // Private and unchecked, so that outside code can get a kind only from the constants or from a
    // valid name, and index() stays within 0 to 15.
    constexpr explicit Kind(std::uint8_t index) : index_(index) {}
    std::uint8_t index_;
  };

  Kind kind;
  std::uint64_t hard;
  std::uint64_t soft;

  // Hard comes first: (Kind::openFiles, 4096, 1024) means hard 4096 and soft 1024. The values are
  // stored as given, without comparing them.
  LinuxRLimit(Kind kind, std::uint64_t hard, std::uint64_t soft) : kind(kind), hard(hard), soft(soft) {}
  // Hard and soft both `limit`.
  LinuxRLimit(Kind kind, std::uint64_t limit) : kind(kind), hard(limit), soft(limit) {}

  VantrelOCI::POSIXRlimit toOCI() const;

  friend bool operator==(const LinuxRLimit&, const LinuxRLimit&) = default;
};

// Each number must match the place of its name in kindNames in the .cpp file: openFiles is 9 and
// kindNames[9] is "RLIMIT_NOFILE". Inserting a name in the middle means renumbering everything
// after it.
inline constexpr LinuxRLimit::Kind LinuxRLimit::Kind::addressSpace{0};
inline constexpr LinuxRLimit::Kind LinuxRLimit::Kind::coreFileSize{1};
inline constexpr LinuxRLimit::Kind LinuxRLimit::Kind::cpuTime{2};
inline constexpr LinuxRLimit::Kind LinuxRLimit::Kind::dataSize{3};
inline constexpr LinuxRLimit::Kind LinuxRLimit::Kind::fileSize{4};
inline constexpr LinuxRLimit::Kind LinuxRLimit::Kind::locks{5};
inline constexpr LinuxRLimit::Kind LinuxRLimit::Kind::lockedMemory{6};
inline constexpr LinuxRLimit::Kind LinuxRLimit::Kind::messageQueue{7};
inline constexpr LinuxRLimit::Kind LinuxRLimit::Kind::nice{8};
inline constexpr LinuxRLimit::Kind LinuxRLimit::Kind::openFiles{9};
inline constexpr LinuxRLimit::Kind LinuxRLimit::Kind::numberOfProcesses{10};
inline constexpr LinuxRLimit::Kind LinuxRLimit::Kind::residentSetSize{11};
inline constexpr LinuxRLimit::Kind LinuxRLimit::Kind::realtimePriority{12};
inline constexpr LinuxRLimit::Kind LinuxRLimit::Kind::realtimeTimeout{13};
inline constexpr LinuxRLimit::Kind LinuxRLimit::Kind::signalsPending{14};
inline constexpr LinuxRLimit::Kind LinuxRLimit::Kind::stackSize{15};

}  // namespace Vantrel

template <>
struct std::hash<Vantrel::LinuxRLimit::Kind> {
  std::size_t operator()(Vantrel::LinuxRLimit::Kind kind) const noexcept {
    return std::hash<std::uint8_t>()(kind.index());
  }
};

// Uses the same three fields that operator== compares, so equal limits have equal hashes, as
// unordered containers require.
template <>
struct std::hash<Vantrel::LinuxRLimit> {
  std::size_t operator()(const Vantrel::LinuxRLimit& limit) const noexcept {
    std::size_t seed = std::hash<Vantrel::LinuxRLimit::Kind>()(limit.kind);
    // The running seed is mixed into each step, so order counts: hard 1 with soft 2 generally
    // hashes differently from hard 2 with soft 1.
    for (const auto value : {limit.hard, limit.soft})
      seed ^= std::hash<std::uint64_t>()(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
  }
};
