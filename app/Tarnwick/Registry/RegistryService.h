// The user's registry logins, kept as keychain items where the platform's
// own tools look for registry credentials: listed, verified against the
// registry before they are saved, saved and removed. Every failure is a
// CLIError naming the operation and the host.
#pragma once

#include <string>
#include <vector>

#include "Tarnwick/Registry/RegistryLoginRecord.h"

namespace RegistryService {

// Sorted by host in plain string order; empty when the keychain cannot be
// read (a keychain that cannot be reached holds no logins).
std::vector<Tarnwick::RegistryLoginRecord> listLogins();

// Pings the registry over https with the credentials, then saves them.
void login(const std::string& server, const std::string& username, const std::string& password);

// Removes the host's login; a host without one is no failure.
void logout(const std::string& server);

// Stores the login of an already normalised host, replacing the host's
// earlier login. The earlier login stays whenever the new one cannot be
// stored.
void saveTrustingPlatform(const std::string& hostname, const std::string& username,
                          const std::string& password);

// The host a server text is kept under: blanks (spaces, tabs and other
// horizontal white space, no line breaks) trimmed from both ends, and
// Docker Hub's short domain turned into its registry host.
std::string normalizedHost(const std::string& server);

}  // namespace RegistryService
