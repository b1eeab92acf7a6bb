// Helpers shared by the transfer tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "../OCITesting.h"
#include "VantrelOCI/Client/RegistryClient.h"

namespace transfertests {

using ocitesting::bytesOf;
using ocitesting::descriptorOf;
using ocitesting::digestOf;
using ocitesting::expectVantrelError;

}  // namespace transfertests
