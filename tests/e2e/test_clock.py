"""The agent under a wall clock that is set back and forward while it runs.

A preloaded library moves the program's wall clock by the seconds written in a
file, so the machine's clock is never touched. The agent paces its pushes on a
monotonic clock: setting the wall clock back an hour must not hold the next
push back for an hour, and setting it forward a day must not bring it early.
"""

import json
import os
import signal
import time
import unittest

from harness import ProgramTest

SHIFT_LIBRARY = os.environ["CLOCK_SHIFT_LIB"]
PERIOD = 30


class ClockJumps(ProgramTest):
    def shift_clock(self, seconds):
        with open(self.shift_file, "w", encoding="utf-8") as shift:
            shift.write(str(seconds))

    def wait_for_pushes(self, server, count, timeout):
        deadline = time.time() + timeout
        while time.time() < deadline:
            requests = server.requests()
            if len(requests) >= 2 * count:
                return [request["time"] for request in requests[0::2]]
            time.sleep(0.2)
        self.fail(f"no push {count} within {timeout} s ({len(server.requests())} requests)")

    def test_the_period_holds_when_the_wall_clock_jumps(self):
        server = self.server()
        self.configure(server.url(), period=PERIOD)
        self.write_state({"enabled": True})
        self.shift_file = os.path.join(self.root, "clock-shift")
        self.shift_clock(0)
        os.chmod(self.shift_file, 0o644)
        env = {"LD_PRELOAD": SHIFT_LIBRARY, "TAVREL_TEST_CLOCK_SHIFT": self.shift_file}
        agent = self.start_program("run", env=env)
        try:
            self.wait_for_pushes(server, 1, 15)
            self.shift_clock(-3600)
            self.wait_for_pushes(server, 2, PERIOD + 20)
            # The heartbeat follows the wall clock as it now stands, from the next tick on.
            beat = lambda: json.loads(self.read("state.json"))["agent_alive_at"]
            self.assertTrue(self.wait_for(lambda: abs(beat() - (time.time() - 3600)) <= 12, 30), beat())

            self.shift_clock(86400)
            pushes = self.wait_for_pushes(server, 3, PERIOD + 20)
            status = self.run_program("status", "--json", env=env)
            self.assertTrue(json.loads(status[1])["agent_alive"], status)
        finally:
            agent.send_signal(signal.SIGTERM)
            self.assertEqual(self.finish(agent)[0], 0)
        # Each push a period after the previous one, ticks being 10 s apart.
        for earlier, later in zip(pushes, pushes[1:]):
            self.assertGreaterEqual(later - earlier, PERIOD - 1)
            self.assertLessEqual(later - earlier, PERIOD + 12)


if __name__ == "__main__":
    unittest.main()
