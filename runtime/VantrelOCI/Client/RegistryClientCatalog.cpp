// Listing a registry's repositories through its catalog endpoint.
#include "VantrelOCI/Client/RegistryClient.h"

namespace VantrelOCI {

namespace {

struct CatalogResponse {
  std::vector<std::string> repositories;
};

constexpr std::size_t pageSize = 100;

}  // namespace

}  // namespace VantrelOCI

template <>
struct JSONCoding::Coding<VantrelOCI::CatalogResponse>
    : JSONCoding::RecordCoding<VantrelOCI::CatalogResponse> {
  static constexpr auto fields() {
    return std::tuple{field("repositories", &VantrelOCI::CatalogResponse::repositories)};
  }
};

namespace VantrelOCI {

std::vector<std::string> RegistryClient::catalog(const std::optional<std::string>& prefix) const {
  // The registry lists names in lexical order, so a filtered listing starts
  // just before the prefix and stops once the names have passed it.
  const bool filtered = prefix && prefix->size() > 1;
  std::optional<std::string> last;
  if (filtered) last = prefix->substr(0, prefix->size() - 1);

  std::vector<std::string> result;
  for (;;) {
    URLComponents components = base_;
    components.path = "/v2/_catalog";
    std::vector<URLQueryItem> query{{"n", std::to_string(pageSize)}};
    if (last) query.push_back({"last", *last});
    components.queryItems = std::move(query);

    const auto page = request(components, "GET", nullptr, std::nullopt, [&](HttpResponse& response) {
      if (response.statusCode() != 200) throwInvalidStatus(components, response);
      return collectJSONDocument<CatalogResponse>(response, static_cast<std::uint64_t>(bufferSize_))
          .repositories;
    });

    // A registry that ignores "last" sends the same page again: the listing
    // ends where the names stop moving on.
    if (last && !page.empty() && page.back() <= *last) return result;
    if (!filtered) {
      result.insert(result.end(), page.begin(), page.end());
    } else {
      for (const auto& name : page)
        if (name.starts_with(*prefix)) result.push_back(name);
      if (!page.empty() && !page.back().starts_with(*prefix) && *prefix < page.back()) return result;
    }
    if (page.size() < pageSize) return result;
    last = page.back();
  }
}

}  // namespace VantrelOCI
