#!/usr/bin/env bash
# What an agent writes to the disk while it idles: /proc/PID/io's write_bytes
# (bytes sent to the storage layer, which is what wears a flash card) and
# wchar, over MINUTES each, disconnected and then connected with a period of
# 300 s, no metrics. The agent runs as an unprivileged user in a throw-away
# home on the disk under /var/tmp, with a runtime directory in memory as a
# session (or the service's unit) gives it.
#   bash bench/idle_io.sh PROGRAM [MINUTES]
set -euo pipefail
program=$(realpath "$1")
minutes=${2:-10}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /var/tmp/tavrel-idle-XXXXXX)
runtime=$(mktemp -d /dev/shm/tavrel-idle-XXXXXX)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work" "$runtime"' EXIT
chmod 755 "$work"
user=65534
as_user() {
  if [ "$(id -u)" -eq 0 ]; then setpriv --reuid=$user --regid=$user --clear-groups "$@"; else "$@"; fi
}
python3 "$root/tools/standin/server.py" --token idle-token --lifetime $((minutes * 120 + 120)) >"$work/port" &
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
mkdir -p "$work/home/.config/tavrel-wl"
printf 'url = http://localhost:%s/update.php\ntoken = idle-token\nperiod_seconds = 300\n' "$(awk '{print $2}' "$work/port")" \
  >"$work/home/.config/tavrel-wl/config.ini"
chmod 600 "$work/home/.config/tavrel-wl/config.ini"
[ "$(id -u)" -eq 0 ] && chown -R $user:$user "$work/home" "$runtime"
export HOME="$work/home" XDG_RUNTIME_DIR="$runtime"
written() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/io"; }
measure() {  # name, then the agent runs MINUTES
  if [ "$(id -u)" -eq 0 ]; then setpriv --reuid=$user --regid=$user --clear-groups "$program" run & else "$program" run & fi
  local agent=$!
  sleep 15  # past its start and first tick
  local w0 c0
  w0=$(written $agent write_bytes); c0=$(written $agent wchar)
  sleep $((minutes * 60))
  local w1 c1
  w1=$(written $agent write_bytes); c1=$(written $agent wchar)
  kill -TERM $agent; wait $agent || true
  python3 -c "import sys; m=$minutes; print(f'$1: write_bytes {($w1-$w0)*60/m/1000:.1f} kB an hour, wchar {($c1-$c0)*60/m/1000:.1f} kB an hour (over {m} min)')"
}
as_user "$program" disconnect >/dev/null
measure disconnected
as_user "$program" connect >/dev/null 2>&1
measure connected
