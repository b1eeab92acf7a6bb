/*
 * Builds the table that ties each check's number and title to the function that carries it out.
 * The functions are declared in Checks.h and defined in several other files, and this table brings
 * them together in number order. A check tells its outcome by returning or throwing and does not
 * know its own number or title, so both have to come from here. A new check needs a declaration in
 * Checks.h, a definition and an entry here; without the entry it still compiles, but the table
 * does not offer it.
 */
#include "Tarnwick/Main/SelfTest/Checks.h"
#include "Tarnwick/Main/SelfTest/SelfTest.h"

namespace SelfTest {

// Hands out a reference to one shared table, so repeated calls copy nothing and a caller may keep
// pointers to entries while the program runs. The using-directive stays inside the body, so the
// short check names do not spill into the rest of SelfTest.
const std::vector<Check>& checks() {
  using namespace Checks;
  // Built on the first call, which the language guards against concurrent first callers, and
  // constant from then on. Numbers run from 1 to 42 without gaps and match the trailing comments
  // in Checks.h. They follow the list, not the source file: stopReasonLiveOOM is 42 although it is
  // declared next to 35 and 36.
  static const std::vector<Check> list = {
      {1, "system state", systemState},
      {2, "default kernel is configured; configure is an idempotent no-op", defaultKernel},
      {3, "list containers/images/volumes/networks/df", listings},
      {4, "volume create+delete", volumeCreateDelete},
      {5, "file browser: list \u2192 upload \u2192 download \u2192 delete", fileBrowser},
      {6, "container run\u2192stats\u2192stop\u2192start\u2192delete", containerLifecycle},
      {7, "recreate prefill reconstruction", recreatePrefill},
      {8, "config store round-trip", configStoreRoundTrip},
      {9, "log level: NARVO_LOG_LEVEL parsing", logLevelParsing},
      {10, "run: pure routing (RunCLI.parseArgs)", runRouting},
      {11, "run: live run with --name/--env/--publish/--label, then --rm one-shot", liveRun},
      {12, "run: --cidfile write + refuse-if-exists (review fix)", cidfile},
      {13, "run: retainExitCode propagates the container's own exit code (review fix)", retainedExitCode},
      {14, "run: imageExists rethrows non-notFound errors, masks only .notFound (review fix)", imageExists},
      {15, "compose: parse subset + ordering + cycle rejection", composeParsing},
      {16, "compose: profiles + healthchecks + depends_on conditions + selection", composeProfiles},
      {17, "compose: file autodiscovery", composeDiscovery},
      {18, "compose: interpolation edge cases (nested braces, :+, CRLF .env)", composeInterpolationEdges},
      {19, "compose: .env + interpolation", composeDotenv},
      {20, "compose: build: parsing (context/dockerfile/args, image-as-tag)", composeBuildParsing},
      {21, "compose: env_file + entrypoint", composeEnvFileEntrypoint},
      {22, "compose: stop keys + external declarations", composeStopKeys},
      {23, "compose: up with depends_on conditions", composeUpConditions},
      {24, "compose: up recreate + reuse", composeRecreateReuse},
      {25, "compose: service-name hosts sync", composeHosts},
      {26, "compose: up \u2192 ps \u2192 down", composeUpPsDown},
      {27, "compose: --down-on-failure teardown primitives", composeFailureTeardown},
      {28, "compose: --down-on-failure spares reused services (I5 review fix)", composeFailureSparesReused},
      {29, "compose: logs (non-follow)", composeLogs},
      {30, "compose: stop/start/restart + pull", composeLifecycle},
      {31, "registry: list + reject bad credentials", registryLogin},
      {32, "deep link: narvo://container/<id> parses to the id", deepLink},
      {33, "inspect container JSON", inspectContainer},
      {34, "export: container filesystem writes a non-empty tar (container 1.2+)", exportContainer},
      {35, "stop reason: parses memcg OOM from kernel log, ignores host OOM", stopReasonKernel},
      {36, "stop reason: Rosetta aux-vector failure in stdio wins over kernel noise", stopReasonRosetta},
      {37, "system start: health-check decode failure explains the version mismatch", friendlyStartError},
      {38, "platform version: parses --version output, bare versions, and junk", platformVersionParsing},
      {39, "platform resolution: an incompatible install never wins (issue #20)", platformResolution},
      {40, "platform version probe: reads the resolved apiserver's own --version", platformVersionProbe},
      {41, "status dot: the pulse ring loops on a layer, not the view graph", statusDotPulse},
      {42, "stop reason: live OOM kill is detected from the boot log", stopReasonLiveOOM},
  };
  return list;
}

}  // namespace SelfTest
