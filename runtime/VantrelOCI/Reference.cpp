/*
 * Splits image reference text into domain, path, tag and digest with a set of regular expressions
 * compiled once and shared. parse() checks the length, decides from the first piece whether there
 * is a domain, validates it, and matches what remains against the path pattern. withTag() and
 * withDigest() run their argument through the tag-and-digest pattern and return new objects, while
 * normalize() changes the object itself. Text that breaks a rule is refused with a VantrelError.
 */
#include "VantrelOCI/Reference.h"

#include "VantrelError/VantrelError.h"
#include "VantrelOCI/NamedGroupRegex.h"

namespace VantrelOCI {

namespace {

// These fragments must stay above the Reference patterns built from them: namespace-scope strings
// in one file are initialised in order of definition, and a later fragment would still be
// unconstructed when used.
const std::string hostNamePart =
    "(?:[a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9])(?:\\.(?:[a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-"
    "Z0-9]))*";
const std::string bracketedIPv6Part = "\\[(?:[a-fA-F0-9:]+)\\]";
const std::string portPart = "(?::[0-9]+)?";
const std::string pathGroupPattern = "(?<path>(?:[a-z0-9]+(?:[._]|__|-|/)?)*[a-z0-9]+)";

[[noreturn]] void refuse(std::string message) {
  throw VantrelError(VantrelError::Code::invalidArgument, std::move(message));
}

// Compiled once for the whole process; matching is safe from any thread.
struct Patterns {
  NamedGroupRegex domain{Reference::domainPattern};
  NamedGroupRegex path{Reference::pathPattern};
  NamedGroupRegex tagAndDigest{Reference::tagAndDigestPattern};
  NamedGroupRegex bareDigest{Reference::bareDigestPattern};
  // The domain is optional in this expression, so withName() has to check separately that it was
  // found.
  NamedGroupRegex name{"(?:(?<domain>" + Reference::domainPattern + ")/)?" + pathGroupPattern};
  // Positions of the groups in captureGroupNames() order.
  static constexpr std::size_t pathGroup = 0, tagGroup = 1, digestGroup = 2;
  // The tag-and-digest pattern has no path group, so each position is one lower than in the path
  // pattern.
  static constexpr std::size_t tagOnlyTag = 0, tagOnlyDigest = 1;

  static const Patterns& shared() {
    // Built on the first call, with the language guaranteeing a single initialisation even among
    // threads. The pattern strings must exist by then, so static initialisers in other files must
    // not depend on it.
    static const Patterns patterns;
    return patterns;
  }
};

// A length in user-perceived characters is never more than the byte count,
// so the clusters are only counted when the bytes reach the limit.
std::optional<std::size_t> lengthOverLimit(std::string_view text, std::size_t limit) {
  // A text of exactly 384 bytes passes a limit of 384 without counting; one of 385 bytes is
  // counted and may still pass if some characters take several bytes.
  if (text.size() <= limit) return std::nullopt;
  std::size_t length = graphemeClusterCount(text);
  if (length <= limit) return std::nullopt;
  return length;
}

// A group that took no part in the match and one that matched nothing count the same.
bool present(const std::optional<std::string_view>& group) {
  return group && !group->empty();
}

}  // namespace

const std::string Reference::domainPattern = "(?:" + hostNamePart + "|" + bracketedIPv6Part + ")" + portPart;
const std::string Reference::pathPattern = pathGroupPattern +
                                           "(?::(?<tag>[\\w][\\w.-]{0,127}))?"
                                           "(?:@(?<digest>sha256:[0-9a-fA-F]{64}))?";
const std::string Reference::tagAndDigestPattern =
    "(?::(?<tag>[\\w][\\w.-]{0,127}))?(?:@(?<digest>sha256:[0-9a-fA-F]{64}))?";
// Such digits would also fit the path pattern, which takes lowercase letters and digits, so
// parse() has to test for them before it looks for a path.
const std::string Reference::bareDigestPattern = "([a-f0-9]{64})";

// Nothing is validated here; the factories in this file pass parts that have already matched a
// pattern.
Reference::Reference(std::string path, std::optional<std::string> domain, std::optional<std::string> tag,
                     std::optional<std::string> digest)
    : domain_(domain && domain->empty() ? std::nullopt : std::move(domain)),
      path_(std::move(path)),
      tag_(std::move(tag)),
      digest_(std::move(digest)) {}

std::shared_ptr<Reference> Reference::parse(std::string_view text) {
  const Patterns& patterns = Patterns::shared();

  if (auto length = lengthOverLimit(text, maxReferenceLength))
    refuse("reference length " + std::to_string(*length) + " greater than " +
           std::to_string(maxReferenceLength));
  // Only a 64-byte text can be 64 hexadecimal digits.
  if (text.size() == 64 && patterns.bareDigest.firstMatchGroups(text))
    refuse("cannot specify 64 byte hex string as reference");

  // At most two pieces, empty ones dropped.
  std::size_t start = text.find_first_not_of('/');
  std::size_t pieces = 0;
  std::string_view first;
  if (start != std::string_view::npos) {
    std::size_t slash = text.find('/', start);
    first = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // A slash with nothing after it does not open a second piece: "alpine/" counts as one,
    // "library/alpine" as two.
    pieces = (slash != std::string_view::npos && slash + 1 < text.size()) ? 2 : 1;
  }

  std::optional<std::string_view> domainCandidate;
  std::string_view remainder = text;
  if (pieces == 2) {
    // Without a dot, a colon or a leading "localhost", the first piece belongs to the path. So
    // "docker.io/alpine" has a domain, whereas "library/alpine" is all path.
    if (first.starts_with("localhost") || first.find_first_of(".:") != std::string_view::npos) {
      domainCandidate = first;
      // The offset is taken from the position of the first piece within the text, since leading
      // slashes may precede it. For "/docker.io/a" it is 1 + 9 + 1 = 11, leaving "a".
      remainder = text.substr(static_cast<std::size_t>(first.data() + first.size() - text.data()) + 1);
    }
  } else if (text.starts_with("localhost")) {
    // No path is left, and the path pattern needs at least one character, so a lone "localhost"
    // ends in a refusal further down.
    domainCandidate = text;
    remainder = {};
  }

  // The whole candidate must match; "docker.io:x" fails because a port needs digits.
  if (domainCandidate && !patterns.domain.matchesEntirely(*domainCandidate))
    refuse("invalid domain " + std::string(*domainCandidate) + " for reference " + std::string(text));

  auto groups = patterns.path.firstMatchGroups(remainder);
  if (!groups) refuse("invalid format for image reference");
  const auto& path = (*groups)[Patterns::pathGroup];
  if (!path) refuse("cannot parse path for reference " + std::string(text));

  std::optional<std::string> domain;
  if (domainCandidate) domain = std::string(*domainCandidate);
  auto reference =
      std::make_shared<Reference>(std::string(*path), std::move(domain), std::nullopt, std::nullopt);

  // The limit covers domain, slash and path together, but not the tag or digest, which are not set
  // yet.
  std::string name = reference->name();
  if (auto length = lengthOverLimit(name, maxNameLength))
    refuse("repo length " + std::to_string(*length) + " greater than " + std::to_string(maxNameLength));

  // The groups already passed the same sub-patterns that withDigest and
  // withTag apply, so the result is built directly.
  const auto& digest = (*groups)[Patterns::digestGroup];
  const auto& tag = (*groups)[Patterns::tagGroup];
  // The digest wins when both are given: the tag in "alpine:3@sha256:..." is dropped, so a parsed
  // reference carries at most one of them.
  if (present(digest))
    reference->digest_ = std::string(*digest);
  else if (present(tag))
    reference->tag_ = std::string(*tag);
  return reference;
}

std::shared_ptr<Reference> Reference::withName(std::string_view name) {
  if (std::size_t length = graphemeClusterCount(name); length > maxNameLength)
    refuse("name length " + std::to_string(length) + " greater than " + std::to_string(maxNameLength));
  // Unlike parse(), this takes the first component as the domain even without a dot or colon:
  // "library/alpine" gives domain "library" and path "alpine". A single component such as "alpine"
  // is refused below.
  auto groups = Patterns::shared().name.firstMatchGroups(name);
  if (!groups) refuse("invalid format for image reference");
  const auto& domain = (*groups)[0];
  const auto& path = (*groups)[1];
  if (!present(domain) || !present(path)) refuse("image reference domain or path is empty");
  return std::make_shared<Reference>(std::string(*path), std::string(*domain), std::nullopt, std::nullopt);
}

std::optional<std::string> Reference::resolvedDomain() const {
  if (!domain()) return std::nullopt;
  return resolveDomain(*domain());
}

std::string Reference::resolveDomain(std::string_view domain) {
  // Only this exact name is translated; other domains, the registry host included, come back
  // unchanged.
  if (domain == dockerHubDomain) return std::string(dockerHubRegistryHost);
  return std::string(domain);
}

std::string Reference::name() const {
  if (domain()) return *domain() + "/" + path();
  return path();
}

std::string Reference::description() const {
  // The constructor can store both a tag and a digest; in that case only the tag is printed.
  if (tag()) return name() + ":" + *tag();
  if (digest()) return name() + "@" + *digest();
  return name();
}

std::shared_ptr<Reference> Reference::withTag(std::string_view tag) const {
  std::string text;
  // The pattern expects the colon, so it is added when missing; "v1" and ":v1" give the same
  // result.
  if (!tag.starts_with(':')) text += ':';
  text += tag;
  auto groups = Patterns::shared().tagAndDigest.firstMatchGroups(text);
  if (!groups) refuse("invalid format for image reference");
  const auto& matched = (*groups)[Patterns::tagOnlyTag];
  // Both halves of the pattern are optional, so a match alone does not prove that a tag was found.
  if (!present(matched)) refuse("invalid format for image reference, missing tag");
  return std::make_shared<Reference>(path(), domain(), std::string(*matched), std::nullopt);
}

std::shared_ptr<Reference> Reference::withDigest(std::string_view digest) const {
  std::string text;
  // Both "sha256:..." and "@sha256:..." are accepted, with 64 hexadecimal digits in either case.
  if (!digest.starts_with('@')) text += '@';
  text += digest;
  auto groups = Patterns::shared().tagAndDigest.firstMatchGroups(text);
  if (!groups) refuse("invalid format for image reference");
  const auto& matched = (*groups)[Patterns::tagOnlyDigest];
  if (!present(matched)) refuse("invalid format for image reference, missing digest");
  return std::make_shared<Reference>(path(), domain(), std::nullopt, std::string(*matched));
}

void Reference::normalize() {
  // A reference without a domain gets no prefix. "docker.io/alpine" becomes
  // "docker.io/library/alpine:latest", and a second call changes nothing, since the path now has a
  // slash and the tag is set.
  if (domain_ && (*domain_ == dockerHubDomain || *domain_ == dockerHubRegistryHost) &&
      path_.find('/') == std::string::npos)
    path_ = std::string(officialImagePrefix) + path_;
  if (!tag_ && !digest_) tag_ = std::string(defaultTag);
}

}  // namespace VantrelOCI
