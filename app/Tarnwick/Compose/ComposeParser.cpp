/*
 * Turns compose text into a Plan: the text is loaded as YAML, variables are substituted across the
 * tree, and each service mapping goes to a short-lived ServiceReader that builds that service's
 * option lists and its own warnings. parse then orders the collected service plans by dependency
 * and checks conditions that need more than one service. Problems that make the plan unusable are
 * thrown as Error and end the parse, while many unsupported or malformed details only add a
 * warning and are dropped. Substitution has to come before the reading, since the readers take
 * names, paths and values as final.
 */
#include "Tarnwick/Compose/ComposeParser.h"

#include <algorithm>
#include <array>

#include "Tarnwick/Compose/ComposeError.h"
#include "Tarnwick/Compose/ComposeReader.h"
#include "Tarnwick/Compose/ComposeText.h"

namespace Compose {

namespace {

using YAML::Value;

// Keys that draw no "is ignored" warning in parse. "version" is accepted here although parse takes
// nothing from it.
constexpr std::array<std::string_view, 5> topLevelKeys = {"services", "volumes", "networks", "version",
                                                          "name"};
// Keys that draw no "not supported" warning in ServiceReader::read. The list is separate from the
// methods that read the keys, so a newly read key must be added here too, and the array size
// raised with it, or the service is warned about a key that was in fact used.
constexpr std::array<std::string_view, 20> serviceKeys = {
    "image",       "container_name", "environment",       "env_file",    "user",
    "working_dir", "ports",          "volumes",           "networks",    "cpus",
    "mem_limit",   "deploy",         "command",           "entrypoint",  "depends_on",
    "profiles",    "healthcheck",    "stop_grace_period", "stop_signal", "build"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& keys, const std::string& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Names declared in a top-level section, with the subset marked external; external names stay in
// `names` as well.
struct Declarations {
  std::vector<std::string> names;
  std::set<std::string> external;
};

// Collects the keys of a top-level section such as "volumes". A section that is absent or not a
// mapping gives an empty result without a warning. keys and items run in parallel, so index i
// pairs a name with its definition.
Declarations declared(const Value& root, std::string_view key) {
  Declarations result;
  const Value* value = root.find(key);
  if (!value || !value->isStringMapping()) return result;
  for (std::size_t i = 0; i < value->keys.size(); ++i) {
    result.names.push_back(value->keys[i].string);
    const Value* external = value->items[i].find("external");
    // Only a boolean true marks a name as external; an "external" of another type leaves it an
    // ordinary declaration.
    if (external && external->isBool() && external->boolean) result.external.insert(value->keys[i].string);
  }
  // Plan promises its volume and network names in ascending order, and they are moved there from
  // here without another sort.
  std::sort(result.names.begin(), result.names.end());
  return result;
}

// Warnings travel beside the plan so that parse can merge them into the list of the whole file.
struct ServiceResult {
  ServicePlan plan;
  Warnings warnings;
};

// One env_file reference; a missing file is an error when `required` is set and is skipped
// otherwise.
struct EnvFileEntry {
  std::string path;
  bool required = true;
};

// Builds the plan of one service. It keeps references to the arguments of its constructor, so they
// must outlive it; parse meets this by using it as a temporary within one statement. The read
// methods share result_, and the order of their calls fixes the order of options within each
// argument list.
class ServiceReader {
 public:
  ServiceReader(const std::string& key, const Value& svc, const std::string& project,
                const std::set<std::string>& declaredNetworks, const std::optional<std::string>& baseDir,
                const Environment& environment)
      : key_(key),
        svc_(svc),
        project_(project),
        declaredNetworks_(declaredNetworks),
        baseDir_(baseDir),
        environment_(environment) {}

  // Meant to be called once per reader, because it moves result_ out at the end. Image and
  // container name come first, so a service without either image or build throws before the rest
  // is read.
  ServiceResult read() {
    ServicePlan& plan = result_.plan;
    plan.service = key_;
    readImageAndBuild();
    readContainerName();
    // Runs before "user" and "working_dir" so that the "--env" pairs lead processArgs.
    readEnvironment();
    if (const Value* user = svc_.find("user"); user && user->isString())
      append(plan.processArgs, "--user", user->string);
    if (const Value* dir = svc_.find("working_dir"); dir && dir->isString()) {
      append(plan.processArgs, "--workdir", dir->string);
    }
    appendPorts(key_, svc_.find("ports"), plan.managementArgs, warnings());
    appendVolumes(key_, svc_.find("volumes"), baseDir_, plan.managementArgs, warnings());
    appendNetworks(key_, svc_.find("networks"), declaredNetworks_, plan.managementArgs, warnings());
    readResources();
    readCommandAndEntrypoint();
    readDependencies();
    readProfiles();
    readHealthcheck();
    readStopKeys();
    std::vector<std::string> keys;
    for (const auto& k : svc_.keys) keys.push_back(k.string);
    // Sorted so that the warnings come out in the same order however the file arranges its keys.
    std::sort(keys.begin(), keys.end());
    for (const auto& k : keys) {
      if (!contains(serviceKeys, k))
        warnings().push_back(key_ + ": \"" + k + "\" is not supported — ignored");
    }
    // Each container gets the project label, whatever else the service declares; for a project
    // "shop" its value is the prefix followed by "shop".
    append(plan.managementArgs, "--label", std::string(projectLabelPrefix) + project_);
    // result_ is a member, so without the explicit move the return would copy the plan and its
    // warnings.
    return std::move(result_);
  }

 private:
  Warnings& warnings() { return result_.warnings; }

  // Flag and value are pushed as two separate words. ServicePlan::paired relies on this layout
  // when it looks for the value after a flag.
  static void append(std::vector<std::string>& args, std::string flag, std::string value) {
    args.push_back(std::move(flag));
    args.push_back(std::move(value));
  }

  // An empty image string counts as no image. The image, if there is one, is passed to parseBuild;
  // without it the service runs the tag of its build.
  void readImageAndBuild() {
    std::optional<std::string> image;
    if (const Value* value = svc_.find("image"); value && value->isString() && !value->string.empty()) {
      image = value->string;
    }
    result_.plan.build = parseBuild(svc_.find("build"), key_, image, baseDir_, warnings());
    // Must precede the next line, which dereferences the build whenever the image is absent.
    if (!image && !result_.plan.build) throw Error::missingImage(key_);
    result_.plan.image = image ? *image : result_.plan.build->tag;
  }

  void readContainerName() {
    const Value* value = svc_.find("container_name");
    // Without a string container_name the name is put together from project and key: project
    // "shop" and service "web" give "shop-web". The check below covers both the given and the
    // composed name.
    result_.plan.name = value && value->isString() ? value->string : project_ + "-" + key_;
    if (!Text::isValidName(result_.plan.name)) throw Error::invalidServiceName(result_.plan.name);
  }

  // Brings the forms of env_file, a single value or a list of them, to one list in file order.
  // Entries that yield no path are dropped with a warning.
  std::vector<EnvFileEntry> envFileEntries() {
    std::vector<EnvFileEntry> entries;
    const Value* value = svc_.find("env_file");
    if (!value) return entries;
    // Pointers into the tree of svc_, which avoids copying the values and lets a lone value be
    // handled as a list of one.
    std::vector<const Value*> items;
    if (value->isList()) {
      for (const auto& item : value->items) items.push_back(&item);
    } else {
      items.push_back(value);
    }
    for (const Value* item : items) {
      if (item->isStringMapping()) {
        const Value* path = item->find("path");
        if (!path || !path->isString() || path->string.empty()) {
          warnings().push_back(key_ + ": env_file entry without a path — ignored");
          continue;
        }
        const Value* required = item->find("required");
        // Only a boolean false makes the file optional. With "required" absent or not a boolean
        // the first operand is true; with "required: false" it is false and the boolean itself
        // decides.
        entries.push_back({path->string, !(required && required->isBool()) || required->boolean});
      } else {
        const std::string text = scalarString(*item);
        if (text.empty()) {
          warnings().push_back(key_ + ": empty env_file entry — ignored");
        } else {
          entries.push_back({text, true});
        }
      }
    }
    return entries;
  }

  // Gathers variables from the env files and from "environment" and emits them as "--env" pairs.
  // An explicit entry replaces a file's value of the same name, so a name coming from both is not
  // passed twice.
  void readEnvironment() {
    Environment fromFiles;
    for (const auto& entry : envFileEntries()) {
      // A leading tilde is expanded before the path is made absolute against baseDir, so that the
      // tilde is not taken for a relative path.
      const std::string path = Text::absolute(Text::expandingTilde(entry.path), baseDir_);
      const auto text = readTextFile(path);
      if (!text) {
        if (entry.required) throw Error::envFileNotFound(path);
        continue;
      }
      // Gets the values gathered from the earlier files along with the environment. The assignment
      // below lets a later file override an earlier one: A=1 in the first and A=2 in the second
      // end as A=2.
      DotEnvResult parsed = parseDotEnv(*text, environment_, fromFiles);
      for (auto& [name, value] : parsed.values) fromFiles[name] = std::move(value);
      warnings().insert(warnings().end(), parsed.warnings.begin(), parsed.warnings.end());
    }

    std::vector<std::string> explicitPairs;
    std::set<std::string> explicitKeys;
    const Value* value = svc_.find("environment");
    if (value && value->isStringMapping()) {
      // Going through a map puts the pairs in ascending order of name, independent of the order in
      // the file.
      std::map<std::string, std::string> sorted;
      for (std::size_t i = 0; i < value->keys.size(); ++i) {
        sorted[value->keys[i].string] = scalarString(value->items[i]);
      }
      for (const auto& [name, text] : sorted) {
        explicitPairs.push_back(name + "=" + text);
        explicitKeys.insert(name);
      }
    } else if (value && value->isList()) {
      for (const auto& item : value->items) {
        const std::string text = scalarString(item);
        // The name ends at the first equals sign, so "OPTS=a=b" defines OPTS with the value "a=b".
        if (const std::size_t equals = text.find('='); equals != std::string::npos) {
          explicitPairs.push_back(text);
          explicitKeys.insert(text.substr(0, equals));
        } else if (auto found = environment_.find(text); found != environment_.end()) {
          explicitPairs.push_back(text + "=" + found->second);
          explicitKeys.insert(text);
        } else if (!fromFiles.contains(text)) {
          warnings().push_back(key_ + ": environment variable " + text + " is not set — omitted");
        }
      }
    } else if (value) {
      warnings().push_back(key_ + ": unrecognized environment format — ignored");
    }

    auto& args = result_.plan.processArgs;
    for (const auto& [name, text] : fromFiles) {
      if (!explicitKeys.contains(name)) append(args, "--env", name + "=" + text);
    }
    for (const auto& pair : explicitPairs) append(args, "--env", pair);
  }

  // Reads the limits from the service's own keys and then from deploy.resources.limits. If both
  // places set a limit, the flag is appended twice, with the value from "deploy" last.
  void readResources() {
    auto& args = result_.plan.resourceArgs;
    if (const Value* cpus = svc_.find("cpus")) append(args, "--cpus", scalarString(*cpus));
    if (const Value* memory = svc_.find("mem_limit")) append(args, "--memory", scalarString(*memory));
    const Value* deploy = svc_.find("deploy");
    // Each level is looked up only if the one above was found, so a partial "deploy" section
    // simply yields no limits.
    const Value* resources = deploy ? deploy->find("resources") : nullptr;
    const Value* limits = resources ? resources->find("limits") : nullptr;
    if (limits && limits->isStringMapping()) {
      if (const Value* cpus = limits->find("cpus")) append(args, "--cpus", scalarString(*cpus));
      if (const Value* memory = limits->find("memory")) append(args, "--memory", scalarString(*memory));
    }
  }

  // Fits two compose lists to a command line that takes a single entrypoint word. The first word
  // goes to "--entrypoint" and the others are put before the command: entrypoint ["python", "-m"]
  // with command ["app"] gives "--entrypoint python" and commandArgs "-m app".
  void readCommandAndEntrypoint() {
    std::vector<std::string> command;
    if (const Value* value = svc_.find("command")) {
      if (value->isString()) {
        command = shellSplit(value->string);
      } else if (value->isList()) {
        for (const auto& item : value->items) command.push_back(scalarString(item));
      } else {
        warnings().push_back(key_ + ": unrecognized command format — ignored");
      }
    }
    if (const Value* value = svc_.find("entrypoint")) {
      std::vector<std::string> entrypoint;
      // Keeps a value of the wrong format from also being reported as an empty entrypoint.
      bool recognised = true;
      if (value->isString()) {
        entrypoint = shellSplit(value->string);
      } else if (value->isList()) {
        for (const auto& item : value->items) entrypoint.push_back(scalarString(item));
      } else {
        recognised = false;
        warnings().push_back(key_ + ": unrecognized entrypoint format — ignored");
      }
      if (recognised && entrypoint.empty()) warnings().push_back(key_ + ": entrypoint is empty — ignored");
      // An empty entrypoint has no front(), and begin() + 1 would run past its end; in that case
      // the command stays as it was read.
      if (!entrypoint.empty()) {
        append(result_.plan.managementArgs, "--entrypoint", entrypoint.front());
        command.insert(command.begin(), entrypoint.begin() + 1, entrypoint.end());
      }
    }
    result_.plan.commandArgs = std::move(command);
  }

  // Fills dependsOn from the list form, where each dependency only has to be started, or from the
  // mapping form, where an entry may name its condition.
  void readDependencies() {
    const Value* value = svc_.find("depends_on");
    if (!value) return;
    auto& dependsOn = result_.plan.dependsOn;
    if (value->isList()) {
      for (const auto& item : value->items) dependsOn[scalarString(item)] = DependsCondition::started;
      return;
    }
    if (!value->isStringMapping()) return;
    // Sorts indices instead of the keys themselves, because keys and items must stay paired. Keys
    // [redis, db] give the order [1, 0], so db is handled first. dependsOn is a sorted map anyway;
    // what this settles is the order of the warnings.
    std::vector<std::size_t> order(value->keys.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return value->keys[a].string < value->keys[b].string; });
    for (std::size_t i : order) {
      const std::string& dependency = value->keys[i].string;
      const Value& entry = value->items[i];
      // Stays in force when the entry is no mapping or its condition is missing, not a string or
      // unknown.
      DependsCondition condition = DependsCondition::started;
      if (entry.isStringMapping()) {
        if (const Value* text = entry.find("condition"); text && text->isString()) {
          if (auto known = dependsConditionFromRawValue(text->string)) {
            condition = *known;
          } else {
            warnings().push_back(key_ + ": depends_on " + dependency + " condition \"" + text->string +
                                 "\" is unknown — treating as service_started");
          }
        }
        // Only draws a warning; the dependency is still recorded below and orders the services
        // like the others.
        if (const Value* required = entry.find("required");
            required && required->isBool() && !required->boolean) {
          warnings().push_back(key_ + ": depends_on " + dependency +
                               " \"required: false\" is not supported — dependency treated as required");
        }
      }
      dependsOn[dependency] = condition;
    }
  }

  void readProfiles() {
    const Value* value = svc_.find("profiles");
    if (!value) return;
    // Leaves profiles empty, which ServicePlan treats as always enabled, so a malformed value does
    // not switch the service off.
    if (!value->isList()) {
      warnings().push_back(key_ + ": unrecognized profiles format — ignored");
      return;
    }
    for (const auto& item : value->items) result_.plan.profiles.push_back(scalarString(item));
  }

  void readHealthcheck() {
    const Value* value = svc_.find("healthcheck");
    if (!value) return;
    // Leaves the healthcheck unset. If another service waits for this one to be healthy, parse
    // later throws missingHealthcheck.
    if (!value->isStringMapping()) {
      warnings().push_back(key_ + ": unrecognized healthcheck format — ignored");
      return;
    }
    result_.plan.healthcheck = parseHealthcheck(key_, *value, warnings());
  }

  void readStopKeys() {
    if (const Value* value = svc_.find("stop_grace_period")) {
      const std::string text = scalarString(*value);
      // parseDuration refuses a bare number, so "10" ends in the warning while "10s" sets 10
      // seconds. On failure stopGracePeriod stays unset.
      if (auto seconds = parseDuration(text)) {
        result_.plan.stopGracePeriod = *seconds;
      } else {
        warnings().push_back(key_ + ": stop_grace_period \"" + text +
                             "\" is not a duration — using the default");
      }
    }
    if (const Value* value = svc_.find("stop_signal")) result_.plan.stopSignal = scalarString(*value);
  }

  const std::string& key_;
  const Value& svc_;
  const std::string& project_;
  const std::set<std::string>& declaredNetworks_;
  const std::optional<std::string>& baseDir_;
  const Environment& environment_;
  ServiceResult result_;
};

}  // namespace

// Splits at spaces and tabs outside quotes and drops the quote characters: sh -c "echo hi" becomes
// the words sh, -c and echo hi. Within one kind of quote the other kind is an ordinary character.
// Backslashes have no special meaning, and an unclosed quote runs to the end of the text.
std::vector<std::string> shellSplit(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  // Tells a word that is empty from no word at all: a pair of quotes with nothing between them
  // yields an empty word, while a run of spaces yields none.
  bool started = false;
  char quote = 0;
  for (char c : text) {
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
      started = true;
    } else if (c == ' ' || c == '\t') {
      if (started) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it must be cleared before the next word
      // is collected.
      word.clear();
      started = false;
    } else {
      word += c;
      started = true;
    }
  }
  // The last word has no separator after it and would otherwise be lost.
  if (started) words.push_back(std::move(word));
  return words;
}

Plan parse(std::string_view text, const std::string& projectName, const std::optional<std::string>& baseDir,
           const Environment& environment) {
  const std::optional<Value> loaded = YAML::load(text);
  if (!loaded || !loaded->isStringMapping()) throw Error::notAMapping();

  Plan plan;
  std::set<std::string> warned;
  const Value root = interpolate(*loaded, environment, warned, plan.warnings);
  // Substitution produces a new tree, so its shape is checked again. The pointers taken from here
  // on point into root, which lives until the function returns.
  if (!root.isStringMapping()) throw Error::notAMapping();

  const Value* services = root.find("services");
  if (!services || !services->isStringMapping() || services->keys.empty()) throw Error::noServices();
  for (const auto& key : root.keys) {
    if (!contains(topLevelKeys, key.string))
      plan.warnings.push_back("top-level \"" + key.string + "\" is ignored");
  }
  const Value* name = root.find("name");
  plan.project = name && name->isString() ? name->string : projectName;
  if (!Text::isValidName(plan.project)) throw Error::invalidServiceName(plan.project);

  Declarations volumes = declared(root, "volumes");
  Declarations networks = declared(root, "networks");
  // Copied here because networks.names is moved into the plan at the end, while each ServiceReader
  // needs the set for its lookups.
  const std::set<std::string> declaredNetworks(networks.names.begin(), networks.names.end());

  std::map<std::string, ServicePlan> kept;
  for (std::size_t i = 0; i < services->keys.size(); ++i) {
    const std::string& key = services->keys[i].string;
    // A malformed key is an error even where the service itself would be skipped just below.
    if (!Text::isValidName(key)) throw Error::invalidServiceName(key);
    if (!services->items[i].isStringMapping()) {
      plan.warnings.push_back("service \"" + key + "\" is not a mapping — skipped");
      continue;
    }
    ServiceResult service =
        ServiceReader(key, services->items[i], plan.project, declaredNetworks, baseDir, environment).read();
    plan.warnings.insert(plan.warnings.end(), service.warnings.begin(), service.warnings.end());
    kept.emplace(key, std::move(service.plan));
  }
  // Reached with nothing kept when no service was a mapping; the plan would then have nothing to
  // run.
  if (kept.empty()) throw Error::noServices();

  // kept is sorted by key, so topoSort gets its names and dependency lists in ascending order,
  // whatever order the file uses.
  std::vector<std::string> names;
  std::map<std::string, std::vector<std::string>> dependsOn;
  for (const auto& [key, service] : kept) {
    names.push_back(key);
    auto& dependencies = dependsOn[key];
    for (const auto& [dependency, condition] : service.dependsOn) dependencies.push_back(dependency);
  }
  const std::vector<std::string> order = topoSort(names, dependsOn);
  // Waiting for "healthy" makes sense only if the dependency has a healthcheck. This can be tested
  // only after all services are read, since a dependency may stand later in the file, and it must
  // come before the plans are moved out of kept.
  for (const auto& key : order) {
    const ServicePlan& service = kept.at(key);
    for (const auto& [dependency, condition] : service.dependsOn) {
      if (condition == DependsCondition::healthy && !kept.at(dependency).healthcheck) {
        throw Error::missingHealthcheck(key, dependency);
      }
    }
  }

  plan.volumes = std::move(volumes.names);
  plan.networks = std::move(networks.names);
  plan.externalVolumes = std::move(volumes.external);
  plan.externalNetworks = std::move(networks.external);
  // Moves the plans out in dependency order; kept holds only moved-from plans afterwards.
  for (const auto& key : order) plan.services.push_back(std::move(kept.at(key)));
  // A full copy: right after parsing both lists are equal, and `selecting` is what narrows a plan
  // to some of its services.
  plan.allServices = plan.services;
  return plan;
}

}  // namespace Compose
