"""connect and disconnect."""

import os
import time
import unittest

from harness import ProgramTest, messages, no_agent_warning


class Connect(ProgramTest):
    def test_connect_with_an_agent_alive_prints_the_period(self):
        server = self.server()
        for period, shown in ((None, "5m0s"), (30, "30s"), (90, "1m30s"), (3600, "1h0m0s")):
            self.configure(server.url(), period)
            self.write_state({"enabled": False, "agent_alive_at": int(time.time())})
            before = int(time.time())
            code, out, err = self.run_program("connect")
            self.assertEqual((code, err), (0, ""))
            got = messages(out)
            self.assertEqual(got[0], "INFO   CONNECT pelo usuário")
            self.assertTrue(got[1].startswith("INFO   push v4 OK"))
            self.assertTrue(got[2].startswith("INFO   push v6 OK"))
            self.assertEqual(out.splitlines()[3], f"conectado — acesso liberado; renovando a cada {shown}")
            state = self.state()
            self.assertTrue(state["enabled"])
            self.assertGreaterEqual(state["changed_at"], before)

    def test_connect_without_an_agent_says_nothing_renews_it(self):
        server = self.server()
        self.configure(server.url())
        code, out, err = self.run_program("connect")
        expires = self.state()["v4"]["expires_at"]
        self.assertEqual((code, err), (0, no_agent_warning(expires)))
        until = time.strftime("%H:%M", time.gmtime(expires))
        self.assertEqual(out.splitlines()[3], f"conectado — acesso liberado até {until}; nada o renova sem um agente")
        # An answer without an expiry: no time to tell.
        self.configure(server.url("/update.php?noexpiry=1"))
        out = self.run_program("connect")[1]
        self.assertEqual(out.splitlines()[3], "conectado — acesso liberado; nada o renova sem um agente")

    def test_connect_with_both_families_failing_stays_enabled(self):
        self.configure("http://127.0.0.1:1/update.php")
        code, out, err = self.run_program("connect")
        self.assertEqual(code, 1)
        self.assertEqual(len(out.splitlines()), 3)
        failure, warning = err.splitlines(keepends=True)
        self.assertTrue(failure.startswith('conectado, mas o push falhou: v4=Post "http://127.0.0.1:1/update.php": '))
        self.assertIn('; v6=Post "http://127.0.0.1:1/update.php": ', failure)
        self.assertEqual(warning, no_agent_warning(None))
        self.assertTrue(self.state()["enabled"])

    def test_no_warning_while_an_agent_is_alive_or_once_runs_disconnected(self):
        server = self.server()
        self.configure(server.url())
        self.write_state({"enabled": False, "agent_alive_at": int(time.time())})
        self.assertEqual(self.run_program("connect")[::2], (0, ""))
        self.write_state({"enabled": False})
        self.assertEqual(self.run_program("once")[::2], (0, ""))
        # once while connected, with no agent: the same warning as connect's.
        self.write_state({"enabled": True})
        code, _, err = self.run_program("once")
        self.assertEqual((code, err), (0, no_agent_warning(self.state()["v6"]["expires_at"])))

    def test_connect_with_an_unusable_configuration_changes_nothing(self):
        self.assertEqual(self.run_program("connect")[0], 1)
        self.write_config("token=\n")
        self.assertEqual(self.run_program("connect"), (1, "", "config.ini: token vazio\n"))
        self.assertFalse(os.path.exists(self.data))

    def test_disconnect_needs_no_configuration(self):
        code, out, err = self.run_program("disconnect")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(messages(out), ["INFO   DISCONNECT pelo usuário — parando renovações; acesso expira pelo TTL",
                                         ])
        self.assertTrue(out.endswith("\ndesconectado — nenhum acesso liberado agora\n"))
        self.assertFalse(self.state()["enabled"])

    def test_disconnect_prints_the_minutes_of_the_longest_entry(self):
        now = int(time.time())
        lapses = "desconectado — o acesso cai sozinho"
        for v4, v6, said in (
                ({"ok": True, "expires_at": now + 250}, None, f"{lapses} em até 5 min"),
                ({"ok": True, "expires_at": now - 1}, {"ok": True, "expires_at": now - 100},
                 "desconectado — nenhum acesso liberado agora"),
                ({"ok": False, "expires_at": now + 6000}, {"ok": True, "expires_at": now + 100},
                 f"{lapses} em até 2 min"),
                # An answer without an expiry: the server's to end.
                ({"ok": True}, {"ok": True, "expires_at": now + 100},
                 f"{lapses} quando o servidor o deixar expirar")):
            self.write_state({"enabled": True, "changed_at": 1, "v4": v4, "v6": v6})
            code, out, _ = self.run_program("disconnect")
            self.assertEqual(code, 0)
            self.assertEqual(out.splitlines()[-1], said)
            state = self.state()
            self.assertFalse(state["enabled"])
            self.assertGreaterEqual(state["changed_at"], now)


    def test_a_damaged_state_is_said_kept_and_replaced_only_by_the_users_switch(self):
        server = self.server()
        self.configure(server.url())
        damaged = '{"enabled": tru'
        told = "estado danificado: JSON inválido perto do byte 16; guardado em state.json.danificado"
        os.makedirs(self.data, exist_ok=True)
        with open(os.path.join(self.data, "state.json"), "w", encoding="utf-8") as state:
            state.write(damaged)
        code, out, _ = self.run_program("status")
        self.assertIn("\nestado:  danificado (JSON inválido perto do byte 16) — ", out)
        # A push by hand is made and shown, but it cannot say whether the host is connected: nothing is written.
        code, _, err = self.run_program("once")
        self.assertEqual(code, 1)
        self.assertIn(told + " (rode: tavrel-wl connect ou tavrel-wl disconnect, que gravam um estado novo)", err)
        self.assertEqual(self.read("state.json"), damaged)
        self.assertEqual(self.read("state.json.danificado"), damaged)
        # The user's switch writes a fresh state.
        code, _, err = self.run_program("connect")
        self.assertEqual(code, 0)
        self.assertTrue(err.startswith(told + "; gravado um estado novo, conectado\naviso: nenhum agente"), err)
        self.assertTrue(self.state()["enabled"])
        self.assertNotIn("damage", self.state())


if __name__ == "__main__":
    unittest.main()
