// A stored registry login (a host and the user name saved for it) as a
// managed record. It never holds a password.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "ContainerResource/ResourceLabels.h"
#include "JSONCoding/JSONCoding.h"
#include "VantrelOS/Keychain/KeychainQuery.h"

namespace ContainerResource {

class RegistryResource {
 public:
  RegistryResource(std::string hostname, std::string username, JSONCoding::Date creationDate,
                   JSONCoding::Date modificationDate, ResourceLabels labels);
  // From a keychain entry, with no labels.
  explicit RegistryResource(const VantrelOS::RegistryInfo& info);

  const std::string& id() const { return id_; }
  const std::string& name() const { return name_; }
  const std::string& username() const { return username_; }
  JSONCoding::Date creationDate() const { return creationDate_; }
  JSONCoding::Date modificationDate() const { return modificationDate_; }
  const ResourceLabels& labels() const { return labels_; }

  static std::string generateId();
  // A host name of dot-separated labels or a bracketed address of hex digits
  // and colons, with an optional ":" and port number.
  static bool nameValid(std::string_view name);

 private:
  friend struct JSONCoding::Coding<RegistryResource>;
  RegistryResource(std::string id, std::string name, std::string username, JSONCoding::Date creationDate,
                   JSONCoding::Date modificationDate, ResourceLabels labels);

  std::string id_;
  std::string name_;
  std::string username_;
  JSONCoding::Date creationDate_;
  JSONCoding::Date modificationDate_;
  ResourceLabels labels_;
};

}  // namespace ContainerResource

// Every member is required; reading checks neither the host rule nor that
// "id" and "name" agree.
template <>
struct JSONCoding::Coding<ContainerResource::RegistryResource> {
  static void encode(Encoder& e, const ContainerResource::RegistryResource& value);
  static ContainerResource::RegistryResource decode(const Decoder& d);
};
