// The seccomp filter of a container, carried unchanged to the guest. Every
// list and string is required here (the OCI standard makes them optional) and
// every name must be one of the enumerations' texts, spelled exactly.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "JSONCoding/JSONCoding.h"
#include "VantrelOCI/Runtime/RawValue.h"

namespace VantrelOCI {

// Describes a seccomp filter as records and closed enumerations, and ties both to their JSON form.
// LinuxSeccomp is the root: it holds the default action and a list of LinuxSyscall rules, each of
// which may carry LinuxSeccompArg conditions. Enumerations are coded through a table of case and
// text pairs, which rawValue and fromRawValue in RawValue.h also use; records are coded through
// fields(). The enumeration codings come before those of the records that contain them. Only the
// record codings are instantiated in Seccomp.cpp.
enum class LinuxSeccompAction {
  // libseccomp treats SCMP_ACT_KILL as another name for SCMP_ACT_KILL_THREAD. Separate cases here
  // let a filter go out with the same spelling it came in with.
  actKill,
  actKillProcess,
  actKillThread,
  actTrap,
  actErrno,
  actTrace,
  actAllow,
  actLog,
  actNotify,
};

// A filter combines these as a list of names, not as a bit mask, so the numbers behind the cases
// must not be passed to the kernel as flag bits.
enum class LinuxSeccompFlag { flagLog, flagSpecAllow, flagWaitKillableRecv };

// The architectures a filter names; not the host-architecture enumeration.
enum class Arch {
  archX86,
  archX86_64,
  archX32,
  archARM,
  archAARCH64,
  archMIPS,
  archMIPS64,
  archMIPS64N32,
  // This case and the next two are the little-endian counterparts of the three MIPS cases above.
  archMIPSEL,
  archMIPSEL64,
  archMIPSEL64N32,
  archPPC,
  archPPC64,
  archPPC64LE,
  archS390,
  archS390X,
  archPARISC,
  archPARISC64,
  archRISCV64,
};

// The system call's argument is the left operand: opLessThan with a value of 10 matches an
// argument of 9, but not 10.
enum class LinuxSeccompOperator {
  opNotEqual,
  opLessThan,
  opLessEqual,
  opEqualTo,
  opGreaterEqual,
  opGreaterThan,
  // Masks the argument with `value` and compares the result with `valueTwo`. With value 0xF0 and
  // valueTwo 0x20, an argument of 0x2A matches and 0x3A doesn't.
  opMaskedEqual,
};

struct LinuxSeccompArg {
  // Counts the system call's arguments from zero, so 0 is the first. Linux system calls take at
  // most six, which makes 5 the highest useful index; the type itself sets no such bound.
  std::uint64_t index = 0;
  std::uint64_t value = 0;
  // Has meaning for opMaskedEqual only, where it is the value to compare with. The other operators
  // still carry it, normally as 0.
  std::uint64_t valueTwo = 0;
  LinuxSeccompOperator op = LinuxSeccompOperator::opNotEqual;
};

// One rule can cover several system calls, with the same action and conditions for each name. An
// empty `args` puts no condition on the arguments, so the names alone decide.
struct LinuxSyscall {
  std::vector<std::string> names;
  LinuxSeccompAction action = LinuxSeccompAction::actKill;
  // An empty optional leaves the error number to whoever applies the filter, while 0 is a stated
  // value and is carried as such.
  std::optional<std::uint64_t> errnoRet;
  std::vector<LinuxSeccompArg> args;
};

struct LinuxSeccomp {
  // Applies to system calls that no rule covers. A filter built in code starts out with the kill
  // action, so an allow-by-default filter has to set this explicitly.
  LinuxSeccompAction defaultAction = LinuxSeccompAction::actKill;
  std::optional<std::uint64_t> defaultErrnoRet;
  std::vector<Arch> architectures;
  std::vector<LinuxSeccompFlag> flags;
  // Path of the socket that receives the notification descriptor for SCMP_ACT_NOTIFY rules. As a
  // plain string it is empty when there is no listener.
  std::string listenerPath;
  std::string listenerMetadata;
  std::vector<LinuxSyscall> syscalls;
};

}  // namespace VantrelOCI

template <>
struct JSONCoding::Coding<VantrelOCI::LinuxSeccompAction> : EnumCoding<VantrelOCI::LinuxSeccompAction> {
  using E = VantrelOCI::LinuxSeccompAction;
  static constexpr std::string_view typeName = "LinuxSeccompAction";
  // The array's length and element type are deduced, so there is no count to maintain. The
  // explicit string_view gives every pair the same type, which that deduction demands. The
  // compiler doesn't notice a case missing from the table, so a new enumerator must be added here
  // by hand.
  static constexpr std::array cases{
      std::pair{E::actKill, std::string_view("SCMP_ACT_KILL")},
      std::pair{E::actKillProcess, std::string_view("SCMP_ACT_KILL_PROCESS")},
      std::pair{E::actKillThread, std::string_view("SCMP_ACT_KILL_THREAD")},
      std::pair{E::actTrap, std::string_view("SCMP_ACT_TRAP")},
      std::pair{E::actErrno, std::string_view("SCMP_ACT_ERRNO")},
      std::pair{E::actTrace, std::string_view("SCMP_ACT_TRACE")},
      std::pair{E::actAllow, std::string_view("SCMP_ACT_ALLOW")},
      std::pair{E::actLog, std::string_view("SCMP_ACT_LOG")},
      std::pair{E::actNotify, std::string_view("SCMP_ACT_NOTIFY")},
  };
};

template <>
struct JSONCoding::Coding<VantrelOCI::LinuxSeccompFlag> : EnumCoding<VantrelOCI::LinuxSeccompFlag> {
  using E = VantrelOCI::LinuxSeccompFlag;
  static constexpr std::string_view typeName = "LinuxSeccompFlag";
  // These texts follow the kernel's own flag names, so they have no SCMP_ prefix like the other
  // three tables.
  static constexpr std::array cases{
      std::pair{E::flagLog, std::string_view("SECCOMP_FILTER_FLAG_LOG")},
      std::pair{E::flagSpecAllow, std::string_view("SECCOMP_FILTER_FLAG_SPEC_ALLOW")},
      std::pair{E::flagWaitKillableRecv, std::string_view("SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV")},
  };
};

template <>
struct JSONCoding::Coding<VantrelOCI::Arch> : EnumCoding<VantrelOCI::Arch> {
  using E = VantrelOCI::Arch;
  static constexpr std::string_view typeName = "Arch";
  static constexpr std::array cases{
      std::pair{E::archX86, std::string_view("SCMP_ARCH_X86")},
      std::pair{E::archX86_64, std::string_view("SCMP_ARCH_X86_64")},
      std::pair{E::archX32, std::string_view("SCMP_ARCH_X32")},
      std::pair{E::archARM, std::string_view("SCMP_ARCH_ARM")},
      std::pair{E::archAARCH64, std::string_view("SCMP_ARCH_AARCH64")},
      std::pair{E::archMIPS, std::string_view("SCMP_ARCH_MIPS")},
      std::pair{E::archMIPS64, std::string_view("SCMP_ARCH_MIPS64")},
      std::pair{E::archMIPS64N32, std::string_view("SCMP_ARCH_MIPS64N32")},
      std::pair{E::archMIPSEL, std::string_view("SCMP_ARCH_MIPSEL")},
      std::pair{E::archMIPSEL64, std::string_view("SCMP_ARCH_MIPSEL64")},
      std::pair{E::archMIPSEL64N32, std::string_view("SCMP_ARCH_MIPSEL64N32")},
      std::pair{E::archPPC, std::string_view("SCMP_ARCH_PPC")},
      std::pair{E::archPPC64, std::string_view("SCMP_ARCH_PPC64")},
      std::pair{E::archPPC64LE, std::string_view("SCMP_ARCH_PPC64LE")},
      std::pair{E::archS390, std::string_view("SCMP_ARCH_S390")},
      std::pair{E::archS390X, std::string_view("SCMP_ARCH_S390X")},
      std::pair{E::archPARISC, std::string_view("SCMP_ARCH_PARISC")},
      std::pair{E::archPARISC64, std::string_view("SCMP_ARCH_PARISC64")},
      std::pair{E::archRISCV64, std::string_view("SCMP_ARCH_RISCV64")},
  };
};

template <>
struct JSONCoding::Coding<VantrelOCI::LinuxSeccompOperator> : EnumCoding<VantrelOCI::LinuxSeccompOperator> {
  using E = VantrelOCI::LinuxSeccompOperator;
  static constexpr std::string_view typeName = "LinuxSeccompOperator";
  // The texts abbreviate the comparison, as in opNotEqual and "SCMP_CMP_NE", so they can't be
  // derived from the case names.
  static constexpr std::array cases{
      std::pair{E::opNotEqual, std::string_view("SCMP_CMP_NE")},
      std::pair{E::opLessThan, std::string_view("SCMP_CMP_LT")},
      std::pair{E::opLessEqual, std::string_view("SCMP_CMP_LE")},
      std::pair{E::opEqualTo, std::string_view("SCMP_CMP_EQ")},
      std::pair{E::opGreaterEqual, std::string_view("SCMP_CMP_GE")},
      std::pair{E::opGreaterThan, std::string_view("SCMP_CMP_GT")},
      std::pair{E::opMaskedEqual, std::string_view("SCMP_CMP_MASKED_EQ")},
  };
};

template <>
struct JSONCoding::Coding<VantrelOCI::LinuxSeccompArg> : RecordCoding<VantrelOCI::LinuxSeccompArg> {
  using T = VantrelOCI::LinuxSeccompArg;
  static constexpr std::string_view typeName = "LinuxSeccompArg";
  static constexpr auto fields() {
    // `op` goes through the operator table, so
    // {"index":0,"value":2,"valueTwo":0,"op":"SCMP_CMP_EQ"} reads as "the first argument equals
    // 2". All four keys are required.
    return std::tuple{field("index", &T::index), field("value", &T::value), field("valueTwo", &T::valueTwo),
                      field("op", &T::op)};
  }
};
extern template struct JSONCoding::RecordCoding<VantrelOCI::LinuxSeccompArg>;

template <>
struct JSONCoding::Coding<VantrelOCI::LinuxSyscall> : RecordCoding<VantrelOCI::LinuxSyscall> {
  using T = VantrelOCI::LinuxSyscall;
  static constexpr std::string_view typeName = "LinuxSyscall";
  static constexpr auto fields() {
    // Only "errnoRet" may be left out: {"names":["mkdir"],"action":"SCMP_ACT_ERRNO","args":[]} is
    // a complete rule.
    return std::tuple{field("names", &T::names), field("action", &T::action), field("errnoRet", &T::errnoRet),
                      field("args", &T::args)};
  }
};
extern template struct JSONCoding::RecordCoding<VantrelOCI::LinuxSyscall>;

template <>
struct JSONCoding::Coding<VantrelOCI::LinuxSeccomp> : RecordCoding<VantrelOCI::LinuxSeccomp> {
  using T = VantrelOCI::LinuxSeccomp;
  static constexpr std::string_view typeName = "LinuxSeccomp";
  static constexpr auto fields() {
    // Every key but "defaultErrnoRet" is required. A filter with no flags or listener still gives
    // "flags" as [] and both listener keys as empty strings.
    return std::tuple{field("defaultAction", &T::defaultAction),
                      field("defaultErrnoRet", &T::defaultErrnoRet),
                      field("architectures", &T::architectures),
                      field("flags", &T::flags),
                      field("listenerPath", &T::listenerPath),
                      field("listenerMetadata", &T::listenerMetadata),
                      field("syscalls", &T::syscalls)};
  }
};
extern template struct JSONCoding::RecordCoding<VantrelOCI::LinuxSeccomp>;
