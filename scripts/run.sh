#!/usr/bin/env bash
# Builds the container platform (the `container` program, the API server,
# its plugins and the launchd and log stand-ins), starts its services as the
# calling user in that user's runtime directory, and shows their status.
# Extra arguments go to `container system start`.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${NARVO_BUILD_DIR:-$root/build}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"

"$root/scripts/install-dependencies.sh"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja
fi
cmake --build "$build" -j "${NARVO_JOBS:-$(nproc)}" --target platform

container="$build/platform/bin/container"
"$container" system start --disable-kernel-install "$@"
"$container" system status
