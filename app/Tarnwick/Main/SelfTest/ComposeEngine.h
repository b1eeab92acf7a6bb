// The compose engine's run-time operations (bring-up, listing, take-down,
// logs, stop, start, restart, pull), which the live compose checks drive.
#pragma once

#if __has_include("Tarnwick/Compose/ComposeRuntime.h")
#define NARVO_SELFTEST_COMPOSE_RUNTIME 1
#include "Tarnwick/Compose/ComposeRuntime.h"
#else
#define NARVO_SELFTEST_COMPOSE_RUNTIME 0
#endif
