/*
 * Checks that the label, name and registry host rules turn down long, almost valid input quickly.
 * A table pairs a title with a callable that tells whether the input was accepted, and one loop
 * times each callable against a shared bound. The inputs are long runs of plausible characters
 * that go wrong only at the end, where a backtracking matcher would retry many ways of splitting
 * the run.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ContainerResource/ImageResource.h"
#include "ContainerResource/ManagedContainer.h"
#include "ContainerResource/Network.h"
#include "ContainerResource/RegistryResource.h"
#include "ContainerResource/ResourceLabels.h"
#include "ContainerResource/Volume.h"
#include "TestSupport.h"

namespace {

using namespace ContainerResource;
using testsupport::repeated;

// Labels of every listing go through the key rule, so a crafted key (as long
// as the length rule lets through) must not stall it; names and registry
// hosts likewise, hosts with no length rule at all.
TEST(HostileInput, KeysNamesAndHostsTakeLinearTime) {
  const std::string labelKey = repeated("ab.", 42) + "!";  // 127 characters
  const std::string dottedHost = repeated("ab.", 2000) + "!";
  struct Case {
    const char* what;
    std::function<bool()> accepted;
  };
  // The callables capture the strings above by reference, so those strings must outlive this
  // table.
  const std::vector<Case> cases = {
      {"label key",
       [&] {
         // validateLabelKey reports a refusal by throwing, which is turned into false here; an
         // exception of another type escapes and fails the test.
         try {
           ResourceLabels::validateLabelKey(labelKey);
           return true;
         } catch (const ResourceLabels::LabelError&) {
           return false;
         }
       }},
      {"decoded labels",
       [&] {
         // orEmpty gives an empty dictionary when the key is refused, so a non-empty one means
         // accepted.
         return !ResourceLabels::orEmpty({{labelKey, "v"}}).dictionary().empty();
       }},
      {"nested label path",
       [&] {
         return !ResourceLabels::orEmpty({{repeated("ab/", 42) + "!", "v"}}).dictionary().empty();
       }},
      {"registry host", [&] { return RegistryResource::nameValid(dottedHost); }},
      {"registry host with port", [&] { return RegistryResource::nameValid(repeated("a-", 3000) + ":x"); }},
      {"bracketed registry host", [&] { return RegistryResource::nameValid("[" + std::string(5000, ':')); }},
      {"container name", [&] { return ManagedContainer::nameValid(std::string(62, 'a') + "!"); }},
      {"volume name", [&] { return VolumeResource::nameValid(std::string(254, 'a') + "!"); }},
      {"network name", [&] { return NetworkResource::nameValid(std::string(5000, 'a') + "!"); }},
      {"image name", [&] { return ImageResource::nameValid(std::string(383, 'a') + "!"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The refusal is asserted inside the timed call, so a fast but wrong acceptance fails as well.
    EXPECT_LT(testsupport::timeTaken([&] { EXPECT_FALSE(c.accepted()); }), testsupport::hostileInputBound);
  }
}

}  // namespace
