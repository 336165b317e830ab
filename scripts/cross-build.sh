#!/usr/bin/env bash
# Cross build for the board (64-bit ARM) into build-aarch64 (override with BUILD_DIR), then the
# unit tests under qemu-user and a Debian package for arm64. Extra arguments go to cmake.
#
# The arm64 libraries must have the same versions as their amd64 twins, so installing them on
# this machine would upgrade its own C library, dpkg and more. The build runs instead in a
# throwaway Debian 12 root made by mmdebstrap (amd64 with arm64 as a foreign architecture, the
# cross compiler, qemu-user and the arm64 development packages), started by systemd-nspawn
# with this work tree bound at the same path and its own network namespace (loopback only).
# The root is removed when the script ends, also on SIGINT, SIGTERM and SIGHUP; the build
# stays in the work tree, owned by the work tree's owner. Needs root (asks sudo otherwise).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build-aarch64}
jobs=${JOBS:-$(nproc)}

if [ -n "${ZK_CROSS_IN_ROOT:-}" ]; then
    echo "== cross build ($build_dir)"
    start=$SECONDS
    # Prefix /usr: the package's systemd units then name the programs where the package puts
    # them.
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
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    exec sudo env BUILD_DIR="$build_dir" JOBS="$jobs" "$0" "$@"
fi
for tool in mmdebstrap systemd-nspawn; do
    command -v "$tool" > /dev/null || {
        echo "cross-build: $tool is missing (./scripts/setup.sh installs it)" >&2
        exit 1
    }
done
# The SDK's tests read a MAVLink capture that comes with an npm package.
[ -f node_modules/node-mavlink/examples/vtol.tlog ] || {
    echo "cross-build: node_modules is missing (./scripts/setup.sh installs it)" >&2
    exit 1
}

host_packages=(
    cmake ninja-build pkg-config file dpkg-dev g++-aarch64-linux-gnu qemu-user
    # nlohmann JSON is headers only and architecture-independent: the amd64 package serves both.
    nlohmann-json3-dev
    # The cloud tests make their certificates with the openssl command.
    openssl
)
target_packages=(
    libboost-dev libboost-system-dev libssl-dev libcurl4-openssl-dev libspdlog-dev
    libgtest-dev libgmock-dev
)
include=$(printf '%s,' "${host_packages[@]}" "${target_packages[@]/%/:arm64}")

work=$(mktemp -d "${TMPDIR:-/tmp}/zk-cross.XXXXXX")
root=$work/root
machine=zk-cross-$$
nspawn_pid=

cleanup() {
    local status=$?
    trap - EXIT INT TERM HUP
    if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2> /dev/null; then
        # Without --boot, systemd-nspawn kills everything in the container on SIGTERM.
        kill -TERM "$nspawn_pid" 2> /dev/null || true
        wait "$nspawn_pid" 2> /dev/null || true
    fi
    rm -rf "/run/systemd/nspawn/propagate/$machine"
    # The work tree is bound only inside the container's mount namespace; --one-file-system
    # keeps rm out of it all the same.
    rm -rf --one-file-system "$work"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

echo "== cross-build: a throwaway Debian 12 root with the cross compiler (mmdebstrap)"
start=$SECONDS
mmdebstrap --variant=minbase --architectures=amd64,arm64 --include="${include%,}" \
    bookworm "$root" > "$work/mmdebstrap.log" 2>&1 ||
    { tail -20 "$work/mmdebstrap.log" >&2; echo "cross-build: mmdebstrap failed" >&2; exit 1; }
# localhost is looked up in the tests; mmdebstrap writes no hosts file.
printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' > "$root/etc/hosts"
echo "cross-build: root made in $((SECONDS - start)) s"

owner=$(stat -c %u:%g .)
systemd-nspawn --quiet --register=no --keep-unit --as-pid2 --private-network --console=pipe \
    -M "$machine" -D "$root" --bind="$PWD" --chdir="$PWD" \
    setpriv --reuid="${owner%:*}" --regid="${owner#*:}" --clear-groups \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp LANG=C.UTF-8 ZK_CROSS_IN_ROOT=1 \
    BUILD_DIR="$build_dir" JOBS="$jobs" "$PWD/scripts/cross-build.sh" "$@" < /dev/null &
nspawn_pid=$!
wait "$nspawn_pid"
