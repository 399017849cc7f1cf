"""A dead man's switch monitor: pinged after every push, at its URL after a
push that got through and at URL/fail after one that did not; never told the
token, never named in the log."""

import os
import unittest

from harness import TOKEN, AgentTest

SECRET_PATH = "/ping/5f1c-secret-uuid"


class Monitor(AgentTest):
    def configure_monitor(self, server, monitor, query="status=200"):
        self.monitor_url = monitor.url(f"{SECRET_PATH}?{query}")
        self.write_config(f"url = {server.url()}\ntoken = {TOKEN}\nmonitor = {self.monitor_url}\n")

    def tearDown(self):
        # The monitor's URL is a secret of its own.
        for text in self.printed + [self.read("agent.log")]:
            self.assertNotIn(SECRET_PATH, text)
        super().tearDown()

    def test_every_push_pings_the_monitor_once_and_tells_it_nothing_else(self):
        server, monitor = self.server(), self.server()
        self.configure_monitor(server, monitor, "status=200&check=1")
        self.assertEqual(self.run_program("once")[0], 0)
        self.write_config(f"url = {server.url('/update.php?status=500&body=fora')}\ntoken = {TOKEN}\n"
                          f"monitor = {self.monitor_url}\n")
        self.assertEqual(self.run_program("once")[0], 1)
        pings = monitor.requests()
        self.assertEqual([(ping["method"], ping["path"]) for ping in pings],
                         [("GET", f"{SECRET_PATH}?status=200&check=1"),
                          ("GET", f"{SECRET_PATH}/fail?status=200&check=1")])
        for ping in pings:
            names = [name.lower() for name, _ in ping["headers"]]
            self.assertNotIn("authorization", names)
            self.assertEqual(dict(ping["headers"])["User-Agent"], "tavrel-wl/1.1.0 (linux)")
            self.assertNotIn(TOKEN, repr(ping))

    def test_a_failing_monitor_is_told_but_fails_no_push(self):
        server, monitor = self.server(), self.server()
        self.configure_monitor(server, monitor, "status=404")
        code, out, err = self.run_program("once")
        self.assertEqual((code, err), (0, ""))
        self.assertIn("WARN   monitor: falhou (HTTP 404)", out)
        self.assertTrue(self.state()["v4"]["ok"])

    def test_a_monitor_that_hangs_costs_the_agent_nothing_and_is_cut_at_10_s(self):
        server, monitor = self.server(), self.server()
        self.configure_monitor(server, monitor, "hang=1")
        self.start_agent()
        self.wait_for_pushes(server, 1, 15)
        # The push is written down at once; the agent beats on while the monitor hangs.
        self.assertTrue(self.wait_for(lambda: self.state().get("v4", {}).get("ok"), 5))
        beat = self.heartbeat()
        self.assertTrue(self.wait_for(lambda: self.heartbeat() > beat, 20))
        told = "WARN   monitor: falhou (tempo esgotado: a troca passou do limite de 10 s)"
        self.assertTrue(self.wait_for(lambda: told in self.log(), 30), self.log())
        self.assertEqual(len(monitor.requests()), 1)
        self.assertLess(self.stop_agent(), 2)


if __name__ == "__main__":
    unittest.main()
