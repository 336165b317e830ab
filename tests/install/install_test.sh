#!/usr/bin/env bash
# The Debian package in a booted Debian 12 system, as a board integrator installs, upgrades and
# removes it: a root file system of the package's architecture made by mmdebstrap from Debian's
# packages, booted by systemd-nspawn on this host's network (so its loopback is the host's),
# under qemu-user (binfmt_misc) when that architecture is not this host's, the package installed
# with apt, both configurations edited against the development cloud, a ground station and the
# simulated autopilot on the host (tests/install/host.js), both units enabled. It checks that
# each program runs as its own user, the unit registers, telemetry and a command go through, a
# killed program is restarted, an upgrade keeps the edited configurations and restarts nothing
# while the vehicle is armed (and restarts both once it is disarmed), nor while the autopilot's
# heartbeats are lost or a killed zk_mavlink waits to restart, a removal leaves nothing running
# or enabled, and a purge leaves no state.
#
#   tests/install/install_test.sh [PACKAGE.deb]
#
# (root) Without a package, cpack makes one from the build in ZK_BUILD_DIR (default build/);
# the arm64 package of ./scripts/cross-build.sh is given as build-aarch64/zk-velaron_*_arm64.deb.
# When this machine cannot run the package's architecture (no binfmt_misc handler for it, see
# ./scripts/setup-full.sh), the test says so and is skipped.
#
# Device rules (DeviceAllow=) are not enforced in a container and no USB driver is loaded
# there, so what the unit does for a USB autopilot is checked on a board, not here.
# Everything it makes (the file system, the container, the host's peers, the packages) is
# removed at the end, also on SIGINT, SIGTERM and SIGHUP.
set -euo pipefail
cd "$(dirname "$0")/../.."
build_dir=${ZK_BUILD_DIR:-$PWD/build}

fail() {
    echo "install test: FAILED: $*" >&2
    exit 1
}
[ "$(id -u)" -eq 0 ] || fail "needs root"
for tool in mmdebstrap systemd-nspawn nsenter cpack dpkg-deb node pgrep; do
    command -v "$tool" > /dev/null || fail "$tool is missing (./scripts/setup.sh installs it)"
done
package=${1:-}
if [ -n "$package" ]; then
    [ -f "$package" ] || fail "no package $package"
    package=$(realpath "$package")
    arch=$(dpkg-deb -f "$package" Architecture)
else
    [ -f "$build_dir/CPackConfig.cmake" ] || fail "no build in $build_dir (./scripts/build.sh)"
    arch=$(dpkg --print-architecture)
fi
emulated=
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
    command -v arch-test > /dev/null || fail "arch-test is missing (./scripts/setup-full.sh installs it)"
    if ! arch-test "$arch" > /dev/null 2>&1; then
        echo "install test: skipped: this machine cannot run $arch programs (no binfmt_misc handler for $arch; ./scripts/setup-full.sh registers qemu-user's)"
        exit 0
    fi
    emulated=1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/zk-install.XXXXXX")
machine=zk-install-$$
nspawn_pid=
leader=
host_pid=

cleanup() {
    local status=$?
    trap - EXIT INT TERM HUP
    if [ "$status" -ne 0 ] && [ -n "$leader" ] && kill -0 "$leader" 2> /dev/null; then
        inside journalctl --no-pager -n 60 -u zk_comm -u zk_mavlink >&2 || true
    fi
    if [ -n "$host_pid" ] && kill -0 "$host_pid" 2> /dev/null; then
        kill "$host_pid" 2> /dev/null || true
        wait "$host_pid" 2> /dev/null || true
    fi
    if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2> /dev/null; then
        # Shut down in order from inside: under qemu-user the container's systemd takes the
        # SIGRTMIN+3 that systemd-nspawn sends on SIGTERM for the rescue target instead.
        # Its init goes with it if that fails or hangs.
        if [ -n "$leader" ] && timeout 30 nsenter -t "$leader" -a systemctl poweroff \
            < /dev/null > /dev/null 2>&1; then
            for _ in $(seq 120); do
                kill -0 "$nspawn_pid" 2> /dev/null || break
                sleep 1
            done
        fi
        if kill -0 "$nspawn_pid" 2> /dev/null; then
            [ -z "$leader" ] || kill -KILL "$leader" 2> /dev/null || true
            kill -KILL "$nspawn_pid" 2> /dev/null || true
        fi
        wait "$nspawn_pid" 2> /dev/null || true
    fi
    # systemd-nspawn leaves its propagation folder where /run is not a tmpfs.
    rm -rf "/run/systemd/nspawn/propagate/$machine"
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

checks=0
ok() {
    checks=$((checks + 1))
    echo "install test: ok: $*"
}

# Runs a command in the booted container, with its own environment.
inside() {
    nsenter -t "$leader" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive "$@" < /dev/null
}

# Asks the host's peers (tests/install/host.js); fails unless they answer "ok", and leaves the
# rest of the answer in $answer.
answer=
ask() {
    local reply
    echo "$*" >&"${HOST[1]}"
    read -r -t 120 reply <&"${HOST[0]}" || reply="fail no answer"
    [ "${reply%% *}" = ok ] || fail "$*: ${reply#fail }"
    answer=${reply#ok }
}

main_pid() {
    inside systemctl show -p MainPID --value "$1.service"
}

# Replaces the value of "key" in a configuration, keeping its comments, as an editor would.
set_key() {
    local file=$1 key=$2 value=$3
    grep -Eq "^ *\"$key\": " "$root$file" || fail "no \"$key\" in $file"
    sed -i -E "s#^( *\"$key\": *)(\"[^\"]*\"|[^,[:space:]]+)#\1$value#" "$root$file"
}

echo "== install test: the $arch package, and a next version with changed example configurations"
if [ -n "$package" ]; then
    deb=$package
else
    cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$work/deb" > "$work/cpack.log"
    deb=$(echo "$work"/deb/*.deb)
fi
version=$(dpkg-deb -f "$deb" Version)
next_version=$version+next1
dpkg-deb -R "$deb" "$work/next"
sed -i "s/^Version: .*/Version: $next_version/" "$work/next/DEBIAN/control"
for program in zk_comm zk_mavlink; do
    echo '// A comment of the next version.' >> "$work/next/etc/zk_velaron/$program.config.module.json"
done
(cd "$work/next" && find . -type f ! -path './DEBIAN/*' -printf '%P\0' | sort -z | xargs -0 md5sum > DEBIAN/md5sums)
dpkg-deb --root-owner-group -b "$work/next" "$work/next.deb" > /dev/null

echo "== install test: a Debian 12 root file system for $arch (mmdebstrap)${emulated:+, run under qemu-user}"
depends=$(dpkg-deb -f "$deb" Depends | sed -E 's/ *\([^)]*\)//g; s/ //g')
root=$work/root
mmdebstrap --variant=minbase --arch="$arch" --include="systemd,systemd-sysv,dbus,$depends" \
    bookworm "$root" > "$work/mmdebstrap.log" 2>&1 ||
    { tail -20 "$work/mmdebstrap.log" >&2; fail "mmdebstrap"; }
if [ -n "$emulated" ]; then
    # qemu-user lacks what two sandboxing settings need: systemd's credentials (status 243)
    # and a private IPC namespace (status 226). A board needs neither drop-in.
    for unit in systemd-sysusers systemd-tmpfiles-setup systemd-tmpfiles-setup-dev \
        systemd-tmpfiles-clean; do
        mkdir -p "$root/etc/systemd/system/$unit.service.d"
        printf '[Service]\nLoadCredential=\n' > "$root/etc/systemd/system/$unit.service.d/zk-qemu-user.conf"
    done
    for unit in zk_comm zk_mavlink; do
        mkdir -p "$root/etc/systemd/system/$unit.service.d"
        printf '[Service]\nPrivateIPC=no\n' > "$root/etc/systemd/system/$unit.service.d/zk-qemu-user.conf"
    done
fi
mkdir "$root/root/zk"
cp "$deb" "$root/root/zk/zk-velaron.deb"
cp "$work/next.deb" "$root/root/zk/zk-velaron-next.deb"

echo "== install test: the development cloud, a ground station and the simulated autopilot on the host"
coproc HOST { exec node tests/install/host.js "$work/certs" 2> "$work/host.log"; }
host_pid=$HOST_PID
read -r -t 60 word auth_port hub_port module_port mavlink_port <&"${HOST[0]}" || true
[ "${word:-}" = ports ] || { cat "$work/host.log" >&2; fail "the host's peers did not start"; }

echo "== install test: booting the container"
systemd-nspawn --boot --register=no --keep-unit --quiet --console=read-only -M "$machine" \
    -D "$root" > "$work/console.log" 2>&1 &
nspawn_pid=$!
for _ in $(seq 100); do
    leader=$(pgrep -P "$nspawn_pid" || true)
    [ -z "$leader" ] || break
    sleep 0.1
done
[ -n "$leader" ] || { cat "$work/console.log" >&2; fail "systemd-nspawn started no container"; }
# systemctl answers once the container's systemd listens on its socket.
for _ in $(seq 100); do
    ! inside test -S /run/systemd/private || break
    sleep 0.1
done
state=$(timeout 120 nsenter -t "$leader" -a systemctl is-system-running --wait 2>&1 || true)
case $state in
    running) ok "the container booted" ;;
    *) inside systemctl --failed --no-pager >&2 || true; fail "the container is $state" ;;
esac

inside apt-get install -y /root/zk/zk-velaron.deb > "$work/install.log" 2>&1 ||
    { tail -20 "$work/install.log" >&2; fail "apt-get install"; }
for user in zk-comm zk-mavlink; do
    inside getent passwd "$user" > /dev/null || fail "no user $user"
done
[ "$(inside stat -c '%a %G' /etc/zk_velaron/zk_comm.config.module.json)" = "640 zk-comm" ] ||
    fail "zk_comm's configuration is not 0640 zk-comm"
ok "installed with apt, users made, configurations their group's"

conf=/etc/zk_velaron
install -m 0644 "$work/certs/ca.pem" "$root$conf/ca.pem"
comm_conf=$conf/zk_comm.config.module.json
mavlink_conf=$conf/zk_mavlink.config.module.json
set_key "$comm_conf" groupID '"1"'
set_key "$comm_conf" s2s_udp_listening_port "\"$hub_port\""
set_key "$comm_conf" auth_ip '"127.0.0.1"'
set_key "$comm_conf" auth_port "$auth_port"
set_key "$comm_conf" userName '"unit@install"'
set_key "$comm_conf" accessCode '"install-unit-secret"'
set_key "$comm_conf" root_certificate_path "\"$conf/ca.pem\""
set_key "$comm_conf" led_pins_enabled false
set_key "$comm_conf" buzzer_pins_enabled false
set_key "$mavlink_conf" s2s_udp_target_port "\"$hub_port\""
set_key "$mavlink_conf" s2s_udp_listening_port "\"$module_port\""
set_key "$mavlink_conf" port "$mavlink_port"
edited=$(cd "$root$conf" && sha256sum zk_comm.config.module.json zk_mavlink.config.module.json)

inside systemctl enable --now zk_comm.service zk_mavlink.service > /dev/null 2>&1 ||
    fail "systemctl enable --now"
# Owner of a service's main process, once it runs its program (systemd's child is root's until
# it takes the unit's user). The name, not the executable, which is qemu's when emulated.
program_user() {
    local pid
    for _ in $(seq 50); do
        pid=$(main_pid "$1")
        if [ "$pid" != 0 ] && [ "$(inside cat "/proc/$pid/comm")" = "$1" ]; then
            inside stat -c %U "/proc/$pid"
            return
        fi
        sleep 0.2
    done
    echo "none"
}
for unit in zk_comm:zk-comm zk_mavlink:zk-mavlink; do
    user=$(program_user "${unit%%:*}")
    [ "$user" = "${unit#*:}" ] || fail "${unit%%:*} runs as $user, not as ${unit#*:}"
done
ok "both services run, each as its own user"

ask unit
inside journalctl -u zk_comm --no-pager | grep -q 'Communication Server Connected: Success' ||
    fail "zk_comm did not say it registered"
ok "the unit registered with the cloud as party $answer"
ask telemetry
ask mode 9
ok "telemetry reaches the ground station, a mode change reaches the autopilot"

inside systemctl show -p After --value zk_mavlink.service | grep -q 'modprobe@cdc_acm.service' ||
    fail "zk_mavlink is not ordered after modprobe@cdc_acm"
ok "zk_mavlink is ordered after the USB serial drivers' modprobe@ services"

killed=$(main_pid zk_mavlink)
inside sh -c "kill -9 $killed"
for _ in $(seq 30); do
    sleep 1
    pid=$(main_pid zk_mavlink)
    if [ "$pid" != 0 ] && [ "$pid" != "$killed" ]; then break; fi
done
if [ "$pid" = 0 ] || [ "$pid" = "$killed" ]; then fail "zk_mavlink was not restarted after kill -9"; fi
ask telemetry
ok "zk_mavlink killed with SIGKILL is restarted and telemetry flows again"

ask fly
[ "$(inside cat /run/zk_mavlink/vehicle.state)" = armed ] || fail "the state file does not say armed"
before="$(main_pid zk_comm) $(main_pid zk_mavlink)"
inside apt-get -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold \
    install -y /root/zk/zk-velaron-next.deb > "$work/upgrade.log" 2>&1 ||
    { tail -20 "$work/upgrade.log" >&2; fail "the upgrade"; }
[ "$(inside dpkg-query -W -f '${Version}' zk-velaron)" = "$next_version" ] || fail "not upgraded"
grep -q 'zk-velaron: not restarted, the vehicle is armed' "$work/upgrade.log" ||
    { cat "$work/upgrade.log" >&2; fail "the upgrade did not say why it restarted nothing"; }
[ "$(main_pid zk_comm) $(main_pid zk_mavlink)" = "$before" ] || fail "the upgrade restarted a service in flight"
[ "$(cd "$root$conf" && sha256sum zk_comm.config.module.json zk_mavlink.config.module.json)" = "$edited" ] ||
    fail "the upgrade changed an edited configuration"
[ -e "$root$conf/zk_comm.config.module.json.dpkg-dist" ] || fail "the new example was not put beside"
ok "an unattended upgrade while armed keeps the edited configurations and restarts nothing"

ask land
[ "$(inside cat /run/zk_mavlink/vehicle.state)" = disarmed ] || fail "the state file does not say disarmed"
inside apt-get -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold \
    install -y --reinstall /root/zk/zk-velaron-next.deb > "$work/reinstall.log" 2>&1 ||
    { tail -20 "$work/reinstall.log" >&2; fail "the reinstallation"; }
after="$(main_pid zk_comm) $(main_pid zk_mavlink)"
for pid in $after; do [ "$pid" != 0 ] || fail "a service is not running after the upgrade on the ground"; done
for pid in $before; do
    case " $after " in *" $pid "*) fail "the upgrade on the ground did not restart both services" ;; esac
done
ask telemetry
ok "an upgrade on the ground restarts both services, and they work"

# Reinstalls the next version; fails unless it restarted nothing and said why.
upgrade_restarts_nothing() {
    local before log=$work/$1.log
    before="$(main_pid zk_comm) $(main_pid zk_mavlink)"
    inside apt-get -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold \
        install -y --reinstall /root/zk/zk-velaron-next.deb > "$log" 2>&1 ||
        { tail -20 "$log" >&2; fail "the reinstallation ($1)"; }
    grep -q 'zk-velaron: not restarted, the vehicle is armed or its state unknown' "$log" ||
        { cat "$log" >&2; fail "the upgrade ($1) did not say why it restarted nothing"; }
    [ "$(main_pid zk_comm) $(main_pid zk_mavlink)" = "$before" ] || fail "the upgrade ($1) restarted a service"
}

# On the ground, but the autopilot's heartbeats lost: the state is not known.
ask heartbeats off
for _ in $(seq 100); do
    inside test -e /run/zk_mavlink/vehicle.state || break
    sleep 0.1
done
inside test ! -e /run/zk_mavlink/vehicle.state || fail "the state file is left with the heartbeats lost"
upgrade_restarts_nothing heartbeats-lost
ask heartbeats on
for _ in $(seq 50); do
    [ "$(inside cat /run/zk_mavlink/vehicle.state 2> /dev/null)" != disarmed ] || break
    sleep 0.1
done
[ "$(inside cat /run/zk_mavlink/vehicle.state 2> /dev/null)" = disarmed ] ||
    fail "the state file is not written again with the heartbeats back"
ok "the state file goes with the autopilot's heartbeats, and an upgrade meanwhile restarts nothing"

# A zk_mavlink killed in flight waits RestartSec= (made long enough here to upgrade meanwhile)
# before it comes back, and zk_comm must not be restarted under a vehicle that may be flying.
dropin=$root/etc/systemd/system/zk_mavlink.service.d
mkdir -p "$dropin"
printf '[Service]\nRestartSec=120\n' > "$dropin/install-test.conf"
inside systemctl daemon-reload
inside sh -c "kill -9 $(main_pid zk_mavlink)"
for _ in $(seq 50); do
    [ "$(inside systemctl show -p SubState --value zk_mavlink.service)" != auto-restart ] || break
    sleep 0.1
done
[ "$(inside systemctl show -p SubState --value zk_mavlink.service)" = auto-restart ] ||
    fail "zk_mavlink does not wait to restart after kill -9"
upgrade_restarts_nothing auto-restart
rm -r "$dropin"
inside systemctl daemon-reload
inside systemctl restart zk_mavlink.service
ask telemetry
ok "an upgrade while a killed zk_mavlink waits to restart restarts nothing"

# The lines of this run only, read whole: earlier stops said the same, and grep -q leaving
# early would end journalctl with SIGPIPE.
invocation=$(inside systemctl show -p InvocationID --value zk_mavlink.service)
inside systemctl stop zk_mavlink.service
inside journalctl --no-pager "_SYSTEMD_INVOCATION_ID=$invocation" > "$work/stop.log"
grep -q 'TERMINATING AT USER REQUEST' "$work/stop.log" ||
    fail "systemctl stop did not stop zk_mavlink in order"
[ "$(inside systemctl show -p ExecMainStatus --value zk_mavlink.service)" = 0 ] ||
    fail "zk_mavlink did not end with status 0 when stopped"
inside systemctl start zk_mavlink.service
ok "systemctl stop ends zk_mavlink in order (SIGINT), with status 0"

inside apt-get remove -y zk-velaron > "$work/remove.log" 2>&1 || fail "apt-get remove"
running=$(inside sh -c 'cat /proc/[0-9]*/comm 2> /dev/null' | grep -cE '^zk_(comm|mavlink)$' || true)
[ "$running" = 0 ] || fail "$running programs still run after the removal"
links=$(find "$root/etc/systemd/system" -name 'zk_*.service' | wc -l)
[ "$links" = 0 ] || fail "enable links left after the removal"
ok "a removal stops both services and leaves no enable link"

inside apt-get purge -y zk-velaron > "$work/purge.log" 2>&1 || fail "apt-get purge"
for dir in /var/lib/zk_comm /var/lib/zk_mavlink /run/zk_mavlink; do
    [ ! -e "$root$dir" ] || fail "$dir is left after the purge"
done
left=$(cd "$root$conf" 2> /dev/null && ls -A)
[ "$left" = ca.pem ] || fail "left in $conf after the purge (only our own CA may stay): $left"
inside getent passwd zk-comm > /dev/null || fail "the purge removed the user zk-comm"
ok "a purge removes the state folders and configurations, and keeps the users"

echo "install test: $checks passed, 0 failed"
