// The parser's build sections, env files, entrypoints with their command
// previews, stop keys and external declarations.
#include "Tarnwick/Compose/ComposeParser.h"
#include "Tarnwick/Main/SelfTest/CheckSupport.h"
#include "Tarnwick/Main/SelfTest/Checks.h"
#include "Tarnwick/Main/SelfTest/ComposeCheckSupport.h"
#include "Tarnwick/Main/SelfTest/ErrorText.h"

namespace SelfTest::Checks {

namespace {

using Names = std::vector<std::string>;

// Three cases: a build given as a bare path, a build map with its own Dockerfile and an image
// name, and a service with an image and no build.
const char* const buildFixture =
    "name: narvo-selftest-build\nservices:\n  fromstr:\n    build: ./svc\n  frommap:\n    build:\n      "
    "context: "
    "./ctx\n      dockerfile: Dockerfile.dev\n      args: [FOO=bar]\n    image: myorg/app:1.2\n  "
    "buildandnothing:\n    image: alpine:latest";

// The env_file list mixes a plain path, a map with a path, and an absent file marked as not
// required. FALLBACK is listed without a value, so its value has to come from a file.
const char* const listFormFixture =
    "services:\n  app:\n    image: alpine\n    env_file:\n      - base.env\n      - path: sub/more.env\n     "
    " - { "
    "path: missing.env, required: false }\n    environment: [OVERLAP=explicit, FALLBACK]";

// Covers one word, a string with an argument, a list combined with a command, and the two empty
// forms, "" and [].
const char* const entrypointFixture =
    "services:\n  s: {image: x, entrypoint: /entry.sh}\n  multi: {image: x, entrypoint: /entry.sh --flag}\n  "
    "l:\n "
    "   image: x\n    entrypoint: [/bin/sh, -c, \"echo hi\"]\n    command: [more]\n  e: {image: x, "
    "entrypoint: "
    "\"\"}\n  el: {image: x, entrypoint: []}";

const char* const stopKeysFixture =
    "services:\n  a:\n    image: x\n    stop_grace_period: 1m30s\n    stop_signal: SIGUSR1\n  b:\n    image: "
    "y\n "
    "   stop_grace_period: soonish\nvolumes:\n  keep: { external: true }\n  mine:\nnetworks:\n  theirs: { "
    "external: "
    "true }\n  ours:";

// A service's management arguments without the project label pairs in
// front of what follows them.
Names flags(const Compose::ServicePlan* service) {
  // A null service gives an empty list, so a caller that needs the service to exist tests the
  // pointer itself.
  if (!service) return {};
  Names arguments = service->managementArgs;
  while (true) {
    const auto label = std::find(arguments.begin(), arguments.end(), "--label");
    // Stops when no label is left, and also when "--label" is the last element, because the next
    // line reads the element after it.
    if (label == arguments.end() || label + 1 == arguments.end()) return arguments;
    if (!(label + 1)->starts_with("com.narvo.compose.project=")) return arguments;
    // Erasing invalidates the iterators, so the loop searches again from the start. For example
    // --entrypoint, /entry.sh, --label, com.narvo.compose.project=entry becomes --entrypoint,
    // /entry.sh. The first label of another kind ends the loop and stays in the list.
    arguments.erase(label, label + 2);
  }
}

const Names& commandOf(const Compose::ServicePlan* service) {
  // The function returns a reference, so the empty list for a null service must outlive the call.
  static const Names none;
  return service ? service->commandArgs : none;
}

}  // namespace

void composeBuildParsing() {
  const auto plan = Compose::parse(buildFixture, "ignored", "/proj", {});
  const auto* fromString = serviceNamed(plan, "fromstr");
  if (!fromString || !fromString->build) fail("string build: not parsed");
  // With base directory /proj, ./svc becomes /proj/svc. The Dockerfile name defaults to Dockerfile
  // inside that context, and without an image key the tag is the service name with :latest.
  const auto& simple = *fromString->build;
  if (simple.context != "/proj/svc" || simple.dockerfile != "/proj/svc/Dockerfile" ||
      simple.tag != "fromstr:latest")
    fail("string build resolved wrong: " + buildText(fromString->build));
  const auto* fromMap = serviceNamed(plan, "frommap");
  if (!fromMap || !fromMap->build) fail("map build: not parsed");
  const auto& full = *fromMap->build;
  // The Dockerfile is resolved against the context and not against /proj, giving
  // /proj/ctx/Dockerfile.dev. The image key serves both as the build's tag and as the image the
  // service runs.
  if (full.context != "/proj/ctx" || full.dockerfile != "/proj/ctx/Dockerfile.dev" ||
      full.tag != "myorg/app:1.2" || full.args != Names{"FOO=bar"} || fromMap->image != "myorg/app:1.2")
    fail("map build resolved wrong: " + buildText(fromMap->build) + ", image " + quotedText(fromMap->image));
  if (const auto* imageOnly = serviceNamed(plan, "buildandnothing"); imageOnly && imageOnly->build)
    fail("image-only service got a spurious build spec");
}

void composeEnvFileEntrypoint() {
  TemporaryTree directory("narvo-selftest-envfile-");
  const auto base = directory.path().string();
  std::filesystem::create_directories(directory.path() / "sub");
  // INTERP refers to a key set earlier in the same file and becomes one-two. RAW refers to a name
  // defined nowhere, so it becomes empty and causes a warning.
  writeTextAtomically(directory.path() / "base.env",
                      "BASE=one\nSHARED=base\nINTERP=${BASE}-two\nRAW=${NOT_INTERPOLATED}");
  // The second file overrides SHARED from the first, and CROSS uses BASE across the file boundary,
  // so values read earlier must be visible while later files are read.
  writeTextAtomically(directory.path() / "sub" / "more.env",
                      "SHARED=later\nEXTRA=two\nOVERLAP=file\nFALLBACK=fromfile\nCROSS=${BASE}-cross");

  const auto listForm = Compose::parse(listFormFixture, "envfile", base, {});
  const auto& merged = listForm.services.at(0).processArgs;
  // The values from files come first, sorted by name, and the environment entry follows.
  // OVERLAP=file is replaced by the explicit value, so it appears once, at the end. FALLBACK has
  // no value under environment and keeps fromfile.
  if (merged != Names{"--env", "BASE=one", "--env", "CROSS=one-cross", "--env", "EXTRA=two", "--env",
                      "FALLBACK=fromfile", "--env", "INTERP=one-two", "--env", "RAW=", "--env",
                      "SHARED=later", "--env", "OVERLAP=explicit"})
    fail("env_file merge wrong: " + listText(merged));
  // Exactly one warning is expected, for the undefined name; the absent missing.env must stay
  // silent because it is marked required: false.
  if (listForm.warnings.size() != 1 || !anyContains(listForm.warnings, "\"NOT_INTERPOLATED\""))
    fail("env_file interpolation warning wrong: " + listText(listForm.warnings));

  // A single path must work like a list of one. Without the second file SHARED keeps base, and the
  // keys of more.env do not appear.
  const auto stringForm =
      Compose::parse("services: {app: {image: alpine, env_file: base.env}}", "envfile", base, {});
  const auto& single = stringForm.services.at(0).processArgs;
  if (single !=
      Names{"--env", "BASE=one", "--env", "INTERP=one-two", "--env", "RAW=", "--env", "SHARED=base"})
    fail("env_file string form wrong: " + listText(single));

  // Stays empty if the parse does not throw, which the test after the try block reports. Errors of
  // another kind are passed on unchanged, so they are not mistaken for the expected rejection.
  std::optional<std::string> missingPath;
  try {
    Compose::parse("services: {app: {image: alpine, env_file: nope.env}}", "envfile", base, {});
  } catch (const Compose::Error& error) {
    if (error.kind() != Compose::Error::Case::envFileNotFound) throw;
    missingPath = error.name();
  }
  if (!missingPath) fail("missing env_file not rejected");
  if (!missingPath->ends_with("/nope.env"))
    fail("env_file path not resolved against the compose dir: " + *missingPath);

  const auto entry = Compose::parse(entrypointFixture, "entry", std::nullopt, {});
  const auto* s = serviceNamed(entry, "s");
  const auto* multi = serviceNamed(entry, "multi");
  const auto* l = serviceNamed(entry, "l");
  // Only the first word goes to --entrypoint; the rest moves in front of the command. So
  // "/entry.sh --flag" yields the command --flag, and for l the remaining -c and "echo hi" precede
  // the service's own more.
  if (!s || !multi || !l || flags(s) != Names{"--entrypoint", "/entry.sh"} || !commandOf(s).empty() ||
      flags(multi) != Names{"--entrypoint", "/entry.sh"} || commandOf(multi) != Names{"--flag"} ||
      flags(l) != Names{"--entrypoint", "/bin/sh"} || commandOf(l) != Names{"-c", "echo hi", "more"})
    fail("entrypoint mapping wrong: " + servicesText(entry.services));
  const std::string lPreview = l->cliPreview();
  // The container name is project and service joined by a dash, and options stand before the image
  // x while the command follows it. The argument echo hi contains a space, so the preview has to
  // quote it to keep it one word.
  if (s->cliPreview() !=
          "container run --detach --name entry-s --entrypoint /entry.sh --label "
          "com.narvo.compose.project=entry x" ||
      lPreview !=
          "container run --detach --name entry-l --entrypoint /bin/sh --label "
          "com.narvo.compose.project=entry x -c 'echo hi' more")
    fail("entrypoint cliPreview wrong: " + lPreview);
  // Neither empty form may produce an --entrypoint option. Each gives its own warning, hence the
  // count of two, and neither may be reported as an unsupported key.
  if (!flags(serviceNamed(entry, "e")).empty() || !flags(serviceNamed(entry, "el")).empty() ||
      countContaining(entry.warnings, "entrypoint is empty") != 2 ||
      anyContains(entry.warnings, "not supported"))
    fail("empty entrypoint warnings wrong: " + listText(entry.warnings));
}

void composeStopKeys() {
  const auto plan = Compose::parse(stopKeysFixture, "stops", std::nullopt, {});
  const auto* a = serviceNamed(plan, "a");
  const auto* b = serviceNamed(plan, "b");
  if (!a || !b) fail("stop keys wrong: services a and b not both parsed");
  // 1m30s is 60 + 30 seconds, so 90.0.
  if (a->stopGracePeriod != 90.0 || a->stopSignal != "SIGUSR1")
    fail("stop keys wrong: " + optionalNumberText(a->stopGracePeriod) + " " + optionalText(a->stopSignal));
  // The single warning belongs to b's soonish. Requiring a size of one also shows that the signal
  // and the external declarations raise none.
  const bool oneWarning = plan.warnings.size() == 1 &&
                          plan.warnings[0].find("stop_grace_period") != std::string::npos &&
                          plan.warnings[0].find("not a duration") != std::string::npos;
  // An unreadable duration leaves the value unset instead of putting a default in its place.
  if (b->stopGracePeriod || b->stopSignal || !oneWarning)
    fail("stop-key warnings wrong: " + listText(plan.warnings));
  // External names stay in the full lists and are marked again in the separate sets. The networks
  // are expected in name order, ours before theirs, although the text declares them the other way
  // round.
  if (plan.volumes != Names{"keep", "mine"} || plan.externalVolumes != std::set<std::string>{"keep"} ||
      plan.networks != Names{"ours", "theirs"} || plan.externalNetworks != std::set<std::string>{"theirs"})
    fail("external declarations wrong: " + listText(plan.volumes) + " " + listText(plan.externalVolumes) +
         " " + listText(plan.networks) + " " + listText(plan.externalNetworks));
}

}  // namespace SelfTest::Checks
