"""The once command against the stand-in server."""

import json
import os
import pty
import re
import subprocess
import unittest

from harness import ProgramTest, TOKEN, messages

LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ  (INFO |WARN )  ")


class Once(ProgramTest):
    def test_a_family_whose_connection_finds_no_answer_costs_5_s_not_20(self):
        """The host has IPv6 and a route to the server by it (loopback): a
        path that drops its SYNs is a failure of IPv6, not a missing IPv6."""
        server = self.server("--drop-syns", "::1")
        self.configure(server.url())
        code, out, err, took = self.run_timed("once")
        print(f"\nonce with IPv6 dropping SYNs: {took:.1f} s")
        self.assertEqual((code, err), (0, ""))
        self.assertLess(took, 15)  # the exchange's own limit is 20 s
        got = messages(out)
        self.assertTrue(got[0].startswith("INFO   push v4 OK ip=127.0.0.1"), got)
        self.assertEqual(got[1], f'WARN   push v6 falhou: Post "{server.url()}": '
                                 "tempo esgotado: a conexão passou do limite de 5 s")
        self.assertTrue(self.state()["v4"]["ok"])
        self.assertEqual(self.state()["v6_end"], "unanswered")
        self.assertIn("\nIPv6:    falhou: Post ", self.run_program("status")[1])

    def test_a_person_at_a_terminal_is_told_what_is_still_under_way(self):
        server = self.server("--drop-syns", "::1")
        self.configure(server.url())
        self.hand_over()
        controller, terminal = pty.openpty()
        done = subprocess.run(self.command(["once"]), env=self.environment(), stdout=subprocess.PIPE,
                              stderr=terminal, timeout=60)
        os.close(terminal)
        shown = b""
        while True:
            try:
                chunk = os.read(controller, 4096)
            except OSError:  # the terminal's other end is closed
                break
            if not chunk:
                break
            shown += chunk
        os.close(controller)
        self.printed += [done.stdout.decode(), shown.decode()]
        self.assertEqual(done.returncode, 0)
        self.assertEqual(shown.decode(), "aguardando IPv6…\r\n")
        # Not on a pipe.
        code, out, err = self.run_program("once")
        self.assertEqual((code, err), (0, ""))

    def test_the_process_that_reads_the_answer_is_confined(self):
        """once's requests run in a child of its own, which gave up new
        privileges and took on a system-call filter before it connected."""
        self.configure(self.server().url("/update.php?hang=1"))
        once = self.start_program("once")

        def child_confined():
            try:
                with open(f"/proc/{once.pid}/task/{once.pid}/children", encoding="ascii") as children:
                    pids = children.read().split()
                for pid in pids:
                    with open(f"/proc/{pid}/status", encoding="ascii") as status:
                        fields = dict(line.split(":\t", 1) for line in status.read().splitlines() if ":\t" in line)
                    if (fields["NoNewPrivs"].strip(), fields["Seccomp"].strip()) == ("1", "2"):
                        return True
            except OSError:
                pass
            return False

        # The child confines itself right after it starts, and waits on the server.
        self.assertTrue(self.wait_for(child_confined, 20))
        once.kill()
        self.finish(once)

    def test_an_encrypted_credential_is_the_system_services_alone(self):
        server = self.server()
        self.write_config(f"url = {server.url()}\ntoken_file = credencial:tavrel-wl-token\n")
        self.assertEqual(self.run_program("once"), (1, "", "config.ini: token_file = credencial:tavrel-wl-token só serve "
                                                           "ao serviço do sistema: o gerenciador de serviços do usuário "
                                                           "deste systemd não carrega credenciais (use token_file = "
                                                           "/caminho)\n"))
        self.assertEqual(server.requests(), [])

    def test_both_families_succeed(self):
        server = self.server()
        self.configure(server.url())
        code, out, err = self.run_program("once")
        self.assertEqual((code, err), (0, ""))
        lines = out.splitlines(keepends=True)
        self.assertEqual(len(lines), 2)
        self.assertTrue(all(LINE.match(line) for line in lines), lines)
        self.assertRegex(lines[0], r"  INFO   push v4 OK ip=127\.0\.0\.1 list=clientes expira=\d\d:\d\d:\d\d\n$")
        self.assertRegex(lines[1], r"  INFO   push v6 OK ip=::1 expira=\d\d:\d\d:\d\d\n$")
        self.assertEqual(self.read("agent.log"), out)  # the echo is the file's line, byte for byte
        state = self.state()
        self.assertEqual(state["v4"]["ip"], "127.0.0.1")
        self.assertEqual(state["v6"]["ip"], "::1")
        self.assertFalse(state["enabled"])
        self.assertGreater(state["last_push_at"], 0)
        self.assertEqual([r["headers"] for r in server.requests()][0][3], ["Authorization", "Bearer " + TOKEN])

    def test_a_name_without_an_ipv6_address_is_a_warning_only(self):
        server = self.server("--hosts", "127.0.0.1")
        url = f"http://127.0.0.1:{server.port}/update.php"  # no IPv6 address for this name
        self.configure(url)
        code, out, err = self.run_program("once")
        self.assertEqual((code, err), (0, ""))
        got = messages(out)
        self.assertTrue(got[0].startswith("INFO   push v4 OK ip=127.0.0.1"))
        self.assertEqual(got[1], f'WARN   push v6 falhou (normal sem IPv6): Post "{url}": '
                                 "o servidor não tem endereço IPv6")
        state = self.state()
        self.assertTrue(state["v4"]["ok"])
        self.assertFalse(state["v6"]["ok"])
        self.assertEqual(state["v6_end"], "not-applicable")
        self.assertIn("\nIPv6:    indisponível\n", self.run_program("status")[1])

    def test_an_ipv6_request_that_reached_a_server_is_no_missing_ipv6(self):
        """A server that refused the token, or refused the connection, over
        IPv6 is not a host without IPv6: the log and status say what failed."""
        server = self.server()
        only_four = self.server("--hosts", "127.0.0.1")
        for url, cause in ((server.url(), 'HTTP 403: {"error": "token inválido"}'),
                           (only_four.url(), "conexão recusada")):
            with self.subTest(url=url):
                self.write_config(f"url = {url}\ntoken = {TOKEN if 'recusada' in cause else 'errado'}\n")
                self.run_program("once")
                shown = cause if cause.startswith("HTTP") else f'Post "{url}": {cause}'
                self.assertIn(f"WARN   push v6 falhou: {shown}", self.read("agent.log"))
                self.assertIn(f"\nIPv6:    falhou: {shown}\n", self.run_program("status")[1])
                self.assertFalse(json.loads(self.run_program("status", "--json")[1])["v6_unavailable"])

    def test_both_families_failing_fails_the_command(self):
        url = "http://127.0.0.1:1/update.php"
        self.configure(url)
        code, out, err = self.run_program("once")
        self.assertEqual(code, 1)
        got = messages(out)
        self.assertEqual(len(got), 2)
        self.assertEqual(got[0], f'WARN   push v4 falhou: Post "{url}": conexão recusada')
        self.assertTrue(got[1].startswith(f'WARN   push v6 falhou (normal sem IPv6): Post "{url}": '))
        v4 = got[0][len("WARN   push v4 falhou: "):]
        v6 = got[1][len("WARN   push v6 falhou (normal sem IPv6): "):]
        self.assertEqual(err, f"FAIL: v4={v4}; v6={v6}\n")
        self.assertFalse(self.state()["v4"]["ok"])

    def test_without_configuration_nothing_happens(self):
        code, out, err = self.run_program("once")
        self.assertEqual((code, out), (1, ""))
        self.assertEqual(err, f"abrindo {self.config_file}: open {self.config_file}: no such file or directory\n")
        self.assertFalse(os.path.exists(self.data))
        self.write_config("url=http://localhost:1/\n")
        self.assertEqual(self.run_program("once"), (1, "", "config.ini: token vazio\n"))
        self.assertFalse(os.path.exists(self.data))
        # A URL no request could go to is the configuration's fault, not the network's.
        self.write_config("url=htps//host /update.php\ntoken=t\n")
        self.assertEqual(self.run_program("once"), (1, "", 'config.ini: url inválida "htps//host /update.php": tem '
                                                           'espaço ou caractere de controle\n'))
        self.assertFalse(os.path.exists(self.data))

    def test_an_answer_without_expiry_shows_the_epoch(self):
        server = self.server()
        self.configure(server.url("/update.php?noexpiry=1"))
        for tz, shown in (("UTC0", "00:00:00"), ("<-03>3", "21:00:00")):
            code, out, _ = self.run_program("once", tz=tz)
            self.assertEqual(code, 0)
            self.assertIn(f" expira={shown}\n", out.splitlines(keepends=True)[0])
            self.assertTrue(out.endswith(f" expira={shown}\n"))


if __name__ == "__main__":
    unittest.main()
