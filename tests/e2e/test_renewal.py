"""When the running agent renews beyond its period: retries after pushes that
nobody answered, entries shorter than the period, and a resume from suspend."""

import json
import os
import time
import unittest

from harness import TOKEN, AgentTest

SHIFT_LIBRARY = os.environ["CLOCK_SHIFT_LIB"]


class Renewal(AgentTest):
    """One run on the real clock for each kind of early renewal; their
    sequences at short spans are the agent loop's unit tests."""

    def test_retries_of_a_server_that_never_answers_begin_within_30_s(self):
        server = self.server()
        self.configure(server.url("/update.php?drop=1"))
        self.start_agent()
        pushes = self.wait_for_pushes(server, 2, 70)
        print(f"\nfirst retry after {pushes[1] - pushes[0]:.1f} s")
        # Between half of 30 s and 30 s, on the 10 s grid of the ticks.
        self.assertTrue(14 <= pushes[1] - pushes[0] <= 46, pushes)
        self.assertEqual(self.log().count("INFO   nova tentativa após falha — renovando"), 1)

    def test_entries_shorter_than_the_period_are_renewed_before_they_lapse(self):
        server = self.server("--ttl", "40")
        self.configure(server.url(), period=300)
        self.start_agent()
        first, second = self.wait_for_pushes(server, 2, 60)[:2]
        print(f"\nshort lease renewed after {second - first:.2f} s")
        # It lands before the entry lapses, and well after the first push. How
        # close the two may come (30 s, less the ticks' 0.5 s grace) is
        # AgentLoop.ShortLeasesAreRenewedBeforeTheyLapse, on a clock the test
        # drives: arrivals at the server are late by what a busy machine makes them.
        self.assertLess(second, int(first) + 40)
        self.assertGreaterEqual(second - first, 25)
        self.assertIn("INFO   acesso expira antes da próxima renovação — renovando", self.log())

    def test_a_resume_from_suspend_pushes_at_the_next_tick(self):
        server = self.server()
        self.configure(server.url())
        shift_file = os.path.join(self.root, "clock-shift")
        with open(shift_file, "w", encoding="utf-8") as shift:
            shift.write("0")
        os.chmod(shift_file, 0o644)
        self.start_agent(env={"LD_PRELOAD": SHIFT_LIBRARY, "TAVREL_TEST_CLOCK_SHIFT": shift_file,
                              "TAVREL_TEST_CLOCK_SHIFT_BOOT": "1"})
        self.wait_for_pushes(server, 1, 15)
        time.sleep(2)
        # An hour asleep: the boot and wall clocks move on, the monotonic one does not.
        with open(shift_file, "w", encoding="utf-8") as shift:
            shift.write("3600")
        resumed = time.time()
        pushes = self.wait_for_pushes(server, 2, 15)
        print(f"\nresume to push: {pushes[1] - resumed:.1f} s")
        self.assertLess(pushes[1] - resumed, 12)
        self.assertIn("INFO   acesso expirou — renovando", self.log())


class RecoveryAndUpkeep(AgentTest):
    def mend_after_a_refused_once(self, set_token):
        """A person tries a token of theirs, is refused, and puts the right one
        back (set_token writes it): the agent pushes within a tick."""
        server = self.server()
        set_token(server, TOKEN)
        environment, wait_for_ticks = self.tick_watch()
        self.start_agent(env=environment)
        self.wait_for_pushes(server, 1, 15)
        set_token(server, "errado")
        self.assertEqual(self.run_program("once")[0], 1)
        set_token(server, TOKEN)
        edited = time.time()
        pushes = self.wait_for_pushes(server, 3, 25)
        print(f"\ntoken mended after a refused once: pushed {pushes[2] - edited:.1f} s after the edit")
        self.assertLessEqual(pushes[2] - edited, 12)  # a tick and a little, not the period
        self.assertIn("INFO   configuração mudou — renovando", self.log())

    def test_a_fix_right_after_a_refused_once_is_pushed_within_a_tick(self):
        self.mend_after_a_refused_once(
            lambda server, token: self.write_config(f"url = {server.url()}\ntoken = {token}\nperiod_seconds = 300\n"))

    def test_a_token_file_mended_after_a_refused_once_is_pushed_within_a_tick(self):
        token_file = os.path.join(self.home, "token")

        def set_token(server, token):
            # config.ini is written once: only the token file's content changes.
            if not os.path.exists(self.config_file):
                self.write_config(f"url = {server.url()}\ntoken_file = {token_file}\nperiod_seconds = 300\n")
            with open(token_file, "w", encoding="utf-8") as file:
                file.write(token + "\n")
            os.chmod(token_file, 0o600)

        self.mend_after_a_refused_once(set_token)

    def test_a_heartbeat_that_cannot_be_written_is_logged_once(self):
        server = self.server()
        self.configure(server.url())
        environment, wait_for_ticks = self.tick_watch()
        self.start_agent(env=environment)
        self.wait_for_pushes(server, 1, 15)
        wait_for_ticks(1, 20)
        if os.geteuid() == 0:
            # The agent runs as the tests' user: a directory it may not write in.
            os.chown(self.data, 0, 0)
        os.chmod(self.data, 0o755)
        wait_for_ticks(3, 45)
        os.chmod(self.data, 0o700)
        if os.geteuid() == 0:
            self.hand_over()
        # Told, and told again only when its cause changed (the tick the change
        # fell in may fail otherwise than those after it), not at every tick.
        failed = [line for line in self.log() if line.startswith("WARN   batimento não gravado: ")]
        self.assertTrue(1 <= len(failed) <= 2, self.log())
        self.assertTrue(all("permission denied" in line for line in failed), failed)
        self.assertEqual(len(set(failed)), len(failed), failed)


class FutureHeartbeat(AgentTest):
    def test_a_heartbeat_far_in_the_future_is_no_live_agent(self):
        """Left by an agent killed while the clock was an hour ahead."""
        server = self.server()
        self.configure(server.url())
        self.write_state({"enabled": True, "agent_alive_at": int(time.time()) + 3600})
        self.assertIn("\nagente:  PARADO (rode: tavrel-wl install --user)\n", self.run_program("status")[1])
        self.assertFalse(json.loads(self.run_program("status", "--json")[1])["agent_alive"])
        code, _, err = self.run_program("once")
        self.assertEqual(code, 0)
        self.assertTrue(err.startswith("aviso: nenhum agente está rodando para renovar este acesso"), err)


if __name__ == "__main__":
    unittest.main()
