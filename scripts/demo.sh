#!/usr/bin/env bash
# Builds the program and shows it at work against the stand-in allow-list
# server on loopback, with a throw-away home and data directory: the agent,
# and version, check, connect, status, once, status --json and disconnect.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build-demo -DBUILD_TESTING=OFF >/dev/null
cmake --build build-demo -j"$(nproc)" >/dev/null
program="$PWD/build-demo/tavrel-wl"

work=$(mktemp -d)
chmod 755 "$work"
server_pid=""
agent_pid=""
cleanup() {
  [ -z "$agent_pid" ] || kill "$agent_pid" 2>/dev/null || true
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

python3 tools/standin/server.py --token demo-token --lifetime 120 >"$work/port" &
server_pid=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(awk '{print $2}' "$work/port")

# As root the program would use /etc and /var/lib; the demo runs it as an
# ordinary user with its own home instead. The configuration holds the token,
# so it is readable by its owner alone, as a careful user keeps it.
mkdir -p "$work/home/.config/tavrel-wl"
(umask 077 && printf 'url = http://localhost:%s/update.php\ntoken = demo-token\nperiod_seconds = 300\n' "$port" \
  >"$work/home/.config/tavrel-wl/config.ini")
as_user() {
  if [ "$(id -u)" -eq 0 ]; then
    chown -R 65534:65534 "$work/home"
    HOME="$work/home" setpriv --reuid 65534 --regid 65534 --clear-groups "$program" "$@"
  else
    HOME="$work/home" "$program" "$@"
  fi
}
run() {
  echo "\$ tavrel-wl $*"
  as_user "$@" || true
  echo
}
# The agent, as a user's own service would run it: it beats from its start,
# so the commands below see it alive. It prints nothing; its lines go to its log.
if [ "$(id -u)" -eq 0 ]; then
  chown -R 65534:65534 "$work/home"
  HOME="$work/home" setpriv --reuid 65534 --regid 65534 --clear-groups "$program" run >/dev/null 2>&1 &
else
  HOME="$work/home" "$program" run >/dev/null 2>&1 &
fi
agent_pid=$!
for _ in $(seq 50); do grep -q agent_alive_at "$work/home/.local/share/tavrel-wl/state.json" 2>/dev/null && break; sleep 0.1; done
run version
run check
run connect
run status
run once
run status --json
run disconnect
kill -TERM "$agent_pid"
wait "$agent_pid" || true
agent_pid=""
echo "agent.log:"
cat "$work/home/.local/share/tavrel-wl/agent.log"
