// Which platform install the program drives and how it explains a
// mismatch, and the status dot's pulse.
#include <limits>
#include <set>

#include "Services/ContainerAPIService/Client/ClientHealthCheck.h"
#include "Tarnwick/Backend/ContainerBinary.h"
#include "Tarnwick/Backend/ContainerService.h"
#include "Tarnwick/Backend/PlatformInstaller.h"
#include "Tarnwick/Main/SelfTest/CheckSupport.h"
#include "Tarnwick/Main/SelfTest/Checks.h"
#include "Tarnwick/Main/SelfTest/ErrorText.h"
#include "Tarnwick/Views/Components/PulseAnimation.h"

namespace SelfTest::Checks {

namespace {

using Source = ResolvedBinary::Source;

// Gives null for the other outcomes, NotFound and Incompatible. The pointer leads into the given
// resolution, so it is valid only as long as that object lives.
const ResolvedBinary* resolvedOf(const ContainerBinary::Resolution& resolution) {
  const auto* resolved = std::get_if<ContainerBinary::Resolved>(&resolution);
  return resolved ? &resolved->binary : nullptr;
}

// Whether the program would drive an install of that version: the rule as
// the install choice applies it.
bool isCompatible(const PlatformVersion& version) {
  // The candidate stands alone, so no other install can win in its place. The temporary resolution
  // lives until the comparison with null is done.
  return resolvedOf(ContainerBinary::choose({ResolvedBinary("/probe", Source::system, version)})) != nullptr;
}

bool contains(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

}  // namespace

// Both directions count: the known decode failure must be translated, and an unrelated text must
// give nothing, so that guidance about versions never covers up another error.
void friendlyStartError() {
  const std::string decodeFailure = "internalError: \"failed to decode apiServerBuild in health check\"";
  const auto friendly = ContainerService::friendlyStartError(decodeFailure);
  if (!friendly) fail("version-skew health error not translated");
  // The version is written out here and again in platformResolution, so guidance that names
  // another version needs both places changed.
  if (!contains(*friendly, "1.3.1") || !contains(*friendly, "uninstall-container.sh"))
    fail("friendly start error missing version guidance: " + *friendly);
  if (ContainerService::friendlyStartError("some unrelated failure"))
    fail("friendlyStartError should only fire for known cases");
}

void platformVersionParsing() {
  // Each row holds the text, the expected result and the failure message. "2.0" has to become
  // 2.0.0, a missing patch number counting as 0, while "48230f3" must give nothing although it
  // starts with digits.
  const std::tuple<std::string, std::optional<PlatformVersion>, std::string> cases[] = {
      {"container-apiserver version 1.3.1 (build: release, commit: a9a62e2)", PlatformVersion{1, 3, 1},
       "full --version line not parsed"},
      {"container-apiserver version 0.5.0 (build: release, commit: 48230f3)", PlatformVersion{0, 5, 0},
       "0.5.0 version line not parsed"},
      {"1.3.1", PlatformVersion{1, 3, 1}, "bare version not parsed"},
      {"2.0", PlatformVersion{2, 0, 0}, "bare version not parsed"},
      {"48230f3", std::nullopt, "junk parsed as a version"},
      {"", std::nullopt, "junk parsed as a version"},
      {"no numbers here", std::nullopt, "junk parsed as a version"},
  };
  for (const auto& [text, expected, message] : cases)
    if (PlatformVersion::parse(text) != expected) fail(message);
  // One lower and one higher major version, both to be refused. This can hold only while the major
  // version the program drives is neither 0 nor 2.
  if (isCompatible({0, 5, 0}) || isCompatible({2, 0, 0}))
    fail("compatibility rule is not major-version based");
}

// Uses made-up installs only, so the outcome does not depend on what the machine has. The order
// the cases ask for is an exact match with the pinned version, then the same major version;
// another major is refused, and an unknown version still counts as usable.
void platformResolution() {
  const auto& pinned = PlatformInstaller::pinned();
  const ResolvedBinary old("/usr/local", Source::system, PlatformVersion{0, 5, 0});
  const ResolvedBinary exact("/App/vendor", Source::bundled, pinned);
  // Built from the pinned major, so it stays compatible when the pin moves. It differs from the
  // exact install only while the pin is not itself an x.0.0 version.
  const ResolvedBinary sameMajor("/usr/local", Source::system, PlatformVersion{pinned.major, 0, 0});
  // No version stands for an install whose version could not be read.
  const ResolvedBinary custom("/custom", Source::userConfigured, std::nullopt);

  if (const auto* chosen = resolvedOf(ContainerBinary::choose({old, exact}));
      !chosen || chosen->installRoot != "/App/vendor")
    fail("a 0.5.0 install still beats a compatible one");
  // Kept in a variable because the pointer below leads into it and the message is made from it
  // too.
  const auto rejected = ContainerBinary::choose({old});
  const auto* incompatible = std::get_if<ContainerBinary::Incompatible>(&rejected);
  if (!incompatible || incompatible->installs.size() != 1)
    fail("an all-incompatible set should resolve to .incompatible");
  const auto message = ContainerBinary::unavailableMessage(rejected);
  // The user has to learn which version was found, where it is and which one is wanted.
  if (!contains(message, "0.5.0") || !contains(message, "/usr/local") || !contains(message, "1.3.1"))
    fail("unavailable message doesn't name the rejected install: " + message);
  // An empty set must be told apart from a set of unusable installs, which gives Incompatible.
  if (!std::holds_alternative<ContainerBinary::NotFound>(ContainerBinary::choose({})))
    fail("no installs should resolve to .notFound");
  if (const auto* chosen = resolvedOf(ContainerBinary::choose({sameMajor, exact}));
      !chosen || chosen->version != pinned)
    fail("exact pinned match should win the tie");
  if (const auto* chosen = resolvedOf(ContainerBinary::choose({old, sameMajor}));
      !chosen || chosen->installRoot != "/usr/local")
    fail("same-major install should be used when nothing matches exactly");
  if (const auto* chosen = resolvedOf(ContainerBinary::choose({custom}));
      !chosen || chosen->installRoot != "/custom")
    fail("an unreadable version must not disqualify an install");
}

void platformVersionProbe() {
  // The real installs of this machine this time. The resolution is held in a variable because
  // chosen points into it.
  const auto resolution = ContainerBinary::choose(ContainerBinary::installs());
  const auto* chosen = resolvedOf(resolution);
  if (!chosen) fail("no container platform resolved");
  const auto probed = ContainerBinary::probeVersion(chosen->apiserverPath);
  if (!probed) fail("could not read --version from " + chosen->apiserverPath);
  // Only the major version has to agree with the pin; the exact version matters further down,
  // against the running daemon.
  if (probed->major != PlatformInstaller::pinned().major)
    fail("resolved an install Narvo can't drive: " + probed->description());
  std::string daemonText;
  try {
    daemonText = ContainerAPIClient::ClientHealthCheck::ping(std::chrono::seconds(3)).apiServerVersion;
  } catch (...) {
    // Passes without a daemon; systemState is the check that fails when the services do not
    // answer.
    return;  // no daemon to compare with
  }
  const auto daemon = PlatformVersion::parse(daemonText);
  // Compares the full version: a 1.3.0 daemon beside a 1.3.1 install fails although the majors
  // agree. A daemon text that does not parse is let through.
  if (daemon && *daemon != *probed)
    fail("running daemon is " + daemon->description() + " but resolution picked " + probed->description());
}

void statusDotPulse() {
  const auto pulse = PulseAnimation::make();
  // The comparison with 1.4 is exact, so the duration has to hold that very value and not a
  // computed one close to it.
  if (pulse.repeatCount != std::numeric_limits<double>::infinity() || pulse.duration.count() != 1.4)
    fail("pulse is not an endless 1.4s loop");
  std::vector<std::string> keyPaths;
  // Animations without a key path are left out, so they cannot upset the comparison below.
  for (const auto& animation : pulse.animations)
    if (!animation.keyPath.empty()) keyPaths.push_back(animation.keyPath);
  // Compared as sets, so order and repeats do not matter: two opacity animations beside one scale
  // still pass. The message lists the key paths as found, repeats included.
  if (std::set<std::string>(keyPaths.begin(), keyPaths.end()) !=
      std::set<std::string>{"transform.scale", "opacity"})
    fail("pulse animates " + listText(keyPaths) + ", expected scale + opacity");
}

}  // namespace SelfTest::Checks
