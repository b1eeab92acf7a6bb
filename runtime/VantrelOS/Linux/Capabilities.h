// Linux capabilities and capability sets as plain values: compared, hashed
// and printed by their kernel names; nothing here touches the system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace VantrelOS {

// Reports a raw string that names no known capability or capability set, so one catch block can
// serve both kinds of parsing and tell them apart through value().
class CapabilityParsingError : public std::exception {
 public:
  // The case says which of the two string constructors below rejected the text.
  enum class Case { invalidCapabilitySet, invalidCapabilityName };

  CapabilityParsingError(Case value, std::string text);
  Case value() const { return case_; }
  // The text as the caller passed it.
  const std::string& text() const { return text_; }
  const std::string& description() const { return description_; }
  // The pointer leads into description_, so it is good only while this exception object lives;
  // copy the text to keep it longer.
  const char* what() const noexcept override { return description_.c_str(); }
  // The message takes no part in the comparison: two errors with the same case and the same text
  // are equal whatever their descriptions say.
  friend bool operator==(const CapabilityParsingError& a, const CapabilityParsingError& b) {
    return a.case_ == b.case_ && a.text_ == b.text_;
  }

 private:
  Case case_;
  std::string text_;
  // Stored instead of built on demand, because what() may not throw and has to return characters
  // that outlive the call.
  std::string description_;
};

// One of the 41 Linux capabilities, held as its kernel number.
class CapabilityName {
 public:
  // Accepts the "CAP_" name in any case, with or without the prefix;
  // throws CapabilityParsingError(invalidCapabilityName).
  explicit CapabilityName(const std::string& rawValue);

  // All capabilities in number order.
  static std::vector<CapabilityName> allCases();

  // Widened from the stored byte. The constants reach 40, so a mask built from this number needs
  // 64 bits: shifting a 32-bit 1 by 32 or more is undefined.
  std::uint32_t capValue() const { return value_; }
  // The "CAP_" name.
  std::string description() const;

  // Taken by value, since an object is a single byte. No ordering is defined, so a std::map or
  // std::set keyed by this type needs its own comparator, while the unordered containers work
  // through the hash at the end.
  friend bool operator==(CapabilityName a, CapabilityName b) { return a.value_ == b.value_; }

  // These members can only be declared here, because the class is still incomplete inside its own
  // body; their values follow after it.
  static const CapabilityName chown;
  static const CapabilityName dacOverride;
  static const CapabilityName dacReadSearch;
  static const CapabilityName fowner;
  static const CapabilityName fsetid;
  static const CapabilityName kill;
  static const CapabilityName setgid;
  static const CapabilityName setuid;
  static const CapabilityName setpcap;
  static const CapabilityName linuxImmutable;
  static const CapabilityName netBindService;
  static const CapabilityName netBroadcast;
  static const CapabilityName netAdmin;
  static const CapabilityName netRaw;
  static const CapabilityName ipcLock;
  static const CapabilityName ipcOwner;
  static const CapabilityName sysModule;
  static const CapabilityName sysRawio;
  static const CapabilityName sysChroot;
  static const CapabilityName sysPtrace;
  static const CapabilityName sysPacct;
  static const CapabilityName sysAdmin;
  static const CapabilityName sysBoot;
  static const CapabilityName sysNice;
  static const CapabilityName sysResource;
  static const CapabilityName sysTime;
  static const CapabilityName sysTtyConfig;
  static const CapabilityName mknod;
  static const CapabilityName lease;
  static const CapabilityName auditWrite;
  static const CapabilityName auditControl;
  static const CapabilityName setfcap;
  static const CapabilityName macOverride;
  static const CapabilityName macAdmin;
  static const CapabilityName syslog;
  static const CapabilityName wakeAlarm;
  static const CapabilityName blockSuspend;
  static const CapabilityName auditRead;
  static const CapabilityName perfmon;
  static const CapabilityName bpf;
  static const CapabilityName checkpointRestore;

 private:
  // Private and unchecked: it takes a number as it comes, so outside code has to go through the
  // string constructor or the named constants. Being constexpr, it lets those constants be built
  // at compile time.
  constexpr explicit CapabilityName(std::uint8_t value) : value_(value) {}
  std::uint8_t value_;
};

// The numbers are the kernel's own and part of its interface, so they must not be reordered or
// reused. With inline, many source files can include this header without clashing definitions;
// with constexpr, the values are ready before other static objects are initialised.
inline constexpr CapabilityName CapabilityName::chown{0};
inline constexpr CapabilityName CapabilityName::dacOverride{1};
inline constexpr CapabilityName CapabilityName::dacReadSearch{2};
inline constexpr CapabilityName CapabilityName::fowner{3};
inline constexpr CapabilityName CapabilityName::fsetid{4};
inline constexpr CapabilityName CapabilityName::kill{5};
inline constexpr CapabilityName CapabilityName::setgid{6};
inline constexpr CapabilityName CapabilityName::setuid{7};
inline constexpr CapabilityName CapabilityName::setpcap{8};
inline constexpr CapabilityName CapabilityName::linuxImmutable{9};
inline constexpr CapabilityName CapabilityName::netBindService{10};
inline constexpr CapabilityName CapabilityName::netBroadcast{11};
inline constexpr CapabilityName CapabilityName::netAdmin{12};
inline constexpr CapabilityName CapabilityName::netRaw{13};
inline constexpr CapabilityName CapabilityName::ipcLock{14};
inline constexpr CapabilityName CapabilityName::ipcOwner{15};
inline constexpr CapabilityName CapabilityName::sysModule{16};
inline constexpr CapabilityName CapabilityName::sysRawio{17};
inline constexpr CapabilityName CapabilityName::sysChroot{18};
inline constexpr CapabilityName CapabilityName::sysPtrace{19};
inline constexpr CapabilityName CapabilityName::sysPacct{20};
inline constexpr CapabilityName CapabilityName::sysAdmin{21};
inline constexpr CapabilityName CapabilityName::sysBoot{22};
inline constexpr CapabilityName CapabilityName::sysNice{23};
inline constexpr CapabilityName CapabilityName::sysResource{24};
inline constexpr CapabilityName CapabilityName::sysTime{25};
inline constexpr CapabilityName CapabilityName::sysTtyConfig{26};
inline constexpr CapabilityName CapabilityName::mknod{27};
inline constexpr CapabilityName CapabilityName::lease{28};
inline constexpr CapabilityName CapabilityName::auditWrite{29};
inline constexpr CapabilityName CapabilityName::auditControl{30};
inline constexpr CapabilityName CapabilityName::setfcap{31};
// From here on the number no longer fits a single 32-bit mask. The kernel keeps such bits in a
// second word: 32 becomes bit 0 there, and 40 becomes bit 8.
inline constexpr CapabilityName CapabilityName::macOverride{32};
inline constexpr CapabilityName CapabilityName::macAdmin{33};
inline constexpr CapabilityName CapabilityName::syslog{34};
inline constexpr CapabilityName CapabilityName::wakeAlarm{35};
inline constexpr CapabilityName CapabilityName::blockSuspend{36};
inline constexpr CapabilityName CapabilityName::auditRead{37};
inline constexpr CapabilityName CapabilityName::perfmon{38};
inline constexpr CapabilityName CapabilityName::bpf{39};
// The highest number; 0 to 40 make up the 41 capabilities, and a further one would continue from
// here.
inline constexpr CapabilityName CapabilityName::checkpointRestore{40};

// One of the five capability sets of a process.
class CapabilitySet {
 public:
  // Accepts the set's name in any case; throws
  // CapabilityParsingError(invalidCapabilitySet).
  explicit CapabilitySet(const std::string& rawValue);

  std::uint8_t rawNumber() const { return value_; }
  std::string description() const;

  // The two classes are separate types, so a set cannot be compared with a capability by mistake,
  // although bounding and chown both hold 0.
  friend bool operator==(CapabilitySet a, CapabilitySet b) { return a.value_ == b.value_; }

  static const CapabilitySet bounding;
  static const CapabilitySet effective;
  static const CapabilitySet inheritable;
  static const CapabilitySet permitted;
  static const CapabilitySet ambient;

 private:
  constexpr explicit CapabilitySet(std::uint8_t value) : value_(value) {}
  std::uint8_t value_;
};

// Equality and hashing look at nothing but this number, so the five values have to stay distinct.
inline constexpr CapabilitySet CapabilitySet::bounding{0};
inline constexpr CapabilitySet CapabilitySet::effective{1};
inline constexpr CapabilitySet CapabilitySet::inheritable{2};
inline constexpr CapabilitySet CapabilitySet::permitted{3};
inline constexpr CapabilitySet CapabilitySet::ambient{4};

}  // namespace VantrelOS

// Makes the type usable as a key of std::unordered_set and std::unordered_map. It has to stand
// before the first use that needs the hash.
template <>
struct std::hash<VantrelOS::CapabilityName> {
  std::size_t operator()(VantrelOS::CapabilityName name) const noexcept {
    // Built from the same number that operator== compares, so equal names get equal hashes, as the
    // containers require.
    return std::hash<std::uint32_t>()(name.capValue());
  }
};

template <>
struct std::hash<VantrelOS::CapabilitySet> {
  std::size_t operator()(VantrelOS::CapabilitySet set) const noexcept {
    // Follows the same rule as above: equality compares rawNumber()'s value, so the hash may
    // depend on that alone.
    return std::hash<std::uint8_t>()(set.rawNumber());
  }
};
