// The clients write and read records in messages as ContainerXPC does.
#pragma once

#include "ContainerXPC/MessageJSON.h"

namespace ContainerAPIClient {

using ContainerXPC::decodeJSON;
using ContainerXPC::setJSON;

}  // namespace ContainerAPIClient
