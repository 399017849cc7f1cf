"""A monitor of the user's, read as Healthchecks and Uptime Kuma answer: a
ping that landed, the check's history told of a blip, an alert only when
access is at risk; never told the token or the server's URL, never named
in the log."""

import json
import os
import time
import unittest

from harness import TOKEN, AgentTest, messages

UUID = "5bf66975-d4c7-4bf5-bcc8-b8d8a82ea278"
OTHER_UUID = "0f2b4a9e-1c1d-4e7a-9b53-2a6c1f0e9d11"
KUMA = "Tk3n9-push-secret"


class Monitor(AgentTest):
    def configure_monitor(self, server, monitor_url, query="", period=None):
        self.monitor_url = monitor_url
        self.server_url = server.url(f"/update.php{query}")
        self.write_config(f"url = {self.server_url}\ntoken = {TOKEN}\nmonitor = {monitor_url}\n" +
                          (f"period_seconds = {period}\n" if period else ""))

    def tearDown(self):
        # The monitor's URL is a secret of its own: never logged.
        for text in self.printed + [self.read("agent.log")]:
            self.assertNotIn(getattr(self, "monitor_url", "\0"), text)
        super().tearDown()

    def assert_told_nothing_of_the_server(self, monitor):
        """Neither the token nor any part of the server's URL reached the monitor."""
        server = self.server_url.split("://", 1)[1]
        secrets = [TOKEN, server, server.split("/")[0], server.split(":")[0] + ":", "/update.php"]
        for ping in monitor.pings():
            told = json.dumps(ping, ensure_ascii=False)
            for secret in secrets:
                self.assertNotIn(secret, told)

    def test_healthchecks_answers_that_are_no_ping_are_told_as_such(self):
        server = self.server()
        for args, path, said in (
                ([], f"/ping/{OTHER_UUID}", "o Healthchecks não conhece esta URL (verifique o UUID ou o slug)"),
                (["--slug", "key/renova"], "/ping/key/outro", "o Healthchecks não conhece esta URL "
                                                               "(verifique o UUID ou o slug)"),
                (["--uuid", UUID, "--rate-limit", "0"], f"/ping/{UUID}", "o Healthchecks limitou os pings"),
                (["--slug", "key/renova", "--rate-limit", "0"], "/ping/key/renova", "o Healthchecks limitou os pings"),
                (["--ambiguous", "key/renova"], "/ping/key/renova", "o slug é ambíguo no Healthchecks")):
            with self.subTest(path=path, args=args):
                monitor = self.monitor_standin("--service", "healthchecks", *args)
                self.configure_monitor(server, monitor.url(path))
                self.write_state({"enabled": True, "agent_alive_at": int(time.time())})
                code, out, err = self.run_program("once")
                self.assertEqual(code, 0, err)
                self.assertIn(f"WARN   monitor: {said}", messages(out))
                self.assertEqual(len(monitor.pings()), 1)
                self.assert_told_nothing_of_the_server(monitor)

    def test_a_post_only_check_receives_every_renewal_and_a_slug_creates_its_check(self):
        server = self.server()
        monitor = self.monitor_standin("--service", "healthchecks", "--uuid", UUID, "--post-only")
        self.configure_monitor(server, monitor.url(f"/ping/{UUID}"))
        self.write_state({"enabled": True, "agent_alive_at": int(time.time())})
        for _ in range(2):
            code, out, err = self.run_program("once")
            self.assertEqual((code, err), (0, ""), out)
            self.assertNotIn("monitor", out)  # it counted: nothing to say
        pings = monitor.pings()
        self.assertEqual([(p["method"], p["kind"]) for p in pings], [("POST", "success")] * 2)
        self.assertRegex(pings[0]["body"], r"^liberado; IPv4 127\.0\.0\.1 até \d\d:\d\d; IPv6 ::1 até \d\d:\d\d; ")
        self.assertRegex(pings[1]["body"], r"^renovado; ")
        self.assert_told_nothing_of_the_server(monitor)
        # A slug URL with create=1: "201 Created" counts too.
        slugs = self.monitor_standin("--service", "healthchecks")
        self.configure_monitor(server, slugs.url("/ping/key/renova?create=1"))
        self.assertNotIn("monitor", self.run_program("once")[1])
        self.assertEqual([p["status"] for p in slugs.pings()], [201])

    def test_a_refusal_with_nothing_granted_is_an_alert_and_kuma_hears_down(self):
        server = self.server()
        hc = self.monitor_standin("--service", "healthchecks", "--uuid", UUID)
        self.configure_monitor(server, hc.url(f"/ping/{UUID}"), "?status=403&body=no")
        self.write_state({"enabled": True, "agent_alive_at": int(time.time())})
        self.assertEqual(self.run_program("once")[0], 1)
        [ping] = hc.pings()
        self.assertEqual((ping["method"], ping["path"], ping["kind"]), ("POST", f"/ping/{UUID}/fail", "fail"))
        self.assertTrue(ping["body"].startswith("falhou; IPv4 recusado (HTTP 403); IPv6 recusado (HTTP 403); "),
                        ping["body"])
        self.assert_told_nothing_of_the_server(hc)

        kuma = self.monitor_standin("--service", "kuma", "--token", KUMA)
        self.configure_monitor(server, kuma.url(f"/api/push/{KUMA}?status=up&msg=OK&ping="), "?status=403&body=no")
        self.run_program("once")
        self.configure_monitor(server, kuma.url(f"/api/push/{KUMA}?status=up&msg=OK&ping="))
        self.run_program("once")
        down, up = kuma.pings()
        self.assertEqual((down["method"], down["path"], down["query"]["status"]), ("GET", f"/api/push/{KUMA}", "down"))
        self.assertTrue(down["query"]["msg"].startswith("renovação falhou; IPv4 recusado (HTTP 403)"), down)
        self.assertEqual(up["query"]["status"], "up")
        self.assertRegex(up["query"]["ping"], r"^\d+$")
        self.assert_told_nothing_of_the_server(kuma)
        # An unknown push token is told in Kuma's words.
        gone = self.monitor_standin("--service", "kuma")
        self.configure_monitor(server, gone.url("/api/push/nada"))
        out = self.run_program("once")[1]
        self.assertIn("WARN   monitor: o Uptime Kuma recusou: Monitor not found or not active.", messages(out))

    def test_a_blip_under_a_running_agent_enters_the_history_and_pages_nobody(self):
        """One 503 with ten minutes granted, the agent retrying in 30 s:
        Healthchecks gets /log, never /fail."""
        server = self.server()
        monitor = self.monitor_standin("--service", "healthchecks", "--uuid", UUID)
        self.configure_monitor(server, monitor.url(f"/ping/{UUID}"), period=30)
        self.start_agent()
        self.wait_for_pushes(server, 1, 15)
        self.assertTrue(self.wait_for(lambda: len(monitor.pings()) == 1, 10))
        self.configure_monitor(server, monitor.url(f"/ping/{UUID}"), "?status=503&body=fora", period=30)
        self.wait_for_pushes(server, 2, 60)
        self.assertTrue(self.wait_for(lambda: len(monitor.pings()) == 2, 10), monitor.pings())
        success, blip = monitor.pings()
        self.assertEqual((success["path"], success["kind"]), (f"/ping/{UUID}", "success"))
        self.assertEqual((blip["path"], blip["kind"]), (f"/ping/{UUID}/log", "log"))
        self.assertRegex(blip["body"], r"^falhou; IPv4 recusado \(HTTP 503\), acesso válido até \d\d:\d\d; ")
        self.assertEqual(len(self.log()), len(set(self.log())))  # nothing said twice
        self.assert_told_nothing_of_the_server(monitor)

    def test_a_lapse_is_an_alert(self):
        """Entries of 25 s that a refusing server lets lapse: expirou is /fail."""
        server = self.server("--ttl", "25")
        monitor = self.monitor_standin("--service", "healthchecks", "--uuid", UUID)
        self.configure_monitor(server, monitor.url(f"/ping/{UUID}"), period=30)
        self.start_agent()
        self.wait_for_pushes(server, 1, 15)
        self.configure_monitor(server, monitor.url(f"/ping/{UUID}"), "?status=403&body=no", period=30)
        self.assertTrue(self.wait_for(lambda: any(p["body"].startswith("expirou;") for p in monitor.pings()), 75),
                        monitor.pings())
        [lapse] = [p for p in monitor.pings() if p["body"].startswith("expirou;")]
        self.assertEqual((lapse["method"], lapse["path"]), ("POST", f"/ping/{UUID}/fail"))
        self.assertRegex(lapse["body"], r"^expirou; acesso expirou às \d\d:\d\d sem renovação; ")

    def test_a_monitor_that_hangs_costs_the_agent_nothing_and_is_cut_at_10_s(self):
        server = self.server()
        monitor = self.server()
        self.configure_monitor(server, monitor.url("/hook?hang=1"))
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

    def test_an_endless_answer_is_read_to_64_kib_and_no_further(self):
        server = self.server()
        monitor = self.monitor_standin("--service", "healthchecks")
        self.configure_monitor(server, monitor.url("/hook?stream=10000000000"))  # 10 GB
        self.write_state({"enabled": True, "agent_alive_at": int(time.time())})
        code, out, _, took = self.run_timed("once")
        self.assertEqual(code, 0)
        self.assertTrue(self.wait_for(lambda: any(r.get("kind") == "sent" for r in monitor.requests()), 10))
        [sent] = [r["sent"] for r in monitor.requests() if r.get("kind") == "sent"]
        print(f"\na 10 GB answer: the monitor's server sent {sent} bytes; once took {took:.2f} s")
        # What the program read, and what the kernel's buffers took on the way.
        self.assertLess(sent, 4 << 20)
        self.assertNotIn("monitor:", out)  # a generic monitor: a 200 is a 200

    def test_check_names_the_service_and_reaches_it_without_a_request(self):
        server = self.server()
        monitor = self.monitor_standin("--service", "healthchecks", "--uuid", UUID)
        self.configure_monitor(server, monitor.url(f"/ping/{UUID}"))
        code, out, _ = self.run_program("check")
        lines = dict(line.split(": ", 1) for line in out.splitlines() if ": " in line)
        self.assertEqual(lines["monitor"], "ok (Healthchecks; conexão aberta; não verificado sem mudar o seu "
                                           "estado (use once))")
        self.assertEqual(monitor.requests(), [])
        self.configure_monitor(server, "http://127.0.0.1:1/api/push/x")
        lines = dict(line.split(": ", 1) for line in self.run_program("check")[1].splitlines() if ": " in line)
        self.assertEqual(lines["monitor"], "aviso: Uptime Kuma; conexão recusada (nada responde nessa porta: confira a "
                                           "url); não verificado sem mudar o seu estado (use once)")


if __name__ == "__main__":
    unittest.main()
