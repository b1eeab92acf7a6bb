/*
 * Translates a service's ports, volumes and networks into run arguments appended to the caller's
 * list. The port and volume readers go through their list entry by entry and accept a short string
 * form, cut at its colons, and a long mapping form, read by key. An entry that cannot be expressed
 * is left out with a warning in many cases, and the entries after it are still handled, so one bad
 * entry does not stop the rest.
 */
#include "Tarnwick/Compose/ComposeReader.h"
#include "Tarnwick/Compose/ComposeText.h"

namespace Compose {

namespace {

// Empty pieces are dropped, so "a::b:" gives "a" and "b"; callers count what remains to tell the
// forms apart. A separator that is not found counts as the end of the text, which lets the last
// piece through and then ends the loop.
std::vector<std::string> nonEmptyPieces(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(separator, start), text.size());
    if (end > start) pieces.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

// Accepts "host:container" and "address:host:container", with an optional protocol after a slash.
// "8080:80/udp" warns and is still published as "8080:80".
void appendShortPort(const std::string& service, const std::string& spec, std::vector<std::string>& args,
                     Warnings& warnings) {
  std::string_view address = spec;
  if (const std::size_t slash = spec.find('/'); slash != std::string::npos) {
    if (spec.substr(slash + 1) != "tcp") {
      warnings.push_back(service + ": port " + spec + " — only tcp is supported, publishing as tcp");
    }
    address = address.substr(0, slash);
  }
  const auto pieces = nonEmptyPieces(address, ':');
  if (pieces.size() == 2) {
    args.insert(args.end(), {"--publish", pieces[0] + ":" + pieces[1]});
  } else if (pieces.size() > 2) {
    // Passed on uncut, because an IPv6 address has colons of its own: "[::1]:8080:80" falls into
    // four pieces, and joining them again would lose the empty ones.
    args.insert(args.end(), {"--publish", std::string(address)});
  } else {
    warnings.push_back(service + ": port \"" + spec +
                       "\" — container-only ports need an explicit host port; ignored");
  }
}

// An entry without a target is passed over silently; one without a published port warns, since no
// host port is chosen for it.
void appendLongPort(const std::string& service, const YAML::Value& entry, std::vector<std::string>& args,
                    Warnings& warnings) {
  const auto* target = entry.find("target");
  if (!target) return;
  const auto* published = entry.find("published");
  if (!published) {
    warnings.push_back(service + ": port target " + scalarString(*target) +
                       " has no published port — ignored");
    return;
  }
  std::string text = scalarString(*published) + ":" + scalarString(*target);
  if (const auto* hostIP = entry.find("host_ip")) {
    std::string host = scalarString(*hostIP);
    // Brackets keep the colons of an IPv6 address apart from those between the ports: "::1" with
    // 8080 and 80 gives "[::1]:8080:80". An address already in brackets is left as it is.
    if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
    text = host + ":" + text;
  }
  args.insert(args.end(), {"--publish", text});
}

}  // namespace

void appendPorts(const std::string& service, const YAML::Value* ports,
                 std::vector<std::string>& managementArgs, Warnings& warnings) {
  if (!ports || !ports->isList()) return;
  for (const auto& entry : ports->items) {
    if (entry.isString()) {
      appendShortPort(service, entry.string, managementArgs, warnings);
    } else if (entry.isStringMapping()) {
      appendLongPort(service, entry, managementArgs, warnings);
    }
  }
}

std::string mountSpec(const std::string& source, const std::string& target, bool readonly,
                      const std::optional<std::string>& baseDir) {
  // The spelling of the source alone decides the type; the file system is not consulted. "./data"
  // is a path and is resolved against the base directory, while "data" names a volume and is kept
  // as written.
  const bool hostPath = source.starts_with('/') || source.starts_with('~') || source.starts_with("./") ||
                        source.starts_with("../");
  std::string resolved = source;
  if (hostPath) resolved = Text::absolute(Text::expandingTilde(source), baseDir);
  std::string text =
      std::string("type=") + (hostPath ? "bind" : "volume") + ",source=" + resolved + ",target=" + target;
  if (readonly) text += ",readonly";
  return text;
}

void appendVolumes(const std::string& service, const YAML::Value* volumes,
                   const std::optional<std::string>& baseDir, std::vector<std::string>& managementArgs,
                   Warnings& warnings) {
  if (!volumes || !volumes->isList()) return;
  for (const auto& entry : volumes->items) {
    if (entry.isString()) {
      auto pieces = nonEmptyPieces(entry.string, ':');
      bool readonly = false;
      // The third piece is a comma-separated option list, of which "ro" alone has an effect:
      // "data:/var/lib:ro,z" mounts the volume read-only. It is removed so that source and target
      // remain for the check below.
      if (pieces.size() == 3) {
        for (const auto& option : nonEmptyPieces(pieces[2], ',')) readonly = readonly || option == "ro";
        pieces.pop_back();
      }
      // A lone path, or more than three pieces, ends in the warning.
      if (pieces.size() == 2) {
        managementArgs.insert(managementArgs.end(),
                              {"--mount", mountSpec(pieces[0], pieces[1], readonly, baseDir)});
      } else {
        warnings.push_back(service + ": volume \"" + entry.string +
                           "\" — anonymous volumes not supported; ignored");
      }
    } else if (entry.isStringMapping()) {
      const auto* type = entry.find("type");
      const auto* target = entry.find("target");
      // Both keys are needed to build any argument; an entry lacking either is skipped without a
      // warning.
      if (!type || !type->isString() || !target || !target->isString()) continue;
      const auto* sourceValue = entry.find("source");
      const std::string source = sourceValue && sourceValue->isString() ? sourceValue->string : "";
      const auto* readOnlyValue = entry.find("read_only");
      const bool readonly = readOnlyValue && readOnlyValue->isBool() && readOnlyValue->boolean;
      // A volume without a source would be anonymous, so it falls through to the warning at the
      // end.
      if (type->string == "bind" || (type->string == "volume" && !source.empty())) {
        managementArgs.insert(managementArgs.end(),
                              {"--mount", mountSpec(source, target->string, readonly, baseDir)});
      } else if (type->string == "tmpfs") {
        // Takes the target alone; a source or read-only setting has no effect here.
        managementArgs.insert(managementArgs.end(), {"--tmpfs", target->string});
      } else {
        warnings.push_back(service + ": volume type \"" + type->string + "\" not supported — ignored");
      }
    }
  }
}

void appendNetworks(const std::string& service, const YAML::Value* networks,
                    const std::set<std::string>& declaredNetworks, std::vector<std::string>& managementArgs,
                    Warnings& warnings) {
  if (!networks) return;
  std::vector<std::string> names;
  if (networks->isList()) {
    for (const auto& item : networks->items) names.push_back(scalarString(item));
  } else if (networks->isStringMapping()) {
    for (const auto& key : networks->keys) names.push_back(key.string);
    // Sorted so that the arguments do not depend on the order of the mapping's keys; a list keeps
    // the order it was written in.
    std::sort(names.begin(), names.end());
  } else {
    warnings.push_back(service + ": unrecognized networks format — ignored");
    return;
  }
  std::size_t attached = 0;
  for (const auto& name : names) {
    // The default network needs no argument and is not counted, so "default" with one other
    // network does not raise the warning about several.
    if (name == "default") continue;
    ++attached;
    if (!declaredNetworks.contains(name)) {
      // The warning does not hold the network back: its argument is added all the same.
      warnings.push_back(service + ": network \"" + name + "\" not declared top-level — will be created");
    }
    managementArgs.insert(managementArgs.end(), {"--network", name});
  }
  if (attached > 1) {
    warnings.push_back(
        service +
        ": multiple networks — the platform attaches all, but cross-network aliasing is not supported");
  }
}

}  // namespace Compose
