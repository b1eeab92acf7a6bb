/*
 * Filters a container list in one pass that keeps the input's order. Label patterns are first
 * turned into conditions, each a compiled expression or a text to exclude; a container is then
 * copied into the result once its id, status and labels have passed.
 */
#include "apiserver/ContainerListing.h"

#include <re2/re2.h>

#include <algorithm>
#include <memory>
#include <string>

#include "VantrelError/VantrelError.h"

namespace apiserver {

using ContainerResource::ContainerSnapshot;

namespace {

// One label's condition; exclusions are told apart because RE2 has no
// look-ahead.
class LabelCondition {
 public:
  explicit LabelCondition(const std::string& pattern) {
    if (pattern.starts_with("^(?!") && pattern.ends_with("$)")) {
      // For "^(?!web$)", 9 characters long, substr(4, 3) leaves "web", which is compared
      // literally.
      excluded_ = pattern.substr(4, pattern.size() - 6);
      return;
    }
    expression_ = std::make_shared<RE2>(pattern, RE2::Quiet);
    if (!expression_->ok())
      throw VantrelError(VantrelError::Code::invalidArgument, "invalid label filter " + pattern);
  }

  bool matches(const std::string& value) const {
    if (expression_) return RE2::PartialMatch(value, *expression_);
    return value != excluded_;
  }

 private:
  std::string excluded_;
  // Null for an exclusion, which is how matches() tells the two apart. Held by pointer because an
  // RE2 can be neither copied nor moved.
  std::shared_ptr<RE2> expression_;
};

}  // namespace

std::vector<ContainerSnapshot> matchingContainers(const std::vector<ContainerSnapshot>& containers,
                                                  const ContainerResource::ContainerListFilters& filters) {
  std::vector<std::pair<std::string, LabelCondition>> labels;
  // Built before the loop, so that each pattern is compiled once and a bad one throws even without
  // containers.
  for (const auto& [key, pattern] : filters.labels) labels.emplace_back(key, LabelCondition(pattern));
  std::vector<ContainerSnapshot> matching;
  for (const auto& container : containers) {
    if (!filters.ids.empty() &&
        std::find(filters.ids.begin(), filters.ids.end(), container.id()) == filters.ids.end())
      continue;
    if (filters.status && container.status != *filters.status) continue;
    const auto& containerLabels = container.configuration.labels;
    const bool labelsMatch = std::all_of(labels.begin(), labels.end(), [&](const auto& condition) {
      const auto found = containerLabels.find(condition.first);
      return condition.second.matches(found == containerLabels.end() ? std::string() : found->second);
    });
    if (labelsMatch) matching.push_back(container);
  }
  return matching;
}

}  // namespace apiserver
