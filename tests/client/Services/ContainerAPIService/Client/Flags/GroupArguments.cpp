/*
 * Turns option groups back into command line words, so that tests can compare a parsed group as
 * text. One overload per group passes its fields to a Printer, which adds words where a field is
 * set or differs from its default; Progress does this check itself. Management places the words of
 * its nested DNS group between those of two printers. The order of the calls is the order of the
 * words, and the expected texts in the parsing tests depend on it.
 */
#include "GroupArguments.h"

#include <optional>

namespace flagstests {

namespace Flags = ContainerAPIClient::Flags;

namespace {

class Printer {
 public:
  void list(const char* name, const std::vector<std::string>& values) {
    // The name is repeated for each value: two nameservers a and b give --dns a --dns b, and an
    // empty list gives nothing.
    for (const std::string& value : values) words_.insert(words_.end(), {name, value});
  }
  template <class T>
  void single(const char* name, const std::optional<T>& value) {
    // Tests whether a value is present, not what it is, so a cpus value of 0 is still printed.
    if (value) words_.insert(words_.end(), {name, text(*value)});
  }
  template <class T>
  void single(const char* name, const T& value, const T& byDefault) {
    // For fields with no unset state. A value given explicitly but equal to the default leaves no
    // trace, so "--scheme https" prints nothing.
    if (value != byDefault) words_.insert(words_.end(), {name, text(value)});
  }
  void flag(const char* name, bool on) {
    if (on) words_.push_back(name);
  }
  // Callable only on an rvalue, so callers write std::move(p) and show that the printer is used
  // up.
  std::vector<std::string> words() && { return std::move(words_); }

 private:
  // Overload resolution prefers this non-template for strings, which std::to_string doesn't take.
  static std::string text(const std::string& value) { return value; }
  template <class Number>
  static std::string text(Number value) {
    return std::to_string(value);
  }
  std::vector<std::string> words_;
};

}  // namespace

std::vector<std::string> arguments(const Flags::Process& group) {
  Printer p;
  p.list("--env", group.env);
  p.list("--env-file", group.envFile);
  p.single("--gid", group.gid);
  p.flag("--interactive", group.interactive);
  p.flag("--tty", group.tty);
  p.single("--user", group.user);
  p.single("--uid", group.uid);
  p.single("--cwd", group.cwd);
  p.list("--ulimit", group.ulimits);
  return std::move(p).words();
}

std::vector<std::string> arguments(const Flags::Resource& group) {
  Printer p;
  p.single("--cpus", group.cpus);
  p.single("--memory", group.memory);
  return std::move(p).words();
}

std::vector<std::string> arguments(const Flags::DNS& group) {
  Printer p;
  p.list("--dns", group.nameservers);
  p.single("--dns-domain", group.domain);
  p.list("--dns-option", group.options);
  p.list("--dns-search", group.searchDomains);
  return std::move(p).words();
}

std::vector<std::string> arguments(const Flags::Management& group) {
  // The default arch depends on the host, so it's read from a fresh group and not written here as
  // a literal.
  const Flags::Management byDefault;
  Printer p;
  p.single("--arch", group.arch, byDefault.arch);
  p.list("--cap-add", group.capAdd);
  p.list("--cap-drop", group.capDrop);
  p.single("--cidfile", group.cidfile, byDefault.cidfile);
  p.flag("--detach", group.detach);
  // Empties the first printer here so that the DNS words can follow --detach.
  std::vector<std::string> words = std::move(p).words();
  for (std::string& word : arguments(group.dns)) words.push_back(std::move(word));
  Printer q;
  q.single("--entrypoint", group.entrypoint);
  q.flag("--init", group.useInit);
  q.single("--init-image", group.initImage);
  q.single("--kernel", group.kernel);
  q.list("--kernel-arg", group.kernelArgs);
  q.list("--label", group.labels);
  q.list("--masked-path", group.maskedPaths);
  q.list("--mount", group.mounts);
  q.single("--name", group.name);
  q.list("--network", group.networks);
  q.flag("--no-dns", group.dnsDisabled);
  q.single("--os", group.os, byDefault.os);
  q.list("--publish", group.publishPorts);
  q.single("--platform", group.platform);
  q.list("--publish-socket", group.publishSockets);
  q.flag("--read-only", group.readOnly);
  q.list("--read-only-path", group.readonlyPaths);
  q.flag("--rm", group.remove);
  q.flag("--rosetta", group.rosetta);
  q.single("--runtime", group.runtime);
  q.flag("--ssh", group.ssh);
  q.single("--shm-size", group.shmSize);
  q.list("--tmpfs", group.tmpFs);
  q.flag("--virtualization", group.virtualization);
  q.list("--volume", group.volumes);
  for (std::string& word : std::move(q).words()) words.push_back(std::move(word));
  return words;
}

std::vector<std::string> arguments(const Flags::Registry& group) {
  Printer p;
  // T is deduced from both arguments, so a bare literal would conflict with the std::string field.
  p.single("--scheme", group.scheme, std::string("https"));
  return std::move(p).words();
}

std::vector<std::string> arguments(const Flags::Logging& group) {
  Printer p;
  p.flag("--debug", group.debug);
  return std::move(p).words();
}

std::vector<std::string> arguments(const Flags::ImageFetch& group) {
  Printer p;
  p.single("--max-concurrent-downloads", group.maxConcurrentDownloads, std::int64_t{3});
  return std::move(p).words();
}

std::vector<std::string> arguments(const Flags::Progress& group) {
  std::vector<std::string> words;
  // The value is an enum, which Printer can't turn into text, so rawValue supplies the word.
  if (group.progress != Flags::Progress::ProgressType::auto_)
    words = {"--progress", std::string(Flags::rawValue(group.progress))};
  return words;
}

std::string quoted(const std::vector<std::string>& words) {
  std::string text;
  // Even an empty word adds its two quotes, so text is empty only before the first word. Quotes
  // inside a word aren't escaped.
  for (const std::string& word : words) text += (text.empty() ? "'" : " '") + word + "'";
  return text;
}

}  // namespace flagstests
