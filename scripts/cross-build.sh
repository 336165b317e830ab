#!/usr/bin/env bash
# Cross build for the board (64-bit ARM) into build-aarch64 (override with BUILD_DIR), then the
# unit tests under qemu-user and a Debian package for arm64. Installs the cross compiler, the
# arm64 development packages (multiarch) and qemu-user when they are missing; safe to run again.
# Extra arguments go to cmake.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build-aarch64}
jobs=${JOBS:-$(nproc)}

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
apt_get=("${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300)

host_packages=(cmake ninja-build pkg-config file dpkg-dev g++-aarch64-linux-gnu qemu-user)
# nlohmann JSON is headers only and architecture-independent: the host package serves both.
host_packages+=(nlohmann-json3-dev)
target_packages=(
    libboost-dev libboost-system-dev libssl-dev libcurl4-openssl-dev libspdlog-dev
    libgtest-dev libgmock-dev
)

if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    echo "cross-build: enabling the arm64 architecture"
    "${sudo_cmd[@]}" dpkg --add-architecture arm64
fi

missing=()
for p in "${host_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
for p in "${target_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p:arm64" 2>/dev/null | grep -q "install ok installed" \
        || missing+=("$p:arm64")
done

if [ ${#missing[@]} -gt 0 ]; then
    echo "cross-build: installing ${missing[*]}"
    "${apt_get[@]}" update -qq
    # An arm64 library must have the same version as its amd64 twin, so apt may upgrade host
    # packages; it must never remove one the host build needs.
    plan=$("${apt_get[@]}" install -s --no-install-recommends "${missing[@]}")
    if grep -q '^Remv' <<< "$plan"; then
        echo "cross-build: installing would remove host packages, stopping:" >&2
        grep '^Remv' <<< "$plan" >&2
        exit 1
    fi
    "${apt_get[@]}" install -y -qq --no-install-recommends "${missing[@]}"
fi

echo "== cross build ($build_dir)"
start=$SECONDS
# Prefix /usr: the package's systemd units then name the programs where the package puts them.
cmake -S . -B "$build_dir" -G Ninja --no-warn-unused-cli \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" -DCMAKE_INSTALL_PREFIX=/usr \
    -DZK_BUILD_BENCH=OFF "$@" > /dev/null
cmake --build "$build_dir" -j "$jobs"
echo "cross-build: built in $((SECONDS - start)) s"

for program in comm/zk_comm fcb_module/zk_mavlink; do
    description=$(file -b "$build_dir/$program")
    if ! grep -q '^ELF 64-bit LSB .*ARM aarch64' <<< "$description"; then
        echo "cross-build: $program is not an aarch64 program: $description" >&2
        exit 1
    fi
    echo "cross-build: $program: ${description%%,*}, ARM aarch64"
done

echo "== unit tests under qemu-user"
start=$SECONDS
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs"
echo "cross-build: emulated unit tests ran in $((SECONDS - start)) s"

echo "== Debian package for arm64"
rm -f "$build_dir"/*.deb
(cd "$build_dir" && cpack -G DEB > /dev/null)
ls "$build_dir"/*.deb
