#!/usr/bin/env bash
# What the full check needs beyond ./scripts/setup.sh: qemu-user-static registered with
# binfmt_misc, so that the installation test can boot an arm64 Debian 12 container on this
# machine, and arch-test, which tells whether it can. Safe to run again. Where binfmt_misc
# cannot be registered (a container without the right), it says so and the arm64 installation
# test is skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

packages=(arch-test qemu-user-static binfmt-support)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "setup-full: installing ${missing[*]}"
    "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Without systemd as init nothing mounts binfmt_misc or registers the packaged handlers.
binfmt=/proc/sys/fs/binfmt_misc
if [ ! -e "$binfmt/register" ] &&
    ! "${sudo_cmd[@]}" mount -t binfmt_misc binfmt_misc "$binfmt"; then
    echo "setup-full: binfmt_misc cannot be mounted here: the arm64 installation test will be skipped"
    exit 0
fi
if ! grep -qsx enabled "$binfmt/qemu-aarch64" && ! "${sudo_cmd[@]}" update-binfmts --enable qemu-aarch64; then
    echo "setup-full: qemu-aarch64 cannot be registered with binfmt_misc: the arm64 installation test will be skipped"
    exit 0
fi
if arch-test arm64 > /dev/null 2>&1; then
    echo "setup-full: arm64 programs run here under qemu-user"
else
    echo "setup-full: arm64 programs do not run here ($(arch-test arm64 2>&1 | head -1)): the arm64 installation test will be skipped"
fi
