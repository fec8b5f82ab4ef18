#!/usr/bin/env bash
# Installs those of the given Debian packages that are not installed yet. apt-get update runs
# only when something is missing and the package lists are not from the last hour, so a run of
# several checks updates once.
set -euo pipefail
missing=()
for package in "$@"; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    [ "$status" = "install ok installed" ] || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0
export DEBIAN_FRONTEND=noninteractive
echo "apt-get install ${missing[*]}"
if [ -z "$(find /var/lib/apt/lists -maxdepth 1 -name '*_Packages*' -mmin -60 2>/dev/null | head -n 1)" ]; then
    apt-get update -qq
fi
apt-get install -y -qq "${missing[@]}" >/dev/null
