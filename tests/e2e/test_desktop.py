"""Desktop notifications from a user's own agent, on a private session bus
with a stand-in notification server that records what it receives."""

import json
import socket
import os
import subprocess
import time
import unittest

from harness import IS_ROOT, NOBODY, AgentTest, DesktopBus


class Desktop(DesktopBus, AgentTest):
    def test_a_failure_and_the_recovery_reach_the_desktop(self):
        address = self.session_bus()
        server = self.server()
        self.configure(server.url("/update.php?status=500&body=fora"), period=30)
        self.start_agent(env={"DBUS_SESSION_BUS_ADDRESS": address})
        failed_at = self.wait_for_pushes(server, 1, 15)[0]
        [failure] = self.wait_for_notifications(1, 10)
        print(f"\nfailed push to notification: {1000 * (failure['time'] - failed_at):.0f} ms")
        self.assertLess(failure["time"] - failed_at, 2)
        self.assertEqual((failure["app"], failure["summary"]), ("tavrel-wl", "tavrel-wl: acesso não renovado"))
        self.assertIn("v4=HTTP 500: fora", failure["body"])
        self.configure(server.url(), period=30)
        notes = self.wait_for_notifications(2, 45)
        self.assertEqual([note["summary"] for note in notes],
                         ["tavrel-wl: acesso não renovado", "tavrel-wl: acesso restabelecido"])
        self.assertTrue(notes[1]["body"].startswith("IPv4 127.0.0.1 e IPv6 ::1 liberados até "), notes[1])
        self.assertEqual(notes[1]["icon"], "network-transmit-receive")
        self.assertEqual(notes[1]["replaces"], notes[0]["id"])
        self.assertNotIn("notificações", "\n".join(self.log()))

    def test_switched_off_or_without_a_bus_nothing_shows(self):
        address = self.session_bus()
        server = self.server()
        self.write_config(f"url = {server.url('/update.php?status=500&body=x')}\ntoken = t\nnotificacoes = Não\n")
        environment, wait_for_ticks = self.tick_watch()
        self.start_agent(env={"DBUS_SESSION_BUS_ADDRESS": address, **environment})
        self.wait_for_pushes(server, 1, 15)
        # A tick after the push, any notification would have been shown.
        wait_for_ticks(1, 30)
        self.assertEqual(self.notifications(), [])
        self.stop_agent()
        # No session bus at all: one line in the log, and nothing else.
        self.configure(server.url("/update.php?status=500&body=x"))
        self.start_agent()
        told = "INFO   notificações: não mostradas (sem barramento de sessão)"
        self.assertTrue(self.wait_for(lambda: told in self.log(), 15), self.log())
        self.assertEqual(self.log().count(told), 1, self.log())

    def test_a_bus_that_never_speaks_holds_up_nothing(self):
        """A bus that takes the connection and never answers, or a program in
        its place that never speaks: one line, and the agent beats on and stops
        at once."""
        server = self.server()
        self.configure(server.url("/update.php?status=500&body=fora"), period=30)
        runtime = os.path.join(self.root, "run")
        os.makedirs(runtime)
        mute = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        mute.bind(os.path.join(runtime, "bus"))
        mute.listen(8)
        self.addCleanup(mute.close)
        os.chmod(os.path.join(runtime, "bus"), 0o777)
        for address in (f"unix:path={runtime}/bus", "unixexec:path=/bin/sleep,argv1=600"):
            with self.subTest(address=address):
                self.start_agent(env={"DBUS_SESSION_BUS_ADDRESS": address})
                told = "INFO   notificações: não mostradas (o barramento não respondeu em 1 s)"
                self.assertTrue(self.wait_for(lambda: told in self.log(), 20), self.log())
                # Two heartbeats more, each a tick after the one before, with
                # room for a busy machine; a bus that held the loop held them 90 s.
                for _ in range(2):
                    beat = self.heartbeat()
                    self.assertTrue(self.wait_for(lambda: self.heartbeat() > beat, 20), "the agent stopped beating")
                self.assertLess(self.stop_agent(), 2)
                self.assertEqual(self.log().count(told), 1, self.log())
                os.unlink(os.path.join(self.data, "agent.log"))


if __name__ == "__main__":
    unittest.main()
