#!/usr/bin/env bash
# Configures (once) and builds everything into build/ (or $NARVO_BUILD_DIR).
# Extra arguments go to CMake on the first configure, e.g. -DNARVO_SANITIZE=ON.
# NARVO_JOBS caps parallel compiles (default: every core).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${NARVO_BUILD_DIR:-$root/build}"
# Paths under the checkout are hashed relative to it, so another clone of the
# same sources reuses the compiler cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja "$@"
fi
cmake --build "$build" -j "${NARVO_JOBS:-$(nproc)}"
