#!/usr/bin/env bash
# Installs the Debian packages of scripts/dependencies.txt that are missing.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

entries=$(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$here/dependencies.txt" | awk '{print $1 ":" $2}')
missing=()
missing_bare=()  # installed without their recommended packages
for entry in $entries; do
  package=${entry%%:*}
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  [ "$status" = "installed" ] && continue
  if [ "${entry#*:}" = "no-recommends" ]; then
    missing_bare+=("$package")
  else
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ] && [ ${#missing_bare[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]} ${missing_bare[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
if [ ${#missing[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
if [ ${#missing_bare[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing_bare[@]}"
fi
