// Whether the platform's services answer and have a default kernel.
#include "Services/ContainerAPIService/Client/ClientHealthCheck.h"
#include "Services/ContainerAPIService/Client/ClientKernel.h"
#include "Tarnwick/Backend/ContainerService.h"
#include "Tarnwick/Main/SelfTest/CheckSupport.h"
#include "Tarnwick/Main/SelfTest/Checks.h"
#include "Vantrel/SystemPlatform.h"

namespace SelfTest::Checks {

void systemState() {
  try {
    ContainerAPIClient::ClientHealthCheck::ping(std::chrono::seconds(3));
  } catch (...) {
    // Whatever the ping throws, a timeout included, ends in this one message.
    fail("services not running");
  }
}

void defaultKernel() {
  try {
    ContainerAPIClient::ClientKernel::getDefaultKernel(Vantrel::SystemPlatform::current());
  } catch (...) {
    fail("hasDefaultKernel() false while services run");
  }
  // Outside the try block, so an error from this call reaches the FAIL line in its own words
  // instead of the message above.
  ContainerService::configureDefaultKernel();
}

}  // namespace SelfTest::Checks
