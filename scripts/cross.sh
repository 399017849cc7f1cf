#!/usr/bin/env bash
# Builds the Debian package for another architecture, arm64 or armhf, on this
# amd64 Debian machine, with Debian's own cross toolchain and that
# architecture's libraries, checks it as the amd64 one is checked (lintian),
# and runs the unit tests and the black-box tests that need no container
# under qemu-user-static. The tests that cannot run under user-mode emulation
# are not registered there; tests/CMakeLists.txt says which and why.
#
#   scripts/cross.sh arm64      # the tree in build-arm64, the package in it
#
# Needs root the first time (packages, and the kernel's binfmt_misc, through
# which the tests start the program as they would on the board).
set -euo pipefail
cd "$(dirname "$0")/.."

arch=${1:-}
case "$arch" in
  arm64) qemu=aarch64 ;;
  armhf) qemu=arm ;;
  *) echo "usage: scripts/cross.sh arm64|armhf" >&2; exit 2 ;;
esac
tree=build-$arch
started=$(date +%s)
phase() { echo "== $arch: $1 (at $(( $(date +%s) - started )) s)"; }

scripts/install-deps.sh "$arch"

# The tests run the program as a file, and the program starts copies of
# itself: the kernel hands that architecture's files to the emulator.
if [ ! -e /proc/sys/fs/binfmt_misc/status ]; then
  mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
fi
if [ ! -e "/proc/sys/fs/binfmt_misc/qemu-$qemu" ]; then
  update-binfmts --enable "qemu-$qemu"
fi

phase "build"
cmake -S . -B "$tree" -DCMAKE_TOOLCHAIN_FILE=cmake/debian-cross.cmake -DDEB_HOST_ARCH="$arch" \
  -DCMAKE_BUILD_TYPE=Release -DTAVREL_WL_WERROR=ON -DBUILD_TESTING=ON -DTAVREL_WL_BATCHED=ON
cmake --build "$tree" -j"$(nproc)"

phase "package"
rm -f "$tree"/*.deb
# dpkg-shlibdeps reads the program as that architecture's.
(cd "$tree" && DEB_HOST_ARCH=$arch cpack -G DEB >/dev/null)
deb=$(ls "$tree"/tavrel-wl_*_"$arch".deb)
dpkg-deb --info "$deb"
# The program as the package ships it (stripped): its architecture and size.
shipped=$(mktemp)
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/bin/tavrel-wl >"$shipped"
echo "usr/bin/tavrel-wl: $(file -b "$shipped"); $(stat -c %s "$shipped") bytes"
rm -f "$shipped"
lintian --allow-root --fail-on error,warning --tag-display-limit 0 "$deb"

phase "test under qemu-$qemu"
ctest --test-dir "$tree" --output-on-failure -j8
phase "all passed"
