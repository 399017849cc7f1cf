#!/usr/bin/env bash
# The fleet: the simulation of agents planned by the agent's own functions,
# and, unless quick, 100 real agents started within one second against one
# stand-in server, with a period of 60 s, for six periods. Run by
# bench/run.sh inside its namespace, as root, with the program built.
#
#   bash bench/fleet.sh PROGRAM FLEET_TOOL WORK_DIR OUTPUT_DIR [quick]
set -euo pipefail
program=$1 fleet=$2 work=$3 out=$4 quick=${5:-}
cd "$(dirname "$0")/.."

# Quick, beside the test suite, it shows only that the tool still runs: the
# suite's own fleet tests hold the goals at 100 000 agents.
agents=1000000
[ -z "$quick" ] || agents=10000
echo "simulating a fleet of $agents agents ..."
"$fleet" --agents "$agents" --period 300 --svg "$out/fleet.svg"
echo "  (the picture: $out/fleet.svg)"
[ -z "$quick" ] || exit 0

count=100 period=60 periods=6
echo "starting $count real agents within one second, period $period s, for $periods periods ..."
dir="$work/fleet"
mkdir -p "$dir"
python3 tools/standin/server.py --token fleet-token --lifetime $((period * periods + 120)) \
  --log "$dir/requests" >"$dir/port" 2>/dev/null &
server=$!
for _ in $(seq 100); do [ -s "$dir/port" ] && break; sleep 0.05; done
port=$(awk '{print $2}' "$dir/port")
mkdir -p /etc/tavrel-wl
(umask 077 && printf 'url=http://127.0.0.1:%s/update.php\ntoken=fleet-token\nperiod_seconds=%s\nfamilias=ipv4\n' \
  "$port" "$period" >/etc/tavrel-wl/config.ini)
pids=()
for i in $(seq "$count"); do
  mkdir -p "$dir/$i"
  printf '{"enabled": true}' >"$dir/$i/state.json"
done
started=$(python3 -c 'import time; print(time.time())')
for i in $(seq "$count"); do
  TAVREL_WL_DIR="$dir/$i" "$program" run >/dev/null 2>&1 &
  pids+=($!)
done
sleep $((period * periods + 5))
kill -TERM "${pids[@]}" 2>/dev/null || true
wait "${pids[@]}" 2>/dev/null || true
kill "$server" 2>/dev/null || true

python3 - "$dir/requests" "$started" "$count" "$period" "$periods" <<'PY'
import json, sys
log, started, count, period, periods = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
times = [json.loads(line)["time"] - started for line in open(log)]
# A spread fleet's rate: each agent once per renewal, 0.9 periods on average.
steady = count / (0.9 * period)
print(f"{count} agents, period {period} s: pushes per period, and the busiest 1 s and 5 s of each over the steady rate "
      f"({steady:.2f} pushes/s)")
for p in range(periods):
    inside = sorted(t for t in times if p * period <= t < (p + 1) * period)
    def busiest(width):
        most = 0
        for i, t in enumerate(inside):
            most = max(most, sum(1 for u in inside[i:] if u < t + width))
        return most / (steady * width)
    print(f"  period {p + 1}: {len(inside):4d} pushes, busiest 1 s {busiest(1):5.2f}, busiest 5 s {busiest(5):5.2f}")
PY
