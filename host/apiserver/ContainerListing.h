// The containers a list request asks for, taken from the container store.
#pragma once

#include <vector>

#include "ContainerResource/ContainerOptions.h"
#include "ContainerResource/ContainerSnapshot.h"

namespace apiserver {

// Every filter must hold: the id is one of `ids` (when any are given), the
// status is `status` (when given), and each label's value matches its
// pattern (a missing label has the empty value). A pattern of the form
// "^(?!<text>$)" matches every value but <text>; any other is a regular
// expression searched in the value. VantrelError invalidArgument for a
// pattern that is no regular expression.
std::vector<ContainerResource::ContainerSnapshot> matchingContainers(
    const std::vector<ContainerResource::ContainerSnapshot>& containers,
    const ContainerResource::ContainerListFilters& filters);

}  // namespace apiserver
