#!/usr/bin/env bash
# Configures (once) and builds everything into build/ (or $NARVO_BUILD_DIR).
# Extra arguments go to CMake on the first configure, e.g. -DNARVO_SANITIZE=ON.
# NARVO_JOBS caps parallel compiles (default: every core).
# NARVO_UNITY_TESTS=ON compiles each test executable as one unit (CI does).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${NARVO_BUILD_DIR:-$root/build}"
# Paths under the checkout are hashed relative to it, so another clone of the
# same sources reuses the compiler cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DNARVO_UNITY_TESTS="${NARVO_UNITY_TESTS:-OFF}" "$@"
fi
cmake --build "$build" -j "${NARVO_JOBS:-$(nproc)}"
