"""Fifty instances of the service (tavrel-wl@n1 ... n50) under a real
systemd, restarted together the ways a fleet's hosts are: while the server
sheds load with a Retry-After, and after a stop longer than a period with
their entries still held, then long enough for them to lapse. Prints what
the server saw. As root, on a machine where the container tests boot
(tests/container/guest.py), with the build tree of this program:

  python3 bench/fleet_restart.py BUILD_DIR

Takes about twenty minutes: the agents keep their real periods (60 s) and
the server its real Retry-After (120 s)."""

import json
import os
import sys
import time

from booted import booted_guest
from guest import SHARE_IN_GUEST
import test_lifecycle as lifecycle

COUNT = 50
PERIOD = 60
PORT = 8444
RETRY_AFTER = 120
INSTANCES = [f"n{i}" for i in range(1, COUNT + 1)]
UNITS = " ".join(f"tavrel-wl@{name}" for name in INSTANCES)


class Fleet:
    def __init__(self, guest):
        self.guest = guest
        self.log = os.path.join(guest.share, "fleet-requests.log")
        self.script = os.path.join(guest.share, "fleet-script")

    def start_server(self):
        """A stand-in of the fleet's own, whose answers a file scripts for all at once."""
        certs = f"{SHARE_IN_GUEST}/certs"
        self.guest.run(f"systemd-run --unit tavrel-fleet-server /usr/bin/python3 {SHARE_IN_GUEST}/server.py "
                       f"--port {PORT} --token {lifecycle.TOKEN} --lifetime 7200 --tls-cert {certs}/server.pem "
                       f"--tls-key {certs}/server.key --log {SHARE_IN_GUEST}/fleet-requests.log "
                       f"--script-file {SHARE_IN_GUEST}/fleet-script >/dev/null 2>&1")
        self.guest.wait_for(f"python3 -c 'import socket; socket.create_connection((\"127.0.0.1\", {PORT}))'", 20)

    def shed_load(self, on):
        if on:
            with open(self.script, "w", encoding="utf-8") as script:
                script.write(f"status=503&retry_after={RETRY_AFTER}&body=ocupado")
        elif os.path.exists(self.script):
            os.unlink(self.script)

    def install(self):
        lines = []
        for name in INSTANCES:
            lines.append(f"printf 'url = https://localhost:{PORT}/update.php?lista={name}\\ntoken = {lifecycle.TOKEN}\\n"
                         f"period_seconds = {PERIOD}\\nfamilias = ipv4\\n' > /etc/tavrel-wl/{name}.ini && "
                         f"chmod 600 /etc/tavrel-wl/{name}.ini && tavrel-wl --lista {name} install >/dev/null")
        self.guest.run("install -d -m 0755 /etc/tavrel-wl && " + " && ".join(lines), timeout=600)

    def requests(self):
        """(time, instance, status) of every request, in order."""
        seen = []
        try:
            with open(self.log, encoding="utf-8") as log:
                for line in log:
                    entry = json.loads(line)
                    name = entry["path"].split("lista=")[1].split("&")[0]
                    seen.append((entry["time"], name))
        except FileNotFoundError:
            pass
        return seen

    def wait_until_each_pushed_after(self, since, timeout):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if {name for when, name in self.requests() if when > since} >= set(INSTANCES):
                return
            time.sleep(1)
        raise SystemExit(f"not every instance pushed within {timeout} s")

    def systemctl(self, verb):
        self.guest.run(f"systemctl {verb} {UNITS}", timeout=300)


def spread(times, since):
    """The pushes after since: within 1 s, 5 s and 60 s of it, and the busiest second."""
    after = sorted(t - since for t in times if t >= since)
    busiest = max((sum(1 for u in after if t <= u < t + 1) for t in after), default=0)
    return (sum(1 for t in after if t < 1), sum(1 for t in after if t < 5), sum(1 for t in after if t < 60),
            busiest, after[-1] if after else 0)


def main():
    with booted_guest() as guest:
        guest.run(f"dpkg -i {SHARE_IN_GUEST}/tavrel-wl.deb >/dev/null")
        fleet = Fleet(guest)
        fleet.start_server()
        started = time.time()
        fleet.install()
        print(f"{COUNT} instances installed in {time.time() - started:.0f} s, period {PERIOD} s, IPv4 only")
        fleet.wait_until_each_pushed_after(started, 120)

        # 1. The server sheds load; every instance restarts 70 s later.
        shed = time.time()
        fleet.shed_load(True)
        fleet.wait_until_each_pushed_after(shed, PERIOD + 30)
        first = {}
        for when, name in fleet.requests():
            if when > shed and name not in first:
                first[name] = when
        restart_at = shed + 70
        time.sleep(max(0, restart_at - time.time()))
        fleet.systemctl("restart")
        restarted = time.time()
        time.sleep(RETRY_AFTER + 40)
        fleet.shed_load(False)
        waits = []
        for name, refused in first.items():
            later = [when for when, who in fleet.requests() if who == name and when > refused]
            if later:
                waits.append(later[0] - refused)
        print(f"503 with Retry-After {RETRY_AFTER} s, every instance restarted {restarted - shed:.0f} s after the "
              f"server began to shed load ({min(restarted - t for t in first.values()):.0f}–"
              f"{max(restarted - t for t in first.values()):.0f} s after each one's 503):")
        print(f"  called back before {RETRY_AFTER} s: {sum(1 for w in waits if w < RETRY_AFTER)} of {len(waits)}; "
              f"shortest wait {min(waits):.1f} s, longest {max(waits):.1f} s")

        # 2. Stopped for longer than a period, started together: the entries still hold.
        back = time.time()
        fleet.wait_until_each_pushed_after(back, RETRY_AFTER + PERIOD + 60)
        fleet.systemctl("stop")
        time.sleep(PERIOD + 10)
        booted = time.time()
        fleet.systemctl("start")
        time.sleep(PERIOD)
        times = [when for when, _ in fleet.requests()]
        one, five, minute, busiest, _ = spread(times, booted)
        print(f"started together after {PERIOD + 10} s stopped, the entries held (600 s): within 1 s {one}, "
              f"5 s {five}, the first minute {minute} of {COUNT}; busiest second {busiest}")
        fleet.wait_until_each_pushed_after(booted, 600)
        print(f"  the last start push {spread(times + [w for w, _ in fleet.requests()], booted)[4]:.0f} s after the "
              "start")

        # 3. Stopped until the entries lapsed: the users are locked out.
        fleet.systemctl("stop")
        age = 1200
        guest.run("python3 - <<'PY'\n"
                  "import json, glob\n"
                  "for path in glob.glob('/var/lib/tavrel-wl/n*/state.json'):\n"
                  "    record = json.load(open(path))\n"
                  f"    for key in ('last_push_at', 'v4_server_date', 'v4_received_at', 'changed_at', 'told_at'):\n"
                  f"        if record.get(key): record[key] -= {age}\n"
                  f"    if record.get('v4', {{}}).get('expires_at'): record['v4']['expires_at'] -= {age}\n"
                  "    json.dump(record, open(path, 'w'))\n"
                  "PY")
        booted = time.time()
        fleet.systemctl("start")
        time.sleep(20)
        one, five, _, busiest, last = spread([when for when, _ in fleet.requests()], booted)
        pushed = {name for when, name in fleet.requests() if when >= booted}
        print(f"started together with every entry lapsed ({age} s on): within 1 s {one}, 5 s {five}, "
              f"20 s {len(pushed)} of {COUNT}; busiest second {busiest}; the last {last:.1f} s after the start")
        for name in sorted(set(INSTANCES) - pushed):
            print(f"  {name} did not push; its log:\n" +
                  guest.run(f"tail -n 8 /var/lib/tavrel-wl/{name}/agent.log", check=False).stdout)


if __name__ == "__main__":
    main()
