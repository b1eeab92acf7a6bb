/*
 * Checks how signal names and numbers are read, against a Linux and a Darwin table. Table-driven
 * cases cover accepted and refused texts, then the Linux table is compared with the constants of
 * the system headers, which ties these tests to a Linux host. The rest covers the reverse lookup
 * from number to name, and equality and hashing by number.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <limits>
#include <optional>
#include <string>

#include "Vantrel/Signal.h"
#include "VantrelError/VantrelError.h"

namespace {

using Vantrel::Signal;
using Vantrel::SignalError;

TEST(Signal, ReadsNamesAndNumbersAgainstATable) {
  struct Case {
    std::string text;
    // A pointer, because the same text can give different results by table: USR1 is 10 on Linux
    // and 30 on Darwin.
    const Signal::NameTable* table;
    std::optional<std::int32_t> number;  // none: refused
  };
  const auto* linux = &Signal::linux();
  const auto* darwin = &Signal::darwin();
  // The SIG prefix is dropped once and in whatever letter case, so "sig9" is read and "SIGSIGTERM"
  // is not. A number must also occur in the table: 35 is refused for Darwin. RTMIN is 34, so
  // "RTMIN+3" is 37 and the offsets end at 29, or 63; 64 is reached as RTMAX. Signs are limited to
  // a plus, and blanks are refused.
  const Case cases[] = {
      {"TERM", linux, 15},
      {"term", darwin, 15},
      {"SigTerm", linux, 15},
      {"SIGTERM", darwin, 15},
      {"15", linux, 15},
      {"+15", darwin, 15},
      {"SIGKILL", linux, 9},
      {"9", linux, 9},
      {"sig9", linux, 9},
      {"RTMIN+3", linux, 37},
      {"sigrtmin+3", linux, 37},
      {"RTMIN+3", darwin, std::nullopt},
      {"RTMIN", linux, 34},
      {"RTMIN+29", linux, 63},
      {"RTMIN+30", linux, std::nullopt},
      {"RTMAX", linux, 64},
      {"RTMAX-1", linux, std::nullopt},
      {"USR1", linux, 10},
      {"USR1", darwin, 30},
      {"INFO", linux, std::nullopt},
      {"EMT", linux, std::nullopt},
      {"PWR", darwin, std::nullopt},
      {"POLL", darwin, std::nullopt},
      {"STKFLT", darwin, std::nullopt},
      {"CLD", darwin, std::nullopt},
      {"30", linux, 30},
      {"35", darwin, std::nullopt},
      {"64", linux, 64},
      {"-15", linux, std::nullopt},
      {"0", linux, std::nullopt},
      {"99", linux, std::nullopt},
      {"", linux, std::nullopt},
      {"SIG", linux, std::nullopt},
      {"+", linux, std::nullopt},
      {"SIGSIGTERM", linux, std::nullopt},
      {" 15", linux, std::nullopt},
      {"1 5", linux, std::nullopt},
      {"99999999999999999999", linux, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.number) {
      EXPECT_EQ(Signal(c.text, *c.table).rawValue, *c.number);
      continue;
    }
    // Digits too large for the number type must end in the same SignalError as other bad texts,
    // not in a conversion error. ADD_FAILURE lets the remaining cases run.
    try {
      Signal(c.text, *c.table);
      ADD_FAILURE() << "accepted";
    } catch (const SignalError& error) {
      EXPECT_EQ(error.text(), c.text);
      EXPECT_EQ(error.description(), "invalid signal: " + c.text);
    }
  }
}

TEST(Signal, TheErrorKeepsTheTextAsWritten) {
  try {
    // The lower-case text shows that the message quotes the input and not a form folded for the
    // lookup.
    Signal("sigsigterm", Signal::linux());
    FAIL();
  } catch (const SignalError& error) {
    EXPECT_STREQ(error.what(), "invalid signal: sigsigterm");
  }
}

TEST(Signal, TheLinuxTableMatchesThisKernel) {
  const auto& table = Signal::linux();
  // The 36 names listed below and the 29 RTMIN offsets make up these 65 entries, so an extra entry
  // in the table would show here.
  EXPECT_EQ(table.size(), 65U);
  EXPECT_EQ(Signal::darwin().size(), 32U);
  const std::pair<const char*, int> host[] = {
      {"HUP", SIGHUP},       {"INT", SIGINT},     {"QUIT", SIGQUIT},   {"ILL", SIGILL},
      {"TRAP", SIGTRAP},     {"ABRT", SIGABRT},   {"IOT", SIGIOT},     {"BUS", SIGBUS},
      {"FPE", SIGFPE},       {"KILL", SIGKILL},   {"USR1", SIGUSR1},   {"SEGV", SIGSEGV},
      {"USR2", SIGUSR2},     {"PIPE", SIGPIPE},   {"ALRM", SIGALRM},   {"TERM", SIGTERM},
      {"STKFLT", SIGSTKFLT}, {"CHLD", SIGCHLD},   {"CLD", SIGCHLD},    {"CONT", SIGCONT},
      {"STOP", SIGSTOP},     {"TSTP", SIGTSTP},   {"TTIN", SIGTTIN},   {"TTOU", SIGTTOU},
      {"URG", SIGURG},       {"XCPU", SIGXCPU},   {"XFSZ", SIGXFSZ},   {"VTALRM", SIGVTALRM},
      {"PROF", SIGPROF},     {"WINCH", SIGWINCH}, {"IO", SIGIO},       {"POLL", SIGPOLL},
      {"PWR", SIGPWR},       {"SYS", SIGSYS},     {"RTMIN", SIGRTMIN}, {"RTMAX", SIGRTMAX},
  };
  for (const auto& [name, number] : host) EXPECT_EQ(table.at(name), number) << name;
  // SIGRTMIN is asked of the C library at run time; glibc keeps the first two real-time signals
  // for itself and answers 34.
  for (int offset = 1; offset <= 29; ++offset)
    EXPECT_EQ(table.at("RTMIN+" + std::to_string(offset)), SIGRTMIN + offset);

  EXPECT_EQ(Signal::Linux::usr1, Signal(SIGUSR1));
  EXPECT_EQ(Signal::Linux::poll, Signal::Linux::io);
  EXPECT_EQ(Signal::Linux::rtmin(3).rawValue, 37);
  // The offset is simply added, 34 + 40 = 74, although no table entry has that number. A sum
  // beyond the 32-bit range throws instead of wrapping, as the next check shows.
  EXPECT_EQ(Signal::Linux::rtmin(40).rawValue, 74);  // not held to rtmax
  EXPECT_THROW(Signal::Linux::rtmin(std::numeric_limits<std::int32_t>::max()), VantrelError);
  EXPECT_EQ(Signal::Darwin::usr1.rawValue, Signal::darwin().at("USR1"));
  EXPECT_EQ(Signal::Darwin::info.rawValue, 29);
}

TEST(Signal, HostNamesAndTheirLinuxSignals) {
  struct Case {
    std::int32_t number;
    std::optional<std::string> name;
  };
  // Where two names share a number, one is preferred: 6 gives ABRT and not IOT, 17 gives CHLD and
  // not CLD, 29 gives IO and not POLL. Numbers outside the table give no name.
  const Case cases[] = {{6, "ABRT"},   {17, "CHLD"},      {29, "IO"},         {37, "RTMIN+3"},
                        {64, "RTMAX"}, {0, std::nullopt}, {65, std::nullopt}, {-9, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(Signal::platformName(c.number), c.name);
    EXPECT_EQ(Signal(c.number).platformName(), c.name);
    // The host is Linux: a named host signal is the Linux signal of that number.
    EXPECT_EQ(Signal(c.number).linuxSignal(), c.name ? std::optional<Signal>(c.number) : std::nullopt);
  }
}

TEST(Signal, AValueComparedByNumber) {
  // The copy form of initialization requires the constructor from a number to stay implicit.
  const Signal fromLiteral = 9;
  EXPECT_EQ(fromLiteral, Signal::kill);
  EXPECT_NE(Signal::term, Signal::kill);
  // Equal signals must hash alike to work as keys in unordered containers.
  EXPECT_EQ(std::hash<Signal>()(Signal::term), std::hash<Signal>()(Signal(15)));
  EXPECT_EQ(Signal::int_.rawValue, SIGINT);
  EXPECT_EQ(Signal::winch.rawValue, SIGWINCH);
}

}  // namespace
