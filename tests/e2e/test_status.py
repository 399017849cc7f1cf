"""The status report."""

import json
import os
import time
import unittest

from harness import ProgramTest, whole_second_ahead

HEAD = "tavrel-wl v1.1.0\n"
DEFAULT_JSON = ('{"agent_alive":false,"enabled":false,"last_push_at":0,"minutes_left":0,'
                '"v4":null,"v6":null,"version":"1.1.0","failing_since":0,"failed_pushes":0,"next_push_at":0,'
                '"v6_unavailable":null,"access":"disconnected","config_error":"","held_until":0,'
                '"v4_standing":"unknown","v6_standing":"unknown","state_damage":""}\n')
# The tests run the program as an ordinary user, whose own agent is the user service.
STOPPED = "PARADO (rode: tavrel-wl install --user)"


class Status(ProgramTest):
    def test_without_a_state_file(self):
        code, out, err = self.run_program("status")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out, HEAD + f"estado:  desconectado\nagente:  {STOPPED}\n"
                         f"config:  {self.config_file}\n")
        self.assertEqual(self.run_program("status", "--json"), (0, DEFAULT_JSON, ""))
        self.assertFalse(os.path.exists(self.data))

    def test_the_agent_counts_as_alive_for_less_than_45_seconds(self):
        for age, shown in ((44, "rodando"), (45, STOPPED)):
            now = whole_second_ahead()
            self.write_state({"agent_alive_at": now - age})
            out = self.run_program("status")[1]
            self.assertEqual(out.splitlines()[2], f"agente:  {shown}", age)

    def test_family_lines(self):
        now = int(time.time())
        self.write_state({
            "enabled": True, "last_push_at": 1741367220,
            "v4": {"ok": True, "ip": "203.0.113.7", "expires_at": now - 5},
            "v6": {"ok": False, "error": "Post \"x\": refused"},
        })
        out = self.run_program("status", tz="<-03>3")[1]
        self.assertEqual(out.splitlines()[1:], [
            "estado:  CONECTADO", f"agente:  {STOPPED}", f"config:  {self.config_file}",
            "IPv4:    203.0.113.7 (expira em 0 min) lista=", "IPv6:    indisponível", "último push: 07/03/2025 14:07:00"])
        self.write_state({"v4": {"ok": False, "error": "HTTP 403: <no>"}})
        self.assertIn("\nIPv4:    falhou: HTTP 403: <no>\n", self.run_program("status")[1])

    def test_since_when_pushes_fail_and_when_the_next_one_comes(self):
        now = whole_second_ahead()
        self.write_state({
            "enabled": True, "agent_alive_at": now, "last_push_at": 1741367220,
            "v4": {"ok": False, "error": "HTTP 403: token\u009b inválido"},
            "v6": {"ok": False, "error": "Post \"x\": sem rota até o servidor"},
            "failing_since": 1741366800, "failed_pushes": 3, "next_push_at": 1741367520,
        })
        out = self.run_program("status", tz="<-03>3")[1]
        self.assertEqual(out.splitlines()[-3:], [
            "último push: 07/03/2025 14:07:00",
            # An older file's IPv6 that reached no server: no failure, no missing renewal.
            "falhando desde 07/03/2025 14:00:00 (3 tentativas): v4=HTTP 403: token\\xc2\\x9b inválido; v6=",
            "próxima renovação: 07/03/2025 14:12:00"])
        self.assertTrue(self.run_program("status", "--json")[1].endswith(
            '"version":"1.1.0","failing_since":1741366800,"failed_pushes":3,"next_push_at":1741367520,'
            '"v6_unavailable":true,"access":"none","config_error":"","held_until":0,"v4_standing":"failed",'
            '"v6_standing":"not-applicable","state_damage":""}\n'))
        # No next renewal without an agent alive, or while disconnected.
        for changes in ({"agent_alive_at": now - 60}, {"enabled": False}):
            record = self.state()
            record.update(changes)
            self.write_state(record)
            self.assertNotIn("próxima renovação", self.run_program("status")[1])

    def test_json_only_for_the_exact_next_argument(self):
        self.write_state({"enabled": True, "v6": {"ok": True, "ip": "::1", "expires_at": int(time.time()) + 700}})
        for args in (["--JSON"], ["-json"], ["--json=1"], ["x", "--json"]):
            self.assertTrue(self.run_program("status", *args)[1].startswith(HEAD), args)
        for args in (["--json"], ["--json", "extra"]):
            out = self.run_program("STATUS", *args)[1]
            self.assertEqual(json.loads(out)["minutes_left"], 12, args)
            self.assertEqual(out.count("\n"), 1)
            self.assertTrue(out.startswith('{"agent_alive":false,"enabled":true,"last_push_at":0,"minutes_left":12,'
                                           '"v4":null,"v6":{"ok":true,"ip":"::1","expires_at":'))

    def test_status_writes_nothing(self):
        self.write_state({"enabled": True, "agent_alive": 5})
        before = sorted(os.listdir(self.data)), self.read("state.json")
        self.run_program("status")
        self.run_program("status", "--json")
        self.assertEqual((sorted(os.listdir(self.data)), self.read("state.json")), before)


if __name__ == "__main__":
    unittest.main()
