// The compose engine's run-time operations (bring-up, listing, take-down,
// logs, stop, start, restart, pull), which the live compose checks drive.
#pragma once

#include "Tarnwick/Compose/ComposeRuntime.h"
