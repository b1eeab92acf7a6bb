// A POSIX signal by its number, and the name tables that turn the text a user
// types (SIGTERM, term, 15, RTMIN+3) into a number. The host runs Linux, so
// the host table is the Linux one; the Darwin table is kept for texts that
// name signals of a Darwin host.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace Vantrel {

class SignalError : public std::exception {
 public:
  enum class Case { invalidSignal };

  static SignalError invalidSignal(std::string text) { return SignalError(std::move(text)); }

  Case value() const { return Case::invalidSignal; }
  // The text as the caller gave it.
  const std::string& text() const { return text_; }
  // "invalid signal: <text>"
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  explicit SignalError(std::string text) : text_(std::move(text)), description_("invalid signal: " + text_) {}
  std::string text_;
  std::string description_;
};

class Signal {
 public:
  // Names without "SIG", in capitals, to numbers.
  using NameTable = std::map<std::string, std::int32_t>;

  struct Linux;
  struct Darwin;

  // Any number is a Signal, and a number may stand where a Signal is expected.
  constexpr Signal(std::int32_t rawValue) : rawValue(rawValue) {}  // NOLINT(google-explicit-constructor)

  // Reads a signal name or number against `table`; letter case does not
  // matter and one "SIG" prefix is dropped. A number must be one of the
  // table's. Throws SignalError::invalidSignal with `text` as given.
  Signal(const std::string& text, const NameTable& table);

  // 65 entries: the plain names, RTMIN, RTMIN+1 to RTMIN+29 and RTMAX.
  static const NameTable& linux();
  // 32 entries.
  static const NameTable& darwin();
  // The table of the host this program runs on: Linux.
  static const NameTable& platform();

  // The host name of the number, without "SIG"; where two names share a
  // number the first in the table's order wins (ABRT over IOT).
  std::optional<std::string> platformName() const { return platformName(rawValue); }
  static std::optional<std::string> platformName(std::int32_t number);

  // The Linux signal named like this host signal; none when the number has
  // no host name or Linux has no such name.
  std::optional<Signal> linuxSignal() const;

  static const Signal hup;
  static const Signal int_;  // `int` is a keyword here
  static const Signal quit;
  static const Signal kill;
  static const Signal term;
  static const Signal winch;

  std::int32_t rawValue;

  friend constexpr bool operator==(Signal, Signal) = default;
};

struct Signal::Linux {
  static const Signal hup, int_, quit, ill, trap, abrt, bus, fpe, kill, usr1, segv, usr2, pipe, alrm, term,
      stkflt, chld, cont, stop, tstp, ttin, ttou, urg, xcpu, xfsz, vtalrm, prof, winch, io, poll, pwr, sys,
      rtmax;
  // 34 + offset, not compared with rtmax; throws VantrelError(invalidArgument)
  // when the sum does not fit in 32 bits.
  static Signal rtmin(std::int32_t offset);
};

struct Signal::Darwin {
  static const Signal hup, int_, quit, ill, trap, abrt, emt, fpe, kill, bus, segv, sys, pipe, alrm, term, urg,
      stop, tstp, cont, chld, ttin, ttou, io, xcpu, xfsz, vtalrm, prof, winch, info, usr1, usr2;
};

inline constexpr Signal Signal::hup{1};
inline constexpr Signal Signal::int_{2};
inline constexpr Signal Signal::quit{3};
inline constexpr Signal Signal::kill{9};
inline constexpr Signal Signal::term{15};
inline constexpr Signal Signal::winch{28};

inline constexpr Signal Signal::Linux::hup{1};
inline constexpr Signal Signal::Linux::int_{2};
inline constexpr Signal Signal::Linux::quit{3};
inline constexpr Signal Signal::Linux::ill{4};
inline constexpr Signal Signal::Linux::trap{5};
inline constexpr Signal Signal::Linux::abrt{6};
inline constexpr Signal Signal::Linux::bus{7};
inline constexpr Signal Signal::Linux::fpe{8};
inline constexpr Signal Signal::Linux::kill{9};
inline constexpr Signal Signal::Linux::usr1{10};
inline constexpr Signal Signal::Linux::segv{11};
inline constexpr Signal Signal::Linux::usr2{12};
inline constexpr Signal Signal::Linux::pipe{13};
inline constexpr Signal Signal::Linux::alrm{14};
inline constexpr Signal Signal::Linux::term{15};
inline constexpr Signal Signal::Linux::stkflt{16};
inline constexpr Signal Signal::Linux::chld{17};
inline constexpr Signal Signal::Linux::cont{18};
inline constexpr Signal Signal::Linux::stop{19};
inline constexpr Signal Signal::Linux::tstp{20};
inline constexpr Signal Signal::Linux::ttin{21};
inline constexpr Signal Signal::Linux::ttou{22};
inline constexpr Signal Signal::Linux::urg{23};
inline constexpr Signal Signal::Linux::xcpu{24};
inline constexpr Signal Signal::Linux::xfsz{25};
inline constexpr Signal Signal::Linux::vtalrm{26};
inline constexpr Signal Signal::Linux::prof{27};
inline constexpr Signal Signal::Linux::winch{28};
inline constexpr Signal Signal::Linux::io{29};
inline constexpr Signal Signal::Linux::poll{29};
inline constexpr Signal Signal::Linux::pwr{30};
inline constexpr Signal Signal::Linux::sys{31};
inline constexpr Signal Signal::Linux::rtmax{64};

inline constexpr Signal Signal::Darwin::hup{1};
inline constexpr Signal Signal::Darwin::int_{2};
inline constexpr Signal Signal::Darwin::quit{3};
inline constexpr Signal Signal::Darwin::ill{4};
inline constexpr Signal Signal::Darwin::trap{5};
inline constexpr Signal Signal::Darwin::abrt{6};
inline constexpr Signal Signal::Darwin::emt{7};
inline constexpr Signal Signal::Darwin::fpe{8};
inline constexpr Signal Signal::Darwin::kill{9};
inline constexpr Signal Signal::Darwin::bus{10};
inline constexpr Signal Signal::Darwin::segv{11};
inline constexpr Signal Signal::Darwin::sys{12};
inline constexpr Signal Signal::Darwin::pipe{13};
inline constexpr Signal Signal::Darwin::alrm{14};
inline constexpr Signal Signal::Darwin::term{15};
inline constexpr Signal Signal::Darwin::urg{16};
inline constexpr Signal Signal::Darwin::stop{17};
inline constexpr Signal Signal::Darwin::tstp{18};
inline constexpr Signal Signal::Darwin::cont{19};
inline constexpr Signal Signal::Darwin::chld{20};
inline constexpr Signal Signal::Darwin::ttin{21};
inline constexpr Signal Signal::Darwin::ttou{22};
inline constexpr Signal Signal::Darwin::io{23};
inline constexpr Signal Signal::Darwin::xcpu{24};
inline constexpr Signal Signal::Darwin::xfsz{25};
inline constexpr Signal Signal::Darwin::vtalrm{26};
inline constexpr Signal Signal::Darwin::prof{27};
inline constexpr Signal Signal::Darwin::winch{28};
inline constexpr Signal Signal::Darwin::info{29};
inline constexpr Signal Signal::Darwin::usr1{30};
inline constexpr Signal Signal::Darwin::usr2{31};

}  // namespace Vantrel

template <>
struct std::hash<Vantrel::Signal> {
  std::size_t operator()(Vantrel::Signal signal) const noexcept {
    return std::hash<std::int32_t>()(signal.rawValue);
  }
};
