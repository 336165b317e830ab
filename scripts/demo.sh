#!/usr/bin/env bash
# Runs the whole system on this machine: the development cloud with its ground-station page,
# the simulated autopilot, zk_comm and zk_mavlink, each in a working directory of its own
# under run/. Ctrl-C stops them all.
#
# Environment (all optional): ZK_BUILD_DIR (default build), ZK_DEMO_RUN_DIR (default run),
# ZK_DEMO_AUTH_PORT, ZK_DEMO_COMM_PORT, ZK_DEMO_GCS_PORT (TCP, default 8443, 8843, 8444),
# ZK_DEMO_HUB_PORT, ZK_DEMO_MODULE_PORT, ZK_DEMO_MAVLINK_PORT (UDP, default 60000, 60001,
# 14550), ZK_DEMO_SKIP_SETUP=1 to leave the package check out.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

build_dir=$(realpath -m "${ZK_BUILD_DIR:-build}")
run_dir=$(realpath -m "${ZK_DEMO_RUN_DIR:-run}")
auth_port=${ZK_DEMO_AUTH_PORT:-8443}
comm_port=${ZK_DEMO_COMM_PORT:-8843}
gcs_port=${ZK_DEMO_GCS_PORT:-8444}
hub_port=${ZK_DEMO_HUB_PORT:-60000}
module_port=${ZK_DEMO_MODULE_PORT:-60001}
mavlink_port=${ZK_DEMO_MAVLINK_PORT:-14550}

say() { printf 'demo: %s\n' "$*"; }

if [ "${ZK_DEMO_SKIP_SETUP:-0}" != 1 ]; then
    say "checking the packages"
    ./scripts/setup.sh
fi

comm_bin=$build_dir/comm/zk_comm
fcb_bin=$build_dir/fcb_module/zk_mavlink
if [ -x "$comm_bin" ] && [ -x "$fcb_bin" ]; then
    say "reusing the programs in $build_dir"
else
    say "building zk_comm and zk_mavlink into $build_dir (the first time takes a few minutes)"
    for target in zk_comm zk_mavlink; do
        BUILD_DIR=$build_dir BUILD_TARGET=$target ./scripts/build.sh -DCMAKE_BUILD_TYPE=RelWithDebInfo
    done
fi

mkdir -p "$run_dir"/{certs,devcloud,simvehicle,zk_comm,zk_mavlink}
if [ ! -s "$run_dir/certs/server.pem" ] || ! openssl x509 -checkend 3600 -noout -in "$run_dir/certs/server.pem" > /dev/null; then
    say "making test certificates in $run_dir/certs"
    tools/devcloud/make-certs.sh "$run_dir/certs"
fi

# Configurations from the examples, with this run's ports, paths and account. The accounts
# file is copied once, so that passwords changed there are kept.
[ -f "$run_dir/devcloud/accounts.json" ] || cp tools/devcloud/accounts.example.json "$run_dir/devcloud/accounts.json"
chmod 600 "$run_dir/devcloud/accounts.json"
RUN_DIR=$run_dir AUTH_PORT=$auth_port COMM_PORT=$comm_port GCS_PORT=$gcs_port HUB_PORT=$hub_port \
    MODULE_PORT=$module_port MAVLINK_PORT=$mavlink_port node - << 'EOF'
const fs = require('fs');
const path = require('path');
const env = process.env;
const run = env.RUN_DIR;
// Replaces the value of "key" in a JSON-with-comments text, keeping its comments.
function set(text, key, value) {
  const pattern = new RegExp(`("${key}"\\s*:\\s*)("(?:[^"\\\\]|\\\\.)*"|[^,\\s}]+)`);
  if (!pattern.test(text)) throw new Error(`no "${key}" in the example configuration`);
  return text.replace(pattern, (_m, head) => head + JSON.stringify(value));
}
const accounts = JSON.parse(fs.readFileSync(path.join(run, 'devcloud', 'accounts.json'), 'utf8'));
const unit = accounts.find((a) => !a.gcs);
if (!unit) throw new Error('the accounts file has no unit account');

fs.writeFileSync(path.join(run, 'devcloud', 'devcloud.json'), JSON.stringify({
  host: '127.0.0.1',
  auth_port: Number(env.AUTH_PORT),
  comm_port: Number(env.COMM_PORT),
  gcs_port: Number(env.GCS_PORT),
  cert: '../certs/server.pem',
  key: '../certs/server.key',
  accounts_file: 'accounts.json',
}, null, 2));

let comm = fs.readFileSync('config/zk_comm.config.module.json', 'utf8');
for (const [key, value] of [
  ['groupID', unit.group || ''], ['s2s_udp_listening_port', env.HUB_PORT], ['auth_ip', '127.0.0.1'],
  ['auth_port', Number(env.AUTH_PORT)], ['userName', unit.acc], ['accessCode', unit.pwd],
  ['root_certificate_path', path.join(run, 'certs', 'ca.pem')], ['led_pins_enabled', false],
  ['buzzer_pins_enabled', false],
]) comm = set(comm, key, value);
const commFile = path.join(run, 'zk_comm', 'zk_comm.config.module.json');
fs.writeFileSync(commFile, comm, { mode: 0o600 });
fs.chmodSync(commFile, 0o600);

let fcb = fs.readFileSync('config/zk_mavlink.config.module.json', 'utf8');
for (const [key, value] of [
  ['s2s_udp_target_port', env.HUB_PORT], ['s2s_udp_listening_port', env.MODULE_PORT],
  ['port', Number(env.MAVLINK_PORT)],
]) fcb = set(fcb, key, value);
// The demo keeps flight logs, so that the page's Logs panel has the board's own to show.
const logLine = '// "mavlink_log": {"folder": "flightlogs", "max_total_mb": 1024, "min_free_mb": 100},';
if (!fcb.includes(logLine)) throw new Error('no "mavlink_log" line in the example configuration');
fcb = fcb.replace(logLine, logLine.slice(3));
fs.writeFileSync(path.join(run, 'zk_mavlink', 'zk_mavlink.config.module.json'), fcb);
EOF

pids=()
names=()
# start NAME COMMAND...: runs COMMAND in run/NAME, its output in run/NAME/console.log.
start() {
    local name=$1
    shift
    say "starting $name"
    (cd "$run_dir/$name" && exec "$@" > console.log 2>&1 < /dev/null) &
    pids+=($!)
    names+=("$name")
}

stopping=0
sleeper=
# Stops in the reverse order of the start: the module first, the cloud last.
stop_all() {
    [ "$stopping" = 1 ] && return
    stopping=1
    trap '' INT TERM
    say "stopping"
    if [ -n "$sleeper" ]; then kill "$sleeper" 2> /dev/null || true; fi
    local i
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        local pid=${pids[i]}
        kill -0 "$pid" 2> /dev/null || continue
        # zk_mavlink shuts down in order on SIGINT; the others on SIGTERM.
        if [ "${names[i]}" = zk_mavlink ]; then kill -INT "$pid" 2> /dev/null || true; else kill -TERM "$pid" 2> /dev/null || true; fi
        local waited=0
        while kill -0 "$pid" 2> /dev/null && [ $waited -lt 200 ]; do
            sleep 0.1
            waited=$((waited + 1))
        done
        if kill -0 "$pid" 2> /dev/null; then
            say "${names[i]} did not stop, killing it"
            kill -KILL "$pid" 2> /dev/null || true
        fi
        wait "$pid" 2> /dev/null || true
    done
    say "stopped"
}
trap 'stop_all; exit 0' INT TERM
trap stop_all EXIT

# Colour escapes left out, so that the patterns see the plain text. No "grep -q": stopping
# early would end sed with SIGPIPE, and pipefail would report a match as a failure.
seen() { sed 's/\x1b\[[0-9;]*m//g' "$run_dir/$1/console.log" 2> /dev/null | grep -- "$2" > /dev/null; }

# wait_for NAME PATTERN TEXT SECONDS: prints TEXT once NAME printed PATTERN; fails when NAME
# ended or the time ran out.
wait_for() {
    local name=$1 pattern=$2 text=$3 limit=$(($4 * 10)) n=0 i
    while ! seen "$name" "$pattern"; do
        for i in "${!names[@]}"; do
            if ! kill -0 "${pids[i]}" 2> /dev/null; then
                say "${names[i]} ended; its output is in $run_dir/${names[i]}/console.log:"
                tail -n 20 "$run_dir/${names[i]}/console.log" >&2 || true
                return 1
            fi
        done
        n=$((n + 1))
        if [ $n -ge $limit ]; then
            say "no \"$pattern\" from $name after $4 s; see $run_dir/$name/console.log"
            return 1
        fi
        sleep 0.1
    done
    say "$text"
}

start devcloud node "$root/tools/devcloud/devcloud.js" --config devcloud.json
wait_for devcloud 'ground-station page' "development cloud up" 20
start simvehicle node "$root/tools/simvehicle/simvehicle.js" --udp-target "127.0.0.1:$mavlink_port"
wait_for simvehicle 'udp bound' "simulated autopilot up, sending to 127.0.0.1:$mavlink_port" 20
start zk_comm "$comm_bin"
wait_for zk_comm 'Authentication Process Done' "zk_comm: logged in to the cloud" 30
wait_for zk_comm 'Communication Server Connected: Success' "zk_comm: WebSocket registered" 30
start zk_mavlink "$fcb_bin"
wait_for zk_mavlink 'Communicator Server Found' "zk_mavlink: module found by zk_comm" 30
wait_for zk_mavlink 'Mavlink Connected' "zk_mavlink: autopilot heartbeat received" 30

gcs_account=$(node -e 'const a = require(process.argv[1]).find((x) => x.gcs); console.log(a ? a.acc : "")' "$run_dir/devcloud/accounts.json")
cat << EOF
demo: ready
demo:   ground-station page  https://127.0.0.1:$gcs_port/  (account "$gcs_account", password in $run_dir/devcloud/accounts.json;
demo:                        the certificate is signed by the test CA $run_dir/certs/ca.pem)
demo:   consoles             $run_dir/<program>/console.log
demo:   log files            $run_dir/zk_comm/logs/ and $run_dir/zk_mavlink/logs/
demo: press Ctrl-C to stop
EOF

while true; do
    for i in "${!names[@]}"; do
        if ! kill -0 "${pids[i]}" 2> /dev/null; then
            say "${names[i]} ended unexpectedly; see $run_dir/${names[i]}/console.log"
            exit 1
        fi
    done
    sleep 1 &
    sleeper=$!
    wait "$sleeper" || true
done
