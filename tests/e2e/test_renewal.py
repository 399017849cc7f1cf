"""When the running agent renews beyond its period: retries after pushes that
nobody answered, entries shorter than the period, and a resume from suspend."""

import os
import time
import unittest

from harness import AgentTest

SHIFT_LIBRARY = os.environ["CLOCK_SHIFT_LIB"]


class Renewal(AgentTest):
    """One run on the real clock for each kind of early renewal; their
    sequences at short spans are the agent loop's unit tests."""

    def test_retries_of_a_server_that_never_answers_begin_after_30_s(self):
        server = self.server()
        self.configure(server.url("/update.php?drop=1"))
        self.start_agent()
        pushes = self.wait_for_pushes(server, 2, 70)
        print(f"\nfirst retry after {pushes[1] - pushes[0]:.1f} s")
        # 30 s within 20 %, on the 10 s grid of the ticks.
        self.assertTrue(25 <= pushes[1] - pushes[0] <= 46, pushes)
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

if __name__ == "__main__":
    unittest.main()
