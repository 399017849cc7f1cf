"""One verdict on the host's access, told alike by every channel: the log,
status, systemd's status text, the hook, the desktop and a monitor."""

import json
import os
import time
import unittest

from harness import IS_ROOT, NOBODY, TOKEN, AgentTest, DesktopBus, NotifyRecorder, ProgramTest, messages

HOOK = """#!/bin/sh
run="%(out)s/$(date +%%s%%N)"
{ echo "$1"; echo "v4=$TAVREL_WL_IPV4"; echo "v6=$TAVREL_WL_IPV6"; echo "error=$TAVREL_WL_ERROR"; } > "$run.part"
mv "$run.part" "$run"
"""


class Channels:
    """A hook that records what it is told, and a monitor."""

    def recording_hook(self):
        self.calls = os.path.join(self.root, "calls")
        os.makedirs(self.calls, exist_ok=True)
        os.chmod(self.calls, 0o777)
        path = self.write_script("hook.sh", HOOK % {"out": self.calls})
        if IS_ROOT:
            os.chown(path, NOBODY, NOBODY)
        return path

    def told(self):
        """The hook's runs, oldest first, as dicts of event, v4, v6 and error."""
        runs = []
        # A run is whole once renamed from its .part file.
        for name in sorted((name for name in os.listdir(self.calls) if name.isdigit()), key=int):
            with open(os.path.join(self.calls, name), encoding="utf-8") as file:
                event, *rest = file.read().splitlines()
            runs.append({"event": event, **dict(line.split("=", 1) for line in rest)})
        return runs

    def setup(self, url, extra=""):
        self.monitor = self.server()
        self.write_config(f"url = {url}\ntoken = {TOKEN}\nhook = {self.recording_hook()}\n"
                          f"monitor = {self.monitor.url('/ping/verdict-uuid')}\n{extra}")

    def monitor_paths(self):
        return [ping["path"] for ping in self.monitor.requests()]


class Partial(Channels, ProgramTest):
    def test_ipv4_refused_while_ipv6_gets_through_is_told_by_every_channel(self):
        server = self.server()
        self.write_state({"enabled": True})
        self.setup(server.url("/update.php?status4=403&body=recusado"))
        code, out, err = self.run_program("once")
        # A family got through: once succeeds, and says what failed.
        self.assertEqual(code, 0, err)
        got = messages(out)
        self.assertEqual(got[0], "WARN   push v4 falhou: HTTP 403: recusado")
        self.assertTrue(got[1].startswith("INFO   push v6 OK ip=::1 "), got)
        [run] = self.told()
        self.assertEqual(run, {"event": "falhou", "v4": "", "v6": "::1", "error": "v4=HTTP 403: recusado; v6="})
        self.assertEqual(self.monitor_paths(), ["/ping/verdict-uuid/fail"])
        text = self.run_program("status")[1]
        self.assertRegex(text, r"\nfalhando desde \d\d/\d\d \d\d:\d\d:\d\d \(IPv4; 1 tentativa\): "
                               r"v4=HTTP 403: recusado; v6=\n")
        self.assertIn("\nIPv4:    falhou: HTTP 403: recusado\n", text)
        report = json.loads(self.run_program("status", "--json")[1])
        self.assertEqual((report["access"], report["v4_standing"], report["v6_standing"]),
                         ("partial", "failed", "granted"))
        # The same failure again is no news; IPv4 back makes access whole.
        self.run_program("once")
        self.setup(server.url())
        self.run_program("once")
        self.assertEqual([run["event"] for run in self.told()], ["falhou", "liberado"])

    def test_after_a_refused_push_the_entry_still_held_is_counted(self):
        server = self.server()
        self.configure(server.url())
        self.assertEqual(self.run_program("once")[0], 0)
        granted = self.state()["v4"]["expires_at"]
        self.configure(server.url("/update.php?status=403&body=no"))
        self.assertEqual(self.run_program("once")[0], 1)
        report = json.loads(self.run_program("status", "--json")[1])
        # On this host's clock: the server's expiry less its Date, from when the
        # push ended here, a second or two after the server dated its answer.
        held = report["held_until"]
        self.assertIn(held - granted, (0, 1, 2))
        self.assertEqual(report["minutes_left"], (held - int(time.time()) + 59) // 60)
        self.assertGreater(report["minutes_left"], 0)
        self.assertIn("\nacesso ainda liberado até " + time.strftime("%H:%M", time.gmtime(held)) + "\n",
                      self.run_program("status")[1])
        code, out, _ = self.run_program("disconnect")
        self.assertTrue(out.endswith(f"desconectado — o acesso cai sozinho em até {report['minutes_left']} min\n")
                        or out.endswith(f"em até {report['minutes_left'] - 1} min\n"), out)

    def test_a_family_left_out_is_neither_tried_nor_told(self):
        # IPv6 drops its SYNs here: left out, it costs nothing and fails nothing.
        server = self.server("--drop-syns", "::1")
        self.setup(server.url(), "familias = ipv4\n")
        code, out, err, took = self.run_timed("once")
        self.assertEqual((code, err), (0, ""))
        self.assertLess(took, 5)  # IPv6 was not waited on for its connection limit
        self.assertEqual([line for line in messages(out) if line.split()[1] == "push"], messages(out)[:1], out)
        self.assertEqual({request["peer"] for request in server.requests()}, {"127.0.0.1"})
        [run] = self.told()
        self.assertEqual(run, {"event": "liberado", "v4": "127.0.0.1", "v6": "", "error": ""})
        self.assertIn("\nIPv6:    não usado\n", self.run_program("status")[1])
        self.assertNotIn("v6", self.state())
        lines = dict(line.split(": ", 1) for line in self.run_program("check")[1].splitlines() if ": " in line)
        self.assertEqual(lines["IPv6"], "não usado (familias = ipv4)")
        self.assertEqual(lines["famílias"], "ok (ipv4; IPv6 não usado)")


class Check(ProgramTest):
    def test_what_the_rows_would_refuse_and_the_values_ignored_are_named(self):
        server = self.server()
        hook = self.write_script("hook.sh", "#!/bin/sh\n", 0o777)
        self.write_config(f"url = {server.url()}\ntoken = {TOKEN}\nhook = {hook}\nmonitor = ftp://m.example/x\n"
                          "period_seconds = 10\nfamilias = todas\n")
        code, out, _ = self.run_program("check")
        self.assertEqual(code, 0, out)  # warnings only
        got = dict(line.split(": ", 1) for line in out.splitlines() if ": " in line)
        self.assertEqual(got["hook"], f"aviso: hook recusado: {hook} pode ser alterado por outros usuários "
                                      f"(corrija com: chmod go-w {hook})")
        self.assertEqual(got["monitor"], "aviso: monitor recusado: o endereço precisa ser http ou https")
        self.assertEqual(got["período"], "aviso: ignorado: abaixo de 30 s; usando 5m0s")
        self.assertEqual(got["famílias"], 'aviso: valor desconhecido "todas" ignorado; usando ambas '
                                          "(escreva ambas, ipv4 ou ipv6)")
        report = json.loads(self.run_program("check", "--json")[1])
        self.assertEqual(report["monitor"]["status"], "aviso")
        self.assertEqual(report["familias"]["status"], "aviso")


class InTheAgent(Channels, DesktopBus, AgentTest):
    def test_a_partial_failure_reaches_systemd_and_the_desktop(self):
        bus = self.session_bus()
        notify = NotifyRecorder(self)
        server = self.server()
        self.setup(server.url("/update.php?status4=403&body=recusado"))
        self.start_agent(env={"DBUS_SESSION_BUS_ADDRESS": bus, **notify.environment()})
        partial = lambda got: any(text.startswith("STATUS=último push parcial às ") for _, text in got)
        self.assertTrue(notify.wait_for(partial, 20), notify.messages())
        [shown] = [text for _, text in notify.statuses() if text.startswith("último push parcial")]
        self.assertRegex(shown, r"^último push parcial às \d\d:\d\d:\d\d: IPv4 recusado \(HTTP 403\); "
                                r"próxima tentativa às \d\d:\d\d:\d\d$")
        [note] = self.wait_for_notifications(1, 10)
        self.assertEqual(note["summary"], "tavrel-wl: acesso não renovado")
        self.assertIn("v4=HTTP 403: recusado; v6=", note["body"])
        # The hook and the monitor are told beside the desktop, each in its own time.
        self.assertTrue(self.wait_for(lambda: [run["event"] for run in self.told()] == ["falhou"], 10), self.told())
        self.assertTrue(self.wait_for(lambda: self.monitor_paths() == ["/ping/verdict-uuid/fail"], 10))

    def test_a_configuration_that_breaks_while_connected_is_told_once_and_renews_nothing(self):
        server = self.server()
        notify = NotifyRecorder(self)
        self.setup(server.url())
        self.start_agent(env=notify.environment())
        self.wait_for_pushes(server, 1, 15)
        self.assertTrue(self.wait_for(lambda: self.told() and self.told()[0]["event"] == "liberado", 10))
        config = open(self.config_file, encoding="utf-8").read()
        self.write_config(config.replace(f"token = {TOKEN}\n", "token =\n"))
        self.hand_over()
        broken = f"config:  erro: {self.config_file} não tem token — nada é renovado até corrigir"
        # Within a tick: status says why, and announces no renewal.
        self.assertTrue(self.wait_for(lambda: broken in self.run_program("status")[1], 15),
                        self.run_program("status")[1])
        self.assertNotIn("próxima renovação", self.run_program("status")[1])
        self.assertEqual(json.loads(self.run_program("status", "--json")[1])["access"], "config-broken")
        self.assertTrue(notify.wait_for(lambda got: any(text == f"STATUS=erro de configuração: {self.config_file} "
                                                                "não tem token" for _, text in got), 15))
        # Told once, with its cause, however many ticks it lasts.
        self.assertTrue(self.wait_for(lambda: len(self.told()) == 2, 10), self.told())
        ticks = len([text for _, text in notify.messages() if text == "WATCHDOG=1"])
        self.assertTrue(notify.wait_for(lambda got: len([t for _, t in got if t == "WATCHDOG=1"]) >= ticks + 2, 30))
        runs = self.told()
        self.assertEqual([run["event"] for run in runs], ["liberado", "falhou"])
        self.assertEqual(runs[1]["error"], f"config: {self.config_file} não tem token")
        self.assertEqual(len(self.pushes(server)), 1)

    def test_systemds_status_follows_a_commands_push_before_the_next_tick(self):
        server = self.server()
        notify = NotifyRecorder(self)
        self.configure(server.url())
        self.start_agent(env=notify.environment())
        self.wait_for_pushes(server, 1, 15)
        self.assertTrue(notify.wait_for(lambda got: any(t.startswith("STATUS=último push OK") for _, t in got), 10))
        # Right after a tick, so that the next one is ten seconds away.
        ticks = len([text for _, text in notify.messages() if text == "WATCHDOG=1"])
        self.assertTrue(notify.wait_for(lambda got: len([t for _, t in got if t == "WATCHDOG=1"]) > ticks, 15))
        self.configure(server.url("/update.php?status=403&body=no"))
        self.assertEqual(self.run_program("once")[0], 1)
        done = time.time()
        failed = lambda got: any(t.startswith("STATUS=último push falhou") for _, t in got)
        self.assertTrue(notify.wait_for(failed, 10), notify.messages())
        shown_at = next(at for at, t in notify.messages() if t.startswith("STATUS=último push falhou"))
        next_tick = [at for at, t in notify.messages() if t == "WATCHDOG=1" and at > done]
        print(f"\nonce to systemd's status: {1000 * (shown_at - done):.0f} ms")
        self.assertTrue(not next_tick or shown_at < next_tick[0], (shown_at, next_tick))


if __name__ == "__main__":
    unittest.main()
