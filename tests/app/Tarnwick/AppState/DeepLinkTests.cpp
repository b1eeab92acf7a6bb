// Which container a "narvo://" link opens.
#include <gtest/gtest.h>

#include "Tarnwick/AppState/AppState.h"

namespace deeplinktests {

// Runs a table of links through AppState::containerID and compares the identifier, or nullopt
// where a link names no container.
TEST(DeepLinks, TheContainerALinkNames) {
  // The path is split before it is decoded, so a/b gives "b" but a%2Fb gives "a/b". Slashes at the
  // ends are dropped after decoding, which leaves "web" of %2Fweb%2F and nothing of %2F.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"narvo://container/web", "web"},
      {"NARVO://Containers/web", "web"},
      {"narvo://container/my%20app", "my app"},
      {"narvo://container/a%2Fb", "a/b"},
      {"narvo://container/a/b", "b"},
      {"narvo://container/web/", "web"},
      {"narvo://container/%2Fweb%2F", "web"},
      {"narvo://container/%FF", "%FF"},  // not UTF-8 once decoded: as written
      {"narvo://container", std::nullopt},
      {"narvo://container/", std::nullopt},
      {"narvo://container/%2F", std::nullopt},
      {"narvo://image/web", std::nullopt},
      {"https://container/web", std::nullopt},
      {"narvo:container/web", std::nullopt},
      {"narvo://", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [link, id] : cases) EXPECT_EQ(AppState::containerID(link), id) << link;
}

}  // namespace deeplinktests
