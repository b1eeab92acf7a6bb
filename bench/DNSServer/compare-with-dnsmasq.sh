#!/usr/bin/env bash
# Loads our DNS server and dnsmasq, one after the other, with the same dnsperf
# run: A queries for names from a shared hosts file and for names that do not
# exist, on 127.0.0.1 at free ports. Prints each server's queries per second
# and the ratio ours / dnsmasq. dnsmasq runs unprivileged, with no upstream
# servers and without the system's hosts and resolver files.
#
#   bench/DNSServer/compare-with-dnsmasq.sh [seconds per run, default 10]
#
# Needs the build (scripts/build.sh), dnsperf, dnsmasq and dig.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${NARVO_BUILD_DIR:-$root/build}"
seconds="${1:-10}"
server="$build/bench/DNSServer/dnsBenchServer"
dnsmasq="${DNSMASQ:-/usr/sbin/dnsmasq}"
names=1000
# Several clients keep queries in flight the way a busy resolver sees them.
load=(-c 4 -T 2 -q 200)

for tool in "$server" "$dnsmasq" "$(command -v dnsperf)" "$(command -v dig)"; do
  [ -x "$tool" ] || { echo "missing $tool" >&2; exit 1; }
done

work="$(mktemp -d)"
chmod 755 "$work"  # dnsmasq reads the hosts file after dropping to nobody
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

for ((i = 0; i < names; i++)); do
  echo "10.$((i / 65536 % 256)).$((i / 256 % 256)).$((i % 256)) host$i.bench.test"
done >"$work/hosts"
chmod 644 "$work/hosts"
for ((i = 0; i < names; i++)); do
  echo "host$i.bench.test A"
  echo "missing$i.bench.test A"
done >"$work/queries"

free_port() {
  python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_until_answering() {
  local port="$1"
  for _ in $(seq 100); do
    if [ "$(dig @127.0.0.1 -p "$port" +tries=1 +timeout=1 +short host0.bench.test A 2>/dev/null)" = "10.0.0.0" ]; then
      return 0
    fi
    sleep 0.1
  done
  echo "no answer on port $port" >&2
  exit 1
}

queries_per_second() {
  local port="$1" output
  output="$(dnsperf -s 127.0.0.1 -p "$port" -d "$work/queries" -l "$seconds" "${load[@]}")"
  echo "$output" >"$work/dnsperf-$port.txt"
  echo "$output" | awk '/Queries per second:/ { print $4 }'
}

ours_port="$(free_port)"
"$server" "$work/hosts" "$ours_port" &
pids+=($!)
wait_until_answering "$ours_port"
ours="$(queries_per_second "$ours_port")"

dnsmasq_port="$(free_port)"
"$dnsmasq" --no-daemon --conf-file=/dev/null --no-resolv --no-hosts --addn-hosts="$work/hosts" \
  --listen-address=127.0.0.1 --bind-interfaces --port="$dnsmasq_port" --pid-file= --local=/#/ \
  --log-facility="$work/dnsmasq.log" &
pids+=($!)
wait_until_answering "$dnsmasq_port"
theirs="$(queries_per_second "$dnsmasq_port")"

for port in "$ours_port" "$dnsmasq_port"; do
  grep -E "Queries (completed|lost)" "$work/dnsperf-$port.txt" | sed "s/^/  port $port: /"
done
echo "DNSServer: $ours queries per second"
echo "dnsmasq:   $theirs queries per second"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio:     %.2f\n", a / b }'
