/*
 * Writes and reads a health answer as a keyed object. Both directions spell the keys out
 * separately, so a key or value form changed in one must change in the other.
 */
#include "Services/ContainerAPIService/Client/SystemHealth.h"

using ContainerAPIClient::SystemHealth;

void JSONCoding::Coding<SystemHealth>::encode(Encoder& e, const SystemHealth& value) {
  e.encode("appRoot", value.appRoot);
  e.encode("installRoot", value.installRoot);
  // Passing string() selects the coding for text instead of the one for paths that the two roots
  // use, which is why decode reads this key as a string.
  if (value.logRoot) e.encode("logRoot", value.logRoot->string());
  e.encode("apiServerVersion", value.apiServerVersion);
  e.encode("apiServerCommit", value.apiServerCommit);
  e.encode("apiServerBuild", value.apiServerBuild);
  e.encode("apiServerAppName", value.apiServerAppName);
}

SystemHealth JSONCoding::Coding<SystemHealth>::decode(const Decoder& d) {
  d.requireObject();
  SystemHealth health;
  health.appRoot = d.decode<std::filesystem::path>("appRoot");
  health.installRoot = d.decode<std::filesystem::path>("installRoot");
  if (auto logRoot = d.decodeIfPresent<std::string>("logRoot")) health.logRoot = *logRoot;
  health.apiServerVersion = d.decode<std::string>("apiServerVersion");
  health.apiServerCommit = d.decode<std::string>("apiServerCommit");
  health.apiServerBuild = d.decode<std::string>("apiServerBuild");
  health.apiServerAppName = d.decode<std::string>("apiServerAppName");
  return health;
}
