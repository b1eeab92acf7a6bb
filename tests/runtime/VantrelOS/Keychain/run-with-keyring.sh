#!/bin/sh
# Runs a command on a private session bus with a keyring daemon of its own,
# unlocked, whose files live in a throw-away home: the tests never see the
# user's real keyring. Exits 77 (a skip for CTest) when a tool is missing.
set -u
for tool in dbus-run-session dbus-send gnome-keyring-daemon secret-tool; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIPPED: the keychain tests need $tool (packages dbus-daemon, dbus-bin, gnome-keyring, libsecret-tools)"
    exit 77
  fi
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/narvo-keyring-XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/data" "$scratch/runtime"
chmod 700 "$scratch" "$scratch/runtime"

HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" XDG_RUNTIME_DIR="$scratch/runtime" SCRATCH="$scratch" \
  dbus-run-session -- sh -c '
    # In the foreground (as a child of this shell) so that it is stopped
    # with the bus instead of outliving it.
    printf %s narvo-test-keyring |
      gnome-keyring-daemon --foreground --unlock --components=secrets >"$SCRATCH/daemon.log" 2>&1 &
    daemon=$!
    # Wait until our daemon owns the Secret Service name (and never let the
    # bus start another one by asking for the service too early).
    tries=0
    until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; do
      tries=$((tries + 1))
      if [ $tries -gt 300 ] || ! kill -0 $daemon 2>/dev/null; then
        echo "the keyring daemon did not start:"; cat "$SCRATCH/daemon.log"; kill $daemon 2>/dev/null; exit 1
      fi
      sleep 0.1
    done
    NARVO_PRIVATE_KEYRING=1 "$@"
    status=$?
    kill $daemon 2>/dev/null
    wait $daemon 2>/dev/null
    exit $status
  ' sh "$@"
