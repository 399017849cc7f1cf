"""connect, disconnect, once and status run many times in parallel against a
running agent: no change of Enabled is undone, and every state.json a reader
sees is complete."""

import json
import os
import random
import signal
import threading
import unittest

from harness import ProgramTest


class Races(ProgramTest):
    def test_parallel_commands_lose_no_change(self):
        server = self.server()
        self.configure(server.url(), period=30)
        agent = self.start_program("run")
        torn, reads, stop = [], [0], threading.Event()

        def reader():
            path = os.path.join(self.data, "state.json")
            while not stop.is_set():
                try:
                    with open(path, encoding="utf-8") as state:
                        text = state.read()
                except FileNotFoundError:
                    continue
                reads[0] += 1
                try:
                    json.loads(text)
                except ValueError:
                    torn.append(text)

        watcher = threading.Thread(target=reader)
        watcher.start()
        rng = random.Random(7)
        # A fixed number of rounds, not a time: a busy machine runs them all,
        # only more slowly.
        rounds, lost = 0, 0
        try:
            while rounds < 60:
                toggle = rng.choice(["connect", "disconnect"])
                self.hand_over()
                others = [self.start_program(word) for word in rng.sample(["once", "status", "once", "status"], 3)]
                switch = self.start_program(toggle)
                for process in others + [switch]:
                    self.finish(process)
                rounds += 1
                if self.state()["enabled"] != (toggle == "connect"):
                    lost += 1
        finally:
            stop.set()
            watcher.join()
            agent.send_signal(signal.SIGTERM)
        self.assertEqual(self.finish(agent)[0], 0)
        print(f"\nraces: {rounds} rounds, {reads[0]} reads of state.json, {lost} lost changes, {len(torn)} torn reads")
        self.assertEqual(lost, 0)
        self.assertEqual(torn, [])
        # The agent's last word, clearing its heartbeat as it stopped, was not lost either.
        self.assertNotIn("agent_alive_at", self.state())


if __name__ == "__main__":
    unittest.main()
