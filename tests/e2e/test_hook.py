"""The user's hook: which events a push brings, what the hook is told, and
what of it reaches the log."""

import json
import os
import signal
import socket
import threading
import time
import unittest
from urllib.parse import quote

from harness import IS_ROOT, NOBODY, TOKEN, AgentTest, ProgramTest

RECORDER = """#!/bin/sh
{ echo "event $1 args $#"; env | sort; for fd in /proc/$$/fd/*; do readlink "$fd"; done | tr '\\n' ' '; echo; } \\
  > "%(out)s/$1.$(date +%%s%%N)"
echo "saída do hook"
printf 'linha com \\033[2J controle\\n'
exit %(status)d
"""


class Hook(ProgramTest):
    def hook(self, text, mode=0o755, name="hook.sh"):
        path = os.path.join(self.root, name)
        with open(path, "w", encoding="utf-8") as file:
            file.write(text)
        os.chmod(path, mode)
        if IS_ROOT:
            os.chown(path, NOBODY, NOBODY)
        return path

    def recorder(self, status=0):
        self.calls = os.path.join(self.root, "calls")
        os.makedirs(self.calls, exist_ok=True)
        os.chmod(self.calls, 0o777)
        return self.hook(RECORDER % {"out": self.calls, "status": status})

    def configure_hook(self, url, hook):
        self.write_config(f"url = {url}\ntoken = {TOKEN}\nhook = {hook}\n")

    def told(self):
        """The hook's runs, oldest first: (event, environment, open descriptors)."""
        runs = []
        for name in sorted(os.listdir(self.calls), key=lambda n: int(n.split(".")[1])):
            with open(os.path.join(self.calls, name), encoding="utf-8") as file:
                lines = file.read().splitlines()
            runs.append((lines[0], dict(line.split("=", 1) for line in lines[1:-1]), lines[-1].split()))
        return runs

    def test_events_of_a_sequence_of_pushes(self):
        server = self.server()
        hook = self.recorder()
        moved = quote(json.dumps({"ip": "203.0.113.9", "list": "outra", "expires_at": int(time.time()) + 900}))
        for url in (server.url(), server.url(), server.url("/update.php?body=" + moved),
                    server.url("/update.php?status=500&body=fora"), server.url("/update.php?status=500&body=fora"),
                    server.url()):
            self.configure_hook(url, hook)
            self.run_program("once")
        runs = self.told()
        self.assertEqual([event for event, _, _ in runs],
                         ["event liberado args 1", "event ip-mudou args 1", "event falhou args 1",
                          "event liberado args 1"])
        first = runs[0][1]
        self.assertEqual(sorted(first), ["HOME", "PATH", "PWD", "TAVREL_WL_ERROR", "TAVREL_WL_EVENT",
                                         "TAVREL_WL_EXPIRES_AT", "TAVREL_WL_IPV4", "TAVREL_WL_IPV6", "TAVREL_WL_LIST"])
        self.assertEqual((first["TAVREL_WL_EVENT"], first["TAVREL_WL_IPV4"], first["TAVREL_WL_IPV6"],
                          first["TAVREL_WL_LIST"], first["TAVREL_WL_ERROR"]), ("liberado", "127.0.0.1", "::1",
                                                                               "clientes", ""))
        self.assertAlmostEqual(int(first["TAVREL_WL_EXPIRES_AT"]), time.time() + 600, delta=120)
        self.assertEqual(runs[1][1]["TAVREL_WL_IPV4"], "203.0.113.9")
        self.assertEqual(runs[1][1]["TAVREL_WL_LIST"], "outra")
        failed = runs[2][1]
        self.assertEqual((failed["TAVREL_WL_IPV4"], failed["TAVREL_WL_EXPIRES_AT"]), ("", ""))
        self.assertTrue(failed["TAVREL_WL_ERROR"].startswith("v4=HTTP 500: fora; v6=HTTP 500: fora"), failed)
        for _, environment, descriptors in runs:
            self.assertNotIn(TOKEN, "".join(f"{k}={v}" for k, v in environment.items()))
            # Standard input on /dev/null, and nothing of the program's: what is
            # open is the hook's own (its script, its output and the shell's copies).
            self.assertEqual(descriptors[0], "/dev/null")
            for target in descriptors:
                self.assertFalse(target.startswith("socket:") or self.data in target, descriptors)
        log = self.log_messages()
        self.assertEqual(log.count('INFO   hook "liberado": ok'), 2)
        self.assertIn('INFO   hook "liberado": saída: saída do hook', log)
        self.assertIn('INFO   hook "liberado": saída: linha com \\x1b[2J controle', log)

    def log_messages(self):
        from harness import messages
        return messages(self.read("agent.log"))

    def test_a_failing_hook_is_logged_with_its_status(self):
        server = self.server()
        self.configure_hook(server.url(), self.recorder(status=3))
        code, out, _ = self.run_program("once")
        self.assertEqual(code, 0)
        self.assertIn('WARN   hook "liberado": erro (exit status 3)', self.log_messages())
        self.assertIn('  WARN   hook "liberado": erro (exit status 3)\n', out)

    def test_hooks_that_cannot_be_trusted_are_refused(self):
        server = self.server()
        good = self.recorder()
        writable = self.hook("#!/bin/sh\nexit 0\n", mode=0o775, name="writable.sh")
        cases = [
            ("hooks/relative.sh", 'hook recusado: o caminho precisa ser absoluto: "hooks/relative.sh" (comece-o com /)'),
            (writable, f"hook recusado: {writable} pode ser alterado por outros usuários (corrija com: chmod go-w "
                       f"{writable})"),
            (self.root, f"hook recusado: {self.root} não é um arquivo comum"),
            (os.path.join(self.root, "missing"),
             f"hook recusado: {os.path.join(self.root, 'missing')} não existe (confira o caminho em hook =)"),
        ]
        if IS_ROOT:
            # Another user's: by name where it has one, with the command that mends it.
            others = self.hook("#!/bin/sh\nexit 0\n", name="others.sh")
            os.chown(others, 1234, 1234)
            cases.append((others, f"hook recusado: {others} pertence ao usuário 1234 "
                                  f"(corrija com: sudo chown nobody {others})"))
            named = self.hook("#!/bin/sh\nexit 0\n", name="daemons.sh")
            os.chown(named, 1, 1)  # daemon, on Debian
            cases.append((named, f"hook recusado: {named} pertence ao usuário daemon "
                                 f"(corrija com: sudo chown nobody {named})"))
        for hook, refusal in cases:
            with self.subTest(hook=hook):
                self.write_state({})
                self.configure_hook(server.url(), hook)
                code, out, _ = self.run_program("once")
                self.assertEqual(code, 0)
                self.assertIn("  WARN   " + refusal + "\n", out)
        self.configure_hook(server.url(), good)
        self.write_state({})
        self.run_program("once")
        self.assertEqual(len(self.told()), 1)


# A hook that ignores TERM, and leaves a process behind that left its group
# and ignores TERM too; it notes both pids, then waits.
STUBBORN = """#!/bin/sh
trap '' TERM INT HUP
setsid sh -c 'trap "" TERM INT HUP; sleep 300' </dev/null >/dev/null 2>&1 &
echo "$$ $!" > %(pids)s.tmp && mv %(pids)s.tmp %(pids)s
sleep 300
"""


class Stubborn:
    """A hook that must be ended whole."""

    def stubborn_hook(self, server):
        notes = os.path.join(self.root, "notes")
        os.makedirs(notes)
        os.chmod(notes, 0o777)
        self.pids_file = os.path.join(notes, "pids")
        hook = self.write_script("stubborn.sh", STUBBORN % {"pids": self.pids_file})
        if IS_ROOT:
            os.chown(hook, NOBODY, NOBODY)
        self.write_config(f"url = {server.url()}\ntoken = {TOKEN}\nhook = {hook}\n")

    def hook_pids(self, timeout=30):
        self.assertTrue(self.wait_for(lambda: os.path.exists(self.pids_file), timeout), "the hook did not start")
        with open(self.pids_file, encoding="utf-8") as file:
            return [int(pid) for pid in file.read().split()]

    def assert_all_gone(self, pids, within=2):
        def alive(pid):
            try:
                with open(f"/proc/{pid}/stat", encoding="utf-8") as stat:
                    return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
            except FileNotFoundError:
                return False
        self.assertTrue(self.wait_for(lambda: not any(alive(pid) for pid in pids), within),
                        f"still running: {[pid for pid in pids if alive(pid)]}")
        for pid in pids:  # nothing left to wait for at all
            if alive(pid):
                os.kill(pid, signal.SIGKILL)


class HookEndsWithItsCaller(Stubborn, ProgramTest):
    def test_ctrl_c_on_once_ends_the_hooks_whole_tree(self):
        server = self.server()
        self.stubborn_hook(server)
        once = self.start_program("once")
        pids = self.hook_pids()
        once.send_signal(signal.SIGINT)
        self.finish(once, timeout=10)
        self.assertEqual(once.returncode, -signal.SIGINT)  # ended as Ctrl-C ends a program
        self.assert_all_gone(pids)

    def test_a_command_killed_outright_takes_its_hook_along(self):
        server = self.server()
        self.stubborn_hook(server)
        once = self.start_program("once")
        pids = self.hook_pids()
        once.kill()
        self.finish(once, timeout=10)
        self.assert_all_gone(pids, within=5)


class HookInTheAgent(Stubborn, AgentTest):
    def test_sigterm_on_run_ends_the_hooks_whole_tree(self):
        server = self.server()
        self.stubborn_hook(server)
        self.start_agent()
        pids = self.hook_pids()
        self.assertLess(self.stop_agent(), 2.5)
        self.assert_all_gone(pids)

    def test_a_slow_hook_is_killed_at_10_s_while_the_agent_keeps_beating(self):
        server = self.server()
        notes = os.path.join(self.root, "notes")
        os.makedirs(notes)
        os.chmod(notes, 0o777)  # where the hook, run as the agent's user, notes when it began
        began = os.path.join(notes, "hook-began")
        hook = self.write_script("slow.sh", f"#!/bin/sh\ndate +%s.%N > {began}\necho começou\nsleep 60\n")
        if IS_ROOT:
            os.chown(hook, NOBODY, NOBODY)
        self.write_config(f"url = {server.url()}\ntoken = {TOKEN}\nhook = {hook}\n")
        # The agent's ticks, as its watchdog notifications come.
        watch = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        watch.bind(os.path.join(self.root, "notify"))
        os.chmod(os.path.join(self.root, "notify"), 0o777)
        self.addCleanup(watch.close)
        ticks = []
        watching = threading.Thread(target=lambda: self.collect_ticks(watch, ticks), daemon=True)
        watching.start()
        self.start_agent(env={"NOTIFY_SOCKET": os.path.join(self.root, "notify")})
        ended = 'WARN   hook "liberado": erro (tempo esgotado: morto após 10 s)'
        self.assertTrue(self.wait_for(lambda: ended in self.log(), 60), self.log())
        over = time.time()
        got = self.log()
        self.assertIn('WARN   hook "liberado": saída: começou', got)
        # The hook ran its 10 s, counted from its start, a little before its
        # first line noted the time (later still on a busy machine); a tick
        # came in between, the loop served it.
        with open(began, encoding="utf-8") as file:
            start = float(file.read())
        self.assertGreaterEqual(over - start, 9)
        self.assertTrue(any(start < tick < over for tick in list(ticks)),
                        f"no tick while the hook ran from {start:.1f} to {over:.1f}: {ticks}")
        self.assertLess(self.stop_agent(), 2)

    @staticmethod
    def collect_ticks(watch, ticks):
        while True:
            try:
                if "WATCHDOG=1" in watch.recv(4096).decode().split("\n"):
                    ticks.append(time.time())
            except OSError:
                return


if __name__ == "__main__":
    unittest.main()
