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

// The registry error a call fails with.
inline VantrelOCI::RegistryClientError registryErrorOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const VantrelOCI::RegistryClientError& error) {
    return error;
  }
  ADD_FAILURE() << "no RegistryClientError";
  return VantrelOCI::RegistryClientError::insecureCredentialExchange("none");
}

}  // namespace transfertests
