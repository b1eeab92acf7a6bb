// `registry list` (ls): the stored registry logins, in the keychain's order.
#include "ContainerCommands/Output/Output.h"
#include "ContainerCommands/Registry/RegistryCommands.h"
#include "ContainerResource/RegistryResource.h"
#include "Services/ContainerAPIService/Client/Constants.h"
#include "VantrelOCI/Client/KeychainHelper.h"

namespace ContainerCommands {

using ContainerResource::RegistryResource;

namespace {

// The coding must give dates as JSON strings: get<std::string>() throws on any other kind.
std::string dateText(JSONCoding::Date date) {
  return JSONCoding::toJson(date, Output::structuredTextCoding).get<std::string>();
}

// Wraps one login for Output::render. The cells of tableRow() must keep the order of
// tableHeader(), as nothing but position ties them together.
struct PrintableRegistry {
  RegistryResource registry;

  static std::vector<std::string> tableHeader() { return {"HOSTNAME", "USERNAME", "MODIFIED", "CREATED"}; }
  std::vector<std::string> tableRow() const {
    return {registry.name(), registry.username(), dateText(registry.modificationDate()),
            dateText(registry.creationDate())};
  }
  // The same name as the HOSTNAME column, so both outputs identify a login alike.
  std::string quietValue() const { return registry.name(); }
};

}  // namespace

void Application::RegistryList::run() {
  const VantrelOCI::KeychainHelper keychain(std::string(ContainerAPIClient::Constants::keychainID),
                                            std::nullopt);
  std::vector<RegistryResource> registries;
  std::vector<PrintableRegistry> rows;
  // Both lists grow in step, so entry i of each is the same login. The row holds its own copy,
  // which stays valid when `registries` reallocates.
  for (const auto& info : keychain.list()) {
    registries.emplace_back(info);
    rows.push_back({registries.back()});
  }
  // An empty keychain is no error; render() then gets two empty lists.
  Output::render(registries, rows, format, quiet, JSONOptions::compact);
}

}  // namespace ContainerCommands
