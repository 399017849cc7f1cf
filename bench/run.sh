#!/usr/bin/env bash
# Measures the program beside what a user would otherwise run, in one go, and
# prints a table of ratios (medians). Run as root: it works inside a private
# mount namespace whose /etc is an overlay (the configuration and a test CA
# live there), so the real system is not touched.
#
#   bash bench/run.sh            # everything, about twenty-five minutes (a
#                                # million simulated agents, 100 real ones
#                                # for six minutes, and an idle agent's
#                                # writes over twenty)
#   QUICK=1 bash bench/run.sh    # a few runs, shorter agent phases, no
#                                # callgrind, a smaller simulated fleet and
#                                # no real one: to see that it runs through
#   BASE=<commit> bash bench/run.sh
#                                # also the program as it was at that commit,
#                                # side by side with this one
#   BENCH_BUILD=build bash bench/run.sh
#                                # the program and helpers of a tree already
#                                # built with -DTAVREL_WL_BENCH=ON (the test
#                                # command's), instead of building build-bench
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
base=${BASE:-}
build=${BENCH_BUILD:-build-bench}

if [ "${TAVREL_BENCH_INSIDE:-}" != 1 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "bench/run.sh needs root (private mount namespace)" >&2; exit 1; }
  scripts/install-deps.sh
  if [ -z "${BENCH_BUILD:-}" ]; then
    cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DTAVREL_WL_BENCH=ON >/dev/null
    cmake --build build-bench -j"$(nproc)" >/dev/null
  fi
  if [ -n "$base" ]; then
    rm -rf build-bench-base/src
    git worktree add --force --detach build-bench-base/src "$base" >/dev/null
    cmake -S build-bench-base/src -B build-bench-base/build -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
    cmake --build build-bench-base/build -j"$(nproc)" >/dev/null
    git worktree remove --force build-bench-base/src
  fi
  exec env TAVREL_BENCH_INSIDE=1 unshare --mount --propagation private bash ${TAVREL_BENCH_TRACE:+-x} "$0" "$@"
fi

program="$root/$build/tavrel-wl"
base_program="$root/build-bench-base/build/tavrel-wl"
[ -n "$base" ] || base_program=""
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; umount /run /etc 2>/dev/null; rm -rf "$work"' EXIT
# Quick, as the test command runs it to see that it runs through: two rounds
# of two runs after one warm-up, and no callgrind.
runs=${QUICK:+4}; runs=${runs:-100}
rounds=${QUICK:+2}; rounds=${rounds:-10}
warmups=${QUICK:+1}; warmups=${warmups:-3}
agent_ticks=${QUICK:+3}; agent_ticks=${agent_ticks:-9}

# A private, writable /etc: the root configuration, and the system trust store
# with the test CA added, as a user with a private CA would have it.
mkdir -p "$work/upper" "$work/overlay-work"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$work/upper,workdir=$work/overlay-work" /etc
# Root's agents beat in /run/tavrel-wl: a /run of the benchmark's own.
mount -t tmpfs tmpfs /run
bash tools/standin/make-certs.sh "$work/certs"
cat "$work/certs/ca.pem" >>/etc/ssl/certs/ca-certificates.crt

token=bench-token
start_server() {  # name, extra arguments; started from this shell so that the exit trap stops it
  python3 tools/standin/server.py --token "$token" --lifetime 3600 "${@:2}" >"$work/$1.port" 2>/dev/null &
  for _ in $(seq 100); do [ -s "$work/$1.port" ] && break; sleep 0.05; done
}
port_of() { awk '{print $2}' "$work/$1.port"; }
start_server http
start_server https --tls-cert "$work/certs/server.pem" --tls-key "$work/certs/server.key"
http_port=$(port_of http)
https_port=$(port_of https)

export TAVREL_WL_DIR="$work/data"
mkdir -p /etc/tavrel-wl
configure() { (umask 077 && printf 'url=%s\ntoken=%s\nperiod_seconds=30\n' "$1" "$token" >/etc/tavrel-wl/config.ini); }
configure "http://localhost:$http_port/update.php"
"$program" once >/dev/null
state="$TAVREL_WL_DIR/state.json"
cp "$state" "$work/state-copy.json"

curl_pair() {  # the same two requests in one curl process
  local url=$1 common=(-s -o /dev/null --http1.1 --compressed --noproxy '*' -X POST -d ''
    -H "Authorization: Bearer $token" -H 'Content-Type:' -H 'Accept:')
  echo "curl -4 ${common[*]@Q} -A 'tavrel-wl/1.1.0 (linux tcp4)' $url --next -6 ${common[*]@Q} -A 'tavrel-wl/1.1.0 (linux tcp6)' $url"
}

results="$work/results"
mkdir -p "$results"
compare() {  # name, ours, baseline
  # Ten rounds of a tenth of the runs, the order swapped each round, pooled: a
  # drift in the machine's load then weighs on both sides alike instead of on
  # whichever ran second.
  local round order
  for round in $(seq "$rounds"); do
    if [ $((round % 2)) -eq 1 ]; then order=("$2" "$3"); else order=("$3" "$2"); fi
    hyperfine -N -w "$warmups" -r "$((runs / rounds))" --export-json "$results/$1.$round.json" "${order[@]}" \
      >/dev/null 2>&1 ||
      hyperfine -w "$warmups" -r "$((runs / rounds))" --export-json "$results/$1.$round.json" "${order[@]}" >/dev/null
  done
}
echo "measuring start-up and commands ($runs runs each) ..."
compare version "$program version" "/bin/true"
compare status "$program status" "cat $state"
compare status-json "$program status --json" "cat $state"
compare disconnect "$program disconnect" "dd if=$work/state-copy.json of=$work/durable-copy conv=fsync status=none"
compare once-http "$program once" "$(curl_pair "http://localhost:$http_port/update.php")"
[ -z "$base_program" ] || compare once-http-base "$program once" "$base_program once"
configure "https://localhost:$https_port/update.php"
compare once-https "$program once" "$(curl_pair "https://localhost:$https_port/update.php")"
[ -z "$base_program" ] || compare once-https-base "$program once" "$base_program once"
# Instructions, which the machine's load does not change: once over HTTPS with
# the system bundle (and the test CA), as users have it.
instructions() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$1" once 2>&1 >/dev/null |
    awk '/Collected :/ {sum += $NF} END {print sum}'  # the push's child too
}
instructions_ours=$([ -n "${QUICK:-}" ] || instructions "$program")
instructions_base=$([ -n "${QUICK:-}" ] || [ -z "$base_program" ] || instructions "$base_program")
# The same with a trust store of the test CA alone: the TLS work without the
# cost of reading the system bundle.
cat "$work/certs/ca.pem" >/etc/ssl/certs/ca-certificates.crt
compare once-https-1ca "$program once" "$(curl_pair "https://localhost:$https_port/update.php")"
[ -z "$base_program" ] || compare once-https-1ca-base "$program once" "$base_program once"

# Both families at once, at a real round trip: a relay on loopback holds each
# direction back 25 ms (50 ms a round trip) in front of the HTTPS server.
echo "measuring the families at a 50 ms round trip, and a family whose SYNs are dropped ..."
python3 tools/relay/relay.py --target-port "$https_port" --delay-ms 25 --lifetime 3600 >"$work/relay.port" &
for _ in $(seq 100); do [ -s "$work/relay.port" ] && break; sleep 0.05; done
relay_port=$(port_of relay)
configure "https://localhost:$relay_port/update.php"
runs_saved=$runs; runs=$(( runs < 50 ? runs : 50 ))
compare once-rtt50 "$program once" "$(curl_pair "https://localhost:$relay_port/update.php")"
runs=$runs_saved
# IPv6 whose SYNs go unanswered: once, timed, and what it recorded.
start_server dropping --drop-syns ::1
configure "http://localhost:$(port_of dropping)/update.php"
now() { python3 -c 'import time; print(time.time())'; }
syn_started=$(now)
"$program" once >"$work/syn.out" 2>&1 || true
syn_seconds=$(python3 -c "print($(now) - $syn_started)")
syn_v4=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["v4"]["ok"])' "$state")
syn_v6=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["v6"].get("error", ""))' "$state")

# What a request child spends on its walls before it connects, each push.
"$root/$build/bench/sandbox_cost" ${QUICK:+20} >"$work/sandbox"

# Memory of a push whose answer is 50 MB (only 4096 bytes are read) beside a normal one.
max_rss() { { /usr/bin/time -f %M "$program" once 2>&1 >/dev/null || true; } | tail -n 1; }
configure "http://localhost:$http_port/update.php"
rss_normal=$(max_rss)
configure "http://localhost:$http_port/update.php?bigjson=50000000"
rss_big=$(max_rss)
configure "http://localhost:$http_port/update.php?bomb=50000000"
rss_bomb=$(max_rss)
configure "http://localhost:$http_port/update.php"

# What an idling agent writes to the disk, ten minutes disconnected and ten
# connected: beside the rest, since only its own writes count.
idle=
if [ -z "${QUICK:-}" ]; then
  bash bench/idle_io.sh "$program" 10 >"$work/idle" 2>&1 &
  idle=$!
fi

# The agent, started disconnected: memory, CPU per tick, and wakeups between ticks.
echo "measuring the agent ($agent_ticks ticks disconnected, then connected) ..."
"$program" disconnect >/dev/null
"$program" run &
agent=$!
field() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$agent/status"; }
cpu_ns() { awk '{print $1}' "/proc/$agent/schedstat"; }
sleep 12  # two seconds past the first tick
cpu0=$(cpu_ns); switches_between=0; switches_total0=$(field voluntary_ctxt_switches)
for _ in $(seq "$agent_ticks"); do
  a=$(field voluntary_ctxt_switches)
  sleep 6   # from two to eight seconds after a tick: no tick falls in here
  b=$(field voluntary_ctxt_switches)
  switches_between=$((switches_between + b - a))
  sleep 4
done
cpu1=$(cpu_ns); switches_total1=$(field voluntary_ctxt_switches)
rss_idle=$(field VmRSS); hwm_idle=$(field VmHWM)
poll_timeout=$(awk '{print $4}' "/proc/$agent/syscall" 2>/dev/null || echo "?")
lines_before=$(wc -l <"$TAVREL_WL_DIR/agent.log")
"$program" connect >/dev/null
# The agent takes connect's push as its own and renews it each period (30 s),
# from a tick: two renewals, or one when quick.
connected_wait=${QUICK:+40}
sleep "${connected_wait:-75}"
rss_push=$(field VmRSS); hwm_push=$(field VmHWM)
pushes=$(tail -n +"$((lines_before + 1))" "$TAVREL_WL_DIR/agent.log" | grep -c 'push v4')
pushes=$((pushes - 1))  # the one connect made itself
kill -TERM "$agent"; wait "$agent" || true

echo "measuring the agent's push after a network change and after a resume ..."
unshare --net bash bench/renewal_latency.sh "$program" "$root/$build/bench/libclock_shift_bench.so" "$work" >"$work/latency"
configure "http://localhost:$http_port/update.php"

echo "running the agent loop for 2000 ticks of 10 ms, connected ..."
"$root/$build/bench/agent_soak" 10 2000 >"$work/soak"

# The fleet last: its own table and picture (in the build tree, beside the program).
bash bench/fleet.sh "$program" "$root/$build/fleet" "$work" "$root/$build" ${QUICK:+quick} >"$work/fleet"
configure "http://localhost:$http_port/update.php"

[ -z "$idle" ] || { echo "waiting for the idle agent's twenty minutes ..."; wait "$idle"; }
touch "$work/idle"

# Texts from outside (an error the program recorded) reach the summary through
# the environment, not pasted into its source.
SYN_V6="$syn_v6" python3 - "$results" <<PY
import json, os, statistics, sys
results = sys.argv[1]
rows = [("version", "/bin/true", 1.5), ("status", "cat state.json", 1.5), ("status-json", "cat state.json", 1.5),
        ("disconnect", "dd conv=fsync of the state", 1.5), ("once-http", "curl, two requests", 1.05),
        ("once-https", "curl, two requests", 1.05),
        ("once-https-1ca", "curl, two requests, trust store of the test CA alone", 1.05),
        ("once-rtt50", "curl, the two requests one after the other, 50 ms round trip, HTTPS", 0.6)]
if "$base_program":
    rows += [("once-http-base", "the program at $base", 1.05), ("once-https-base", "the program at $base", 1.05),
             ("once-https-1ca-base", "the program at $base", 1.05)]
print()
print(f"{'measure':<20}{'ours (median)':>15}{'baseline':>12}  {'ratio':>6}  {'target':>7}  baseline")
for name, baseline, target in rows:
    times = {True: [], False: []}  # ours, baseline: every run of the ten rounds
    for round in range(1, $rounds + 1):
        for result in json.load(open(os.path.join(results, f"{name}.{round}.json")))["results"]:
            times[result["command"].startswith("$program ")] += result["times"]
    ours, base = statistics.median(times[True]) * 1000, statistics.median(times[False]) * 1000
    ratio = ours / base
    mark = "ok" if ratio <= target else "OVER"
    print(f"{name:<20}{ours:>12.2f} ms{base:>9.2f} ms  {ratio:>6.2f}  <={target:<5} {mark:>4}  {baseline}")
print()
print(f"once, IPv6 dropping SYNs: {float('$syn_seconds'):.2f} s (target <= 6 s); IPv4 ok: $syn_v4; IPv6: {os.environ['SYN_V6']}")
if "$instructions_ours":
    line = f"once over HTTPS with the system bundle, instructions (callgrind): {int('$instructions_ours') / 1e6:.2f} M"
    if "$instructions_base":
        line += (f" against {int('$instructions_base') / 1e6:.2f} M at $base "
                 f"({(int('$instructions_ours') / int('$instructions_base') - 1) * 100:+.1f} %, target <= +30 %)")
    print(line)
cpu_ms = ($cpu1 - $cpu0) / 1e6 / $agent_ticks
timeout = int("$poll_timeout", 16) if "$poll_timeout".startswith("0x") else None
print()
print(f"agent disconnected: VmRSS {$rss_idle} kB, VmHWM {$hwm_idle} kB (target <= 4096 kB)")
print(f"agent after {$pushes} pushes of its own: VmRSS {$rss_push} kB, VmHWM {$hwm_push} kB (target <= 6144 kB)")
print(f"agent CPU per idle tick: {cpu_ms:.3f} ms over $agent_ticks ticks (target < 1 ms)")
for line in open("$work/idle"):
    print(f"agent idle, period 300 s, no metrics, {line.rstrip()} (targets 50 and 200 kB an hour)")
print(f"agent wakeups between ticks: $switches_between in $agent_ticks windows of 6 s without a tick (target 0); "
      f"{($switches_total1 - $switches_total0) / $agent_ticks:.1f} context switches per tick in all; "
      f"poll timeout {'none (-1)' if timeout == 0xffffffff else timeout}")
print()
print(f"once, largest resident set of its processes: normal answer {$rss_normal} kB, "
      f"50 MB answer {$rss_big} kB, gzip bomb of 50 MB {$rss_bomb} kB")
print("a request child's set-up before it connects, each push:")
for line in open("$work/sandbox"):
    print("  " + line.rstrip())
latency = dict(line.split() for line in open("$work/latency"))
print(f"agent, network change to push: {latency['network']} s (target <= 5 s); "
      f"resume after an hour's suspend to push: {latency['resume']} s (target <= 12 s)")
print()
print("agent loop at 10 ms ticks (a test build with the C++ runtime shared), resident memory:")
for line in open("$work/soak"):
    if line.split()[1] in ("10", "100", "1000", "2000"):
        print("  " + line.rstrip())
print()
print(open("$work/fleet").read().rstrip())
PY
