// An image reference as users and registries write it: an optional registry
// domain, a repository path, and a tag or a digest. Holders share one
// instance; normalize() completes it in place.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace VantrelOCI {

class Reference {
 public:
  static constexpr std::size_t maxReferenceLength = 384;
  static constexpr std::size_t maxNameLength = 255;
  static constexpr std::string_view dockerHubDomain = "docker.io";
  static constexpr std::string_view dockerHubRegistryHost = "registry-1.docker.io";
  static constexpr std::string_view officialImagePrefix = "library/";
  static constexpr std::string_view defaultTag = "latest";

  static const std::string domainPattern;
  static const std::string pathPattern;
  static const std::string tagAndDigestPattern;
  static const std::string bareDigestPattern;

  // Validates and splits a reference; VantrelError invalidArgument on refusal.
  static std::shared_ptr<Reference> parse(std::string_view text);

  // A reference with this domain and path and no tag or digest; the name must
  // split into a domain and a path.
  static std::shared_ptr<Reference> withName(std::string_view name);

  // Stores the members unchanged; an empty domain is stored as absent.
  Reference(std::string path, std::optional<std::string> domain, std::optional<std::string> tag,
            std::optional<std::string> digest);
  virtual ~Reference() = default;

  virtual const std::optional<std::string>& domain() const { return domain_; }
  // The host to contact: Docker Hub's short domain becomes its registry host.
  virtual std::optional<std::string> resolvedDomain() const;
  virtual const std::string& path() const { return path_; }
  virtual const std::optional<std::string>& tag() const { return tag_; }
  virtual const std::optional<std::string>& digest() const { return digest_; }
  // "domain/path", or the path alone.
  virtual std::string name() const;
  // The name, then ":tag", or else "@digest".
  virtual std::string description() const;

  // The same domain and path with the given tag (":" optional) and no digest.
  virtual std::shared_ptr<Reference> withTag(std::string_view tag) const;
  // The same domain and path with the given digest ("@" optional) and no tag.
  virtual std::shared_ptr<Reference> withDigest(std::string_view digest) const;

  // Adds "library/" to single-component Docker Hub paths and the tag
  // "latest" when there is neither a tag nor a digest.
  virtual void normalize();

  static std::string resolveDomain(std::string_view domain);

 private:
  std::optional<std::string> domain_;
  std::string path_;
  std::optional<std::string> tag_;
  std::optional<std::string> digest_;
};

}  // namespace VantrelOCI
