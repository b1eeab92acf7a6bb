/*
 * Answers with a constant, without probing the host.
 */
#include "Tarnwick/RuntimeCompatibility/RosettaCheck.h"

bool RosettaCheck::isInstalled() {
  return false;
}
