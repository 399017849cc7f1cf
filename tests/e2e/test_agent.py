"""The real agent (run) with its 10 s ticks and its stop signals."""

import json
import os
import signal
import socket
import subprocess
import time
import unittest

from harness import NotifyRecorder, ProgramTest, messages


class Agent(ProgramTest):
    def test_a_disconnected_agent_beats_and_stops_on_sigterm(self):
        agent = self.start_program("run")
        self.assertTrue(self.wait_for(self.heartbeat, 15))
        agent.send_signal(signal.SIGTERM)
        self.assertEqual(self.finish(agent), (0, "", ""))
        self.assertEqual(messages(self.read("agent.log")), ["INFO   agente iniciado v1.1.0", "INFO   agente encerrando"])

    def test_a_stop_during_a_push_that_hangs_abandons_it_within_2_s(self):
        server = self.server()
        self.configure(server.url("/update.php?hang=1"))
        self.write_state({"enabled": True})
        agent = self.start_program("run")
        self.assertTrue(self.wait_for(lambda: len(server.requests()) >= 1, 15))
        stopped = time.time()
        agent.send_signal(signal.SIGTERM)
        agent.send_signal(signal.SIGINT)
        self.assertEqual(self.finish(agent), (0, "", ""))
        self.assertLess(time.time() - stopped, 2)
        # Nothing of the abandoned push is recorded, and the heartbeat is gone.
        self.assertEqual(messages(self.read("agent.log")), ["INFO   agente iniciado v1.1.0", "INFO   agente encerrando"])
        # It leaves when it told last, for the agent after it.
        self.assertEqual(set(json.loads(self.read("state.json"))), {"enabled", "changed_at", "told_at", "version"})

    def test_a_slow_answer_brings_the_next_request_no_sooner(self):
        """The period and the spacing count from a push's end: an answer that
        took 15 s, with a period of 30 s, is renewed 30 s after it came at the
        soonest, not 30 s after the request left."""
        server = self.server()
        self.configure(server.url("/update.php?delay=15"), period=30)
        self.write_state({"enabled": True})
        agent = self.start_program("run")
        self.addCleanup(lambda: agent.poll() is None and agent.kill())

        def pushes():
            return [request["time"] for request in server.requests() if request["peer"] == "127.0.0.1"]

        renewed = self.wait_for(lambda: len(pushes()) >= 2, 150)
        agent.send_signal(signal.SIGTERM)
        self.finish(agent)
        self.assertTrue(renewed, self.read("agent.log"))
        pushes = pushes()
        print(f"\nwith answers of 15 s and a period of 30 s, the renewal came {pushes[1] - pushes[0]:.1f} s after "
              "the first request")
        self.assertGreaterEqual(pushes[1] - pushes[0], 15 + 30 - 0.5)

    def test_a_failed_setup_call_ends_the_agent_with_status_1_and_an_error_line(self):
        if os.environ.get("TAVREL_WL_SANITIZED") == "1":
            # The sanitizers' runtime opens a pipe of its own to check a virtual
            # call; with five descriptors in all it has none to open.
            self.skipTest("the sanitizer runtime needs descriptors this test takes away")
        # Its standard streams, the log and its stop-signal descriptor leave
        # no room for the ticker.
        self.assertEqual(self.run_program("run", open_files=5, timeout=20), (1, "", ""))
        self.assertEqual(messages(self.read("agent.log")), ["ERROR  agente parou: timerfd_create: too many open files"])

    def test_every_agent_that_starts_tells_systemd_its_state(self):
        # systemd forgets a service's status at each start: an agent that
        # finds the state as the last one left it must still say it.
        self.configure("http://localhost:9/update.php")
        self.write_state({"enabled": False})
        for start in range(2):
            notify = NotifyRecorder(self)
            agent = self.start_program("run", env=notify.environment())
            told = notify.wait_for(lambda got: ("STATUS=desconectado" in [text for _, text in got]), 15)
            agent.send_signal(signal.SIGTERM)
            self.assertEqual(agent.wait(timeout=30), 0)
            agent.stdout.close()
            agent.stderr.close()
            self.assertTrue(told, (start, notify.messages()))

    def test_under_systemd_lines_reach_the_journal_and_states_the_notify_socket(self):
        server = self.server()
        self.configure(server.url())
        self.write_state({"enabled": True})
        notify_path = os.path.join(self.root, "notify")
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        notify.bind(notify_path)
        os.chmod(notify_path, 0o777)
        self.addCleanup(notify.close)
        reader, writer = os.pipe()
        stream = os.fstat(writer)
        env = {"JOURNAL_STREAM": f"{stream.st_dev}:{stream.st_ino}", "NOTIFY_SOCKET": notify_path}
        self.hand_over()
        agent = subprocess.Popen(self.command(["run"]), env=self.environment(extra=env), stdout=subprocess.PIPE,
                                 stderr=writer)
        os.close(writer)
        notify.settimeout(15)
        states = [notify.recv(4096).decode()]
        while not (any(state.startswith("STATUS=último push") for state in states) and "WATCHDOG=1" in states):
            states.append(notify.recv(4096).decode())
        # A command's push: its own lines go to the log file; the agent that
        # takes it up tells the journal in one line.
        os.set_blocking(reader, False)
        journal = ""

        def journal_has(text):
            nonlocal journal
            try:
                journal += os.read(reader, 65536).decode()
            except BlockingIOError:
                pass
            return text in journal

        self.assertEqual(self.run_program("once")[0], 0)
        self.assertTrue(self.wait_for(lambda: journal_has("<6>push feito por um comando às "), 15), journal)
        agent.send_signal(signal.SIGTERM)
        self.assertEqual(agent.wait(timeout=10), 0)
        agent.stdout.close()
        while states[-1] != "STOPPING=1":
            states.append(notify.recv(4096).decode())
        self.assertTrue(self.wait_for(lambda: journal_has("<6>agente encerrando\n"), 10), journal)
        os.close(reader)
        self.assertEqual(states[:2], ["READY=1", "STATUS=aguardando o primeiro push"])
        shown = next(state for state in states if state.startswith("STATUS=último push"))
        self.assertRegex(shown, r"^STATUS=último push OK às \d\d:\d\d:\d\d; próxima renovação às \d\d:\d\d:\d\d$")
        self.assertEqual(states[-1], "STOPPING=1")
        # A host that offers no Landlock or seccomp (or an emulator) says so
        # once, as a warning: the other lines are the same.
        lines = [line for line in journal.splitlines() if not line.startswith("<4>isolamento do push incompleto: ")]
        self.assertEqual(lines[0], "<6>agente iniciado v1.1.0")
        self.assertTrue(lines[1].startswith("<6>push v4 OK ip=127.0.0.1 list=clientes expira="), lines)
        self.assertTrue(lines[2].startswith("<6>push v6 OK ip=::1 expira="), lines)
        self.assertEqual(lines[-1], "<6>agente encerrando")
        [taken] = [line for line in lines if "push feito por um comando" in line]
        self.assertRegex(taken, r"^<6>push feito por um comando às \d\d:\d\d:\d\d: v4 OK ip=127\.0\.0\.1; "
                                r"v6 OK ip=::1$")
        # The log file is written as before, the command's own lines in it instead of that one.
        logged = [m for m in messages(self.read("agent.log")) if not m.startswith("WARN   isolamento do push incompleto: ")]
        self.assertEqual(len([m for m in logged if m.startswith("INFO   push v")]), 4)
        self.assertEqual(len(logged), len(lines) - 1 + 2)

    def test_outside_the_journal_the_agent_prints_nothing(self):
        self.write_state({"enabled": False})
        agent = self.start_program("run", env={"JOURNAL_STREAM": "1:1"})
        self.assertTrue(self.wait_for(lambda: "agente iniciado" in self.read("agent.log"), 10))
        agent.send_signal(signal.SIGTERM)
        self.assertEqual(self.finish(agent), (0, "", ""))


if __name__ == "__main__":
    unittest.main()
