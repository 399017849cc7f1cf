"""Faults in the data directory: read-only, removed under a running agent, a
log that cannot be opened."""

import json
import os
import shutil
import signal
import stat
import time
import unittest

from harness import ProgramTest, messages


class Faults(ProgramTest):
    def test_a_read_only_data_directory_fails_the_push_it_could_not_record(self):
        server = self.server()
        self.configure(server.url())
        self.write_state({"enabled": True, "changed_at": 3})
        before = self.read("state.json")
        self.hand_over()
        os.chmod(self.data, 0o500)
        code, out, err = self.run_program("once")
        os.chmod(self.data, 0o700)
        self.assertEqual(code, 1)
        # What the server answered is shown; that nothing of it was kept, too.
        got = messages(out)
        self.assertTrue(got[0].startswith("INFO   push v4 OK") and got[1].startswith("INFO   push v6 OK"), got)
        self.assertEqual(err, "push feito, mas não foi possível gravar o estado: open "
                              f"{self.data}/state.json.tmp: permission denied\n")
        self.assertEqual(self.read("state.json"), before)
        self.assertEqual(sorted(os.listdir(self.data)), ["state.json"])

    def test_a_log_that_cannot_be_opened_leaves_the_echo(self):
        server = self.server()
        self.configure(server.url())
        os.makedirs(os.path.join(self.data, "agent.log"))
        code, out, err = self.run_program("once")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(len(messages(out)), 2)
        self.assertTrue(self.state()["v4"]["ok"])

    def test_the_agent_recreates_a_removed_data_directory(self):
        agent = self.start_program("run")
        # Removed once the agent runs its loop (a later beat than its start's):
        # removed during its start, it could not watch the directory, and says so.
        self.assertTrue(self.wait_for(lambda: self.heartbeat() > 0, 15))
        first = self.heartbeat()
        self.assertTrue(self.wait_for(lambda: self.heartbeat() > first, 30))
        shutil.rmtree(self.data)
        deadline = time.time() + 15
        while time.time() < deadline and not os.path.exists(os.path.join(self.data, "state.json")):
            time.sleep(0.1)
        self.assertTrue(os.path.exists(os.path.join(self.data, "state.json")))
        self.assertEqual(stat.S_IMODE(os.stat(self.data).st_mode), 0o700)
        agent.send_signal(signal.SIGTERM)
        self.assertEqual(self.finish(agent), (0, "", ""))
        self.assertEqual(messages(self.read("agent.log")), ["INFO   agente encerrando"])


if __name__ == "__main__":
    unittest.main()
