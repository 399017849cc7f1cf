#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking need,
# only those missing. Needs root (or sudo) the first time.
set -euo pipefail

packages=(
  cmake make g++ clang libclang-rt-14-dev
  libcurl4 libcurl4-openssl-dev nlohmann-json3-dev libgtest-dev
  python3 openssl ca-certificates curl
  util-linux mount systemd procps time hyperfine valgrind
  dpkg-dev binutils file man-db groff-base gzip lintian iproute2
  libsystemd-dev libseccomp-dev dbus-daemon dbus-user-session systemd-container init-system-helpers passwd adduser polkitd
  prometheus-node-exporter prometheus
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
