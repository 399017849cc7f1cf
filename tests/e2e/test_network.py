"""The running agent and the host's network: a change of network brings a
push within seconds, events that change nothing bring none, and without the
kernel's events the agent runs on its ticker alone.

The cases run in a private network namespace of their own (as root), with a
veth pair standing in for the host's network card: loopback carries the
stand-in server, the veth the addresses and routes that change.
"""

import calendar
import ctypes
import os
import resource
import socket
import subprocess
import time
import unittest

from harness import IS_ROOT, AgentTest

CLONE_NEWNET = 0x40000000


def private_network():
    """Moves this process into a new network namespace with loopback up."""
    if not IS_ROOT:
        raise unittest.SkipTest("network namespaces need root")
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        raise unittest.SkipTest("no private network namespace: " + os.strerror(ctypes.get_errno()))
    ip("link", "set", "lo", "up")


def ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class NetworkChanges(AgentTest):
    def add_network(self):
        """A veth with global IPv4 and IPv6 addresses and default routes, as a new network gives."""
        ip("link", "add", "wan0", "type", "veth", "peer", "name", "wan1")
        ip("link", "set", "wan1", "up")
        ip("link", "set", "wan0", "up")
        ip("addr", "add", "198.51.100.10/24", "dev", "wan0")
        ip("-6", "addr", "add", "2001:db8:1::10/64", "dev", "wan0", "nodad")
        ip("route", "add", "default", "via", "198.51.100.1", "dev", "wan0")
        ip("-6", "route", "add", "default", "via", "2001:db8:1::1", "dev", "wan0")

    def test_a_new_network_brings_a_push_within_seconds(self):
        private_network()
        server = self.server()
        self.configure(server.url())
        self.start_agent()
        first = self.wait_for_pushes(server, 1, 15)[0]
        time.sleep(1)
        changed = time.time()
        self.add_network()
        pushes = self.wait_for_pushes(server, 2, 10)
        print(f"\nnetwork change to push: {pushes[1] - changed:.1f} s")
        self.assertLess(pushes[1] - changed, 6)
        self.assertGreater(pushes[1] - first, 1)
        time.sleep(5)
        self.assertEqual(len(self.pushes(server)), 2, "a burst of changes gives one push")
        self.assertEqual(self.log().count("INFO   rede mudou — renovando"), 1)

    def connected_on_a_network(self):
        """The agent, connected, on a network of its own, after its first push; the server."""
        private_network()
        self.add_network()
        server = self.server()
        self.configure(server.url())
        self.start_agent()
        self.wait_for_pushes(server, 1, 15)
        return server

    def test_a_flapping_network_costs_at_most_one_push_per_30_s(self):
        server = self.connected_on_a_network()
        started = time.time()
        for toggle in range(10):  # an address that comes and goes every 6 s, for a minute
            ip("addr", "add" if toggle % 2 == 0 else "del", "198.51.100.20/24", "dev", "wan0")
            time.sleep(6)
        pushes = [at for at in self.pushes(server) if at >= started]
        # The spacing is the agent's own: the starts of its network pushes as
        # it logs them, to the second. Arrivals at the server come late by what
        # a busy machine makes them, each by its own amount.
        starts = [calendar.timegm(time.strptime(line[:20], "%Y-%m-%dT%H:%M:%SZ"))
                  for line in self.read("agent.log").splitlines() if line.endswith("INFO   rede mudou — renovando")]
        gaps = [later - earlier for earlier, later in zip(starts, starts[1:])]
        print(f"\nflapping network: {len(pushes)} pushes in 60 s, gaps {', '.join(f'{gap}' for gap in gaps)} s")
        self.assertGreaterEqual(len(pushes), 2)
        self.assertLessEqual(len(pushes), 3)
        self.assertGreaterEqual(len(starts), 2)
        # 30 s, less the ticks' 0.5 s grace, in whole seconds.
        self.assertGreaterEqual(min(gaps), 29)

    def test_address_lifetime_refreshes_cause_no_push(self):
        server = self.connected_on_a_network()
        for lifetime in range(20):
            ip("addr", "change", "198.51.100.10/24", "dev", "wan0", "valid_lft", str(3000 + lifetime),
               "preferred_lft", str(2000 + lifetime))
            ip("-6", "addr", "change", "2001:db8:1::10/64", "dev", "wan0", "valid_lft", str(3000 + lifetime),
               "preferred_lft", str(2000 + lifetime))
            time.sleep(0.1)
        # A change on loopback does not count either.
        ip("addr", "add", "127.0.0.9/8", "dev", "lo")
        time.sleep(6)
        self.assertEqual(len(self.pushes(server)), 1)
        self.assertNotIn("INFO   rede mudou — renovando", self.log())

    def test_a_refused_first_push_is_made_good_by_a_network_change(self):
        private_network()
        port = free_port()
        self.configure(f"http://localhost:{port}/update.php")
        self.start_agent()
        deadline = time.time() + 15
        while time.time() < deadline and "push falhou" not in self.read("agent.log"):
            time.sleep(0.1)
        self.assertIn("WARN   push falhou: v4=Post", "\n".join(self.log()))
        server = self.server("--port", str(port))
        changed = time.time()
        self.add_network()
        pushes = self.wait_for_pushes(server, 1, 10)
        self.assertLess(pushes[0] - changed, 6)
        # The cycle records both answers once the second request is over.
        deadline = time.time() + 15
        while time.time() < deadline and not self.state().get("v4", {}).get("ok"):
            time.sleep(0.1)
        self.assertTrue(self.state()["v4"]["ok"])

    def test_without_network_events_the_agent_warns_and_runs_on_its_ticker(self):
        if os.environ.get("TAVREL_WL_SANITIZED") == "1":
            # Their runtime checks a virtual call's object through a pipe of
            # its own: with no descriptor left, it takes a sound object for a
            # broken one and ends the agent.
            self.skipTest("the sanitizers need descriptors of their own")
        server = self.server()
        self.configure(server.url())
        self.write_state({"enabled": True})
        self.hand_over()
        # Descriptors 0-2, the log, the stop signal, the ticker and the event
        # socket leave no room for the first look at the network; once the
        # agent runs, the limit is lifted again.
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        cap = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (7, hard))
        self.agent = subprocess.Popen(self.command(["run"]), env=self.environment(), preexec_fn=cap,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.time() + 30
        while time.time() < deadline and len(self.log()) < 2:
            time.sleep(0.05)
        lift = ["prlimit", f"--pid={self.agent.pid}", f"--nofile={hard}:{hard}"]
        # As the agent's own user: raising another user's limit takes a capability root may lack here.
        subprocess.run(self.command([])[:-1] + lift if IS_ROOT else lift, check=True)
        got = self.log()
        self.assertEqual(got[0], "INFO   agente iniciado v1.1.0")
        self.assertIn("WARN   rede: sem avisos de mudança (socket netlink: too many open files); "
                      "renovando só pelo relógio", got)
        # Nor could the first heartbeat be written: said once, not swallowed.
        self.assertEqual(len([line for line in got if line.startswith("WARN   batimento não gravado: ")]), 1, got)
        # A push at the start may have found no descriptor for its child either;
        # then the next tick's comes, and it has the exchange's 20 s.
        self.wait_for_pushes(server, 1, 45)
        self.assertLess(self.stop_agent(), 2)


if __name__ == "__main__":
    unittest.main()
