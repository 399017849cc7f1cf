#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking need,
# only those missing. Needs root (or sudo) the first time.
#
# With architectures named (scripts/install-deps.sh arm64 armhf), also what
# cross-building for them and running their tests under emulation needs:
# Debian's cross toolchain, their libraries beside this machine's
# (multiarch), and qemu-user-static.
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

foreign=()
for arch in "$@"; do
  packages+=("crossbuild-essential-$arch" qemu-user-static binfmt-support)
  for library in libcurl4-openssl-dev libsystemd-dev libseccomp-dev libgtest-dev libstdc++6; do
    packages+=("$library:$arch")
  done
  dpkg --print-foreign-architectures | grep -qx "$arch" || foreign+=("$arch")
done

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
for arch in "${foreign[@]}"; do
  $sudo dpkg --add-architecture "$arch"
done
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
