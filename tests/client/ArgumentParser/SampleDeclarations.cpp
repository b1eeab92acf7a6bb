/*
 * Implements the sample option group: how its fields are declared, validated and printed. Parsing
 * calls declare() to bind fields to options, then validate() on Inner before Options, each adding
 * its name to a shared log. Colour gets its text conversions here, and both declare() and
 * printed() depend on them. printed() then renders the whole group as one line for comparison.
 */
#include "SampleDeclarations.h"

// Must come before the first use of ArgumentValue for Colour, since a specialization declared
// after an implicit instantiation is ill-formed.
template <>
struct ArgumentParser::ArgumentValue<sample::Colour> {
  // Matching is case-sensitive: Green yields nullopt, which the parser reports as an invalid
  // value.
  static std::optional<sample::Colour> parse(std::string_view text) {
    if (text == "red") return sample::Colour::red;
    if (text == "green") return sample::Colour::green;
    return std::nullopt;
  }
  // Supplies the default shown in the help, (default: red), as well as the printed form;
  // allValues() supplies the (values: red, green) list.
  static std::string text(sample::Colour colour) { return colour == sample::Colour::red ? "red" : "green"; }
  static std::vector<std::string> allValues() { return {"red", "green"}; }
};

namespace sample {

using ArgumentParser::Name;
using ArgumentParser::ValidationError;

std::vector<std::string>& validationLog() {
  static std::vector<std::string> log;
  return log;
}

void Inner::declare(ArgumentParser::Declarations& d) {
  // The explicit --tag replaces the name that would be derived from tags, and valueName does the
  // same for the placeholder.
  d.option(tags, "tags", {.names = {"--tag"}, .valueName = "tag", .help = "Add a tag"});
  d.option(domain, "domain", {.help = "Default domain"});
}

void Inner::validate() {
  validationLog().push_back("inner");
}

void Options::declare(ArgumentParser::Declarations& d) {
  d.option(env, "env",
           {.names = Name::shortAndLong(),
            .help = "Set environment variables (key=value, or just key to inherit from host)"});
  d.option(uid, "uid", {.help = "Set the user ID"});
  d.flag(interactive, "interactive", {.names = Name::shortAndLong(), .help = "Keep standard input open"});
  d.flag(tty, "tty", {.names = Name::shortAndLong(), .help = "Open a TTY"});
  d.option(cwd, "cwd",
           {.names = {"-w", "--workdir", "--cwd"}, .valueName = "dir", .help = "Working directory"});
  d.option(count, "count", {.names = {Name::derivedShort(), Name::derivedLong()}, .help = "How many"});
  d.option(arch, "arch", {.help = "Architectures"});
  d.option(colour, "colour", {.help = "Colour"});
  // The optional has three states: true after --enable-cache, false after --disable-cache, and
  // empty when neither is given.
  d.flag(cache, "cache",
         {.help = "Use the cache", .inversion = ArgumentParser::FlagInversion::prefixedEnableDisable});
  // The transform takes the place of the usual conversion, so vmlinux is stored as /abs/vmlinux.
  d.option(kernel, "kernel", {.help = "Kernel path", .transform = [](std::string_view text) {
                                return "/abs/" + std::string(text);
                              }});
  // Covers both ways a transform can fail. The runtime_error for forever comes out as a usage
  // error with its text appended after the rejected value, while the ValidationError for other bad
  // input keeps its own message. A number such as 30 is returned as it is.
  d.option(timeout, "timeout", {.help = "Seconds", .transform = [](std::string_view text) -> std::int64_t {
                                  if (text == "forever") throw std::runtime_error("no end");
                                  auto value = ArgumentParser::ArgumentValue<std::int64_t>::parse(text);
                                  if (!value)
                                    throw ValidationError("Invalid timeout value: " + std::string(text));
                                  return *value;
                                }});
  d.group(inner, {.title = "Inner options"});
  d.flag(noInner, "noInner", {.help = "No inner options"});
}

void Options::validate() {
  // Logged before the check, so the entry is there even when validation throws.
  validationLog().push_back("options");
  // Runs after the inner group's values are set, so the order of the words does not matter. For
  // domain it is presence that counts: an empty domain conflicts as well.
  if (noInner && (!inner.tags.empty() || inner.domain))
    throw ValidationError("`--no-inner` cannot be used with `--tag` or `--domain`");
}

namespace {

template <class T>
std::string text(const std::optional<T>& value) {
  if (!value) return "-";
  // The branches must be if constexpr: std::to_string has no overload for std::string, so that
  // branch may not be compiled for it.
  if constexpr (std::is_same_v<T, std::string>) {
    return *value;
  } else if constexpr (std::is_same_v<T, bool>) {
    return *value ? "true" : "false";
  } else {
    return std::to_string(*value);
  }
}

std::string text(const std::vector<std::string>& list) {
  std::string result = "[";
  // The comma goes before each item but the first: two items give [a,b] and an empty list gives
  // [].
  for (std::size_t i = 0; i < list.size(); ++i) result += (i ? "," : "") + list[i];
  return result + "]";
}

}  // namespace

// The parsing tests hold this line as literal text, so field names, order and spacing have to stay
// in step with it. They also find fields by the single space between them.
std::string printed(const Options& o) {
  return "env=" + text(o.env) + " uid=" + text(o.uid) + " i=" + (o.interactive ? "1" : "0") +
         " t=" + (o.tty ? "1" : "0") + " cwd=" + text(o.cwd) + " count=" + std::to_string(o.count) +
         " arch=" + text(o.arch) + " colour=" + ArgumentParser::ArgumentValue<Colour>::text(o.colour) +
         " cache=" + text(o.cache) + " kernel=" + text(o.kernel) + " timeout=" + text(o.timeout) +
         " tags=" + text(o.inner.tags) + " domain=" + text(o.inner.domain) +
         " noInner=" + (o.noInner ? "1" : "0");
}

}  // namespace sample
