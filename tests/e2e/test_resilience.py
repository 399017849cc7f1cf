"""What nothing outside may do to the running agent: freeze it through a
notify socket or a journal that does not read, silence its log for good after
an outage, or end it with a stray signal."""

import fcntl
import os
import signal
import socket
import subprocess
import time
import unittest

from harness import AgentTest, messages


class Resilience(AgentTest):
    def stop_within_2_s(self, process, sig=signal.SIGTERM):
        stopped = time.time()
        process.send_signal(sig)
        process.wait(timeout=10)
        took = time.time() - stopped
        self.assertLess(took, 2)
        self.assertEqual(process.returncode, 0)

    def test_a_notify_socket_that_takes_nothing_freezes_nothing(self):
        server = self.server()
        self.configure(server.url())
        self.write_state({"enabled": True})
        path = os.path.join(self.root, "notify")
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        notify.bind(path)
        os.chmod(path, 0o777)
        self.addCleanup(notify.close)
        self.agent = self.start_program("run", env={"NOTIFY_SOCKET": path})
        notify.settimeout(15)
        self.assertTrue(notify.recv(4096).startswith(b"READY=1"))
        # The reader stops, and its queue fills up to the brim.
        filler = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        filler.setblocking(False)
        try:
            while True:
                filler.sendto(b"x" * 512, path)
        except BlockingIOError:
            pass
        filler.close()
        # The ticks go on: the first pushes, and the heartbeat moves on.
        self.wait_for_pushes(server, 1, 15)
        first = self.heartbeat()
        self.assertTrue(self.wait_for(lambda: self.heartbeat() > first, 15))
        self.stop_within_2_s(self.agent)

    def test_a_journal_that_does_not_read_freezes_nothing_and_its_losses_are_counted(self):
        server = self.server()
        self.configure(server.url())
        self.write_state({"enabled": True})
        reader, writer = os.pipe()
        fcntl.fcntl(writer, fcntl.F_SETFL, os.O_NONBLOCK)
        try:
            while True:
                os.write(writer, b"x" * 4096)
        except BlockingIOError:
            pass
        fcntl.fcntl(writer, fcntl.F_SETFL, 0)
        stream = os.fstat(writer)
        self.hand_over()
        agent = subprocess.Popen(self.command(["run"]), stderr=writer, stdout=subprocess.DEVNULL,
                                 env=self.environment(extra={"JOURNAL_STREAM": f"{stream.st_dev}:{stream.st_ino}"}))
        os.close(writer)
        self.addCleanup(os.close, reader)
        try:
            self.wait_for_pushes(server, 1, 15)
            self.assertTrue(self.wait_for(lambda: len(self.log()) >= 3, 10))
            self.stop_within_2_s(agent)
        finally:
            if agent.poll() is None:
                agent.kill()
                agent.wait()
        got = self.log()
        self.assertIn("INFO   agente encerrando", got)
        self.assertTrue(any(line.startswith("WARN   journal: ") and line.endswith(" linhas não entregues")
                            for line in got), got)

    def test_the_log_comes_back_after_an_outage_and_counts_what_it_lost(self):
        server = self.server()
        self.configure(server.url())
        self.write_state({"enabled": True})
        os.mkfifo(os.path.join(self.data, "agent.log"), 0o600)
        self.agent = self.start_program("run")
        self.assertTrue(self.wait_for(lambda: self.heartbeat() > 0, 10))
        os.unlink(os.path.join(self.data, "agent.log"))  # the outage ends before the first push
        self.wait_for_pushes(server, 1, 15)
        self.assertTrue(self.wait_for(lambda: len(self.log()) >= 3, 10))
        self.stop_agent()
        # (Where the host offers no Landlock or seccomp, its warning comes between.)
        got = [line for line in self.log() if not line.startswith("WARN   isolamento do push incompleto: ")]
        self.assertEqual(got[0], "WARN   log: 1 linhas perdidas enquanto o log estava indisponível")
        self.assertTrue(got[1].startswith("INFO   push v4 OK"), got)
        self.assertEqual(got[-1], "INFO   agente encerrando")

    def test_sighup_reopens_the_log_and_other_signals_end_nothing_but_sigquit_stops_in_order(self):
        self.write_state({"enabled": False})
        self.agent = self.start_program("run")
        self.assertTrue(self.wait_for(lambda: len(self.log()) >= 1, 10))
        log = os.path.join(self.data, "agent.log")
        os.rename(log, log + ".moved")
        self.agent.send_signal(signal.SIGHUP)
        self.assertTrue(self.wait_for(lambda: self.read("agent.log") != "", 10))
        for ignored in (signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM):
            self.agent.send_signal(ignored)
        time.sleep(0.5)
        self.assertIsNone(self.agent.poll())
        self.stop_within_2_s(self.agent, signal.SIGQUIT)
        self.assertEqual(self.finish(self.agent), (0, "", ""))
        self.assertEqual(self.log(), ["INFO   sinal HUP: log reaberto", "INFO   agente encerrando"])
        with open(log + ".moved", encoding="utf-8") as moved:
            self.assertEqual(messages(moved.read()), ["INFO   agente iniciado v1.1.0"])


if __name__ == "__main__":
    unittest.main()
