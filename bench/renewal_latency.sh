#!/usr/bin/env bash
# Seconds from a change of network, and from a resume after an hour's
# suspend, to the agent's push. Run by bench/run.sh inside a private network
# namespace (unshare --net) and its private /etc, as root:
#   renewal_latency.sh PROGRAM CLOCK_SHIFT_LIBRARY WORKDIR
# A veth pair with new addresses and default routes stands in for a new
# network; the clock preload moves the boot and wall clocks as a suspend does.
set -euo pipefail
program=$1 shift_library=$2 work=$3
root=$(cd "$(dirname "$0")/.." && pwd)
ip link set lo up

token=bench-token
log="$work/latency-requests.log"
python3 "$root/tools/standin/server.py" --token "$token" --lifetime 600 --log "$log" >"$work/latency.port" &
server=$!
for _ in $(seq 100); do [ -s "$work/latency.port" ] && break; sleep 0.05; done
port=$(awk '{print $2}' "$work/latency.port")
printf 'url=http://localhost:%s/update.php\ntoken=%s\n' "$port" "$token" >/etc/tavrel-wl/config.ini

export TAVREL_WL_DIR="$work/latency-data"
mkdir -p "$TAVREL_WL_DIR"
printf '{"enabled": true}' >"$TAVREL_WL_DIR/state.json"
echo 0 >"$work/shift"
LD_PRELOAD=$shift_library TAVREL_TEST_CLOCK_SHIFT="$work/shift" TAVREL_TEST_CLOCK_SHIFT_BOOT=1 "$program" run &
agent=$!
trap 'kill $agent $server 2>/dev/null' EXIT

pushes() { [ -f "$log" ] && grep -c '"peer": "127.0.0.1"' "$log" || echo 0; }
wait_for_push() {  # count: prints the seconds since now until there are that many pushes
  local start=$(date +%s.%N)
  for _ in $(seq 600); do
    if [ "$(pushes)" -ge "$1" ]; then
      python3 -c "import sys, json; t = [json.loads(l)['time'] for l in open(sys.argv[1]) if '\"127.0.0.1\"' in l]; print(f'{t[$1 - 1] - $start:.1f}')" "$log"
      return
    fi
    sleep 0.05
  done
  echo "none"
}
wait_for_push 1 >/dev/null
sleep 1
ip link add wan0 type veth peer name wan1
ip link set wan1 up
ip link set wan0 up
ip addr add 198.51.100.10/24 dev wan0
ip -6 addr add 2001:db8:1::10/64 dev wan0 nodad
ip route add default via 198.51.100.1 dev wan0
ip -6 route add default via 2001:db8:1::1 dev wan0
echo "network $(wait_for_push 2)"
sleep 3
echo 3600 >"$work/shift"
echo "resume $(wait_for_push 3)"
