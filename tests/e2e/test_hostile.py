"""Hostile files, consoles and answers: what another local user may plant in
the data directory, a careless user's console, and a server's text.

Most cases run the program as the unprivileged user 65534 in its own files;
the cases for root run the program as root with its data directory in a place
that user controls."""

import ctypes
import fcntl
import os
import resource
import shutil
import signal
import subprocess
import time
import unittest

from harness import IS_ROOT, NOBODY, PROGRAM, TOKEN, AgentTest, messages

CLONE_NEWNS = 0x00020000


class HostileFiles(AgentTest):
    def plant(self, name, kind, target=None):
        """name in a fresh data directory: a FIFO, or a symbolic link to target."""
        shutil.rmtree(self.data, ignore_errors=True)
        path = os.path.join(self.data, name)
        os.makedirs(self.data)
        if kind == "fifo":
            os.mkfifo(path, 0o666)
        else:
            os.symlink(target, path)
        return path

    def victim(self):
        path = os.path.join(self.root, "victim")
        with open(path, "w", encoding="utf-8") as victim:
            victim.write("precious\n")
        return path

    def test_symbolic_links_in_the_data_directory_are_not_followed(self):
        for name in ("state.json.tmp", "state.json", "agent.log"):
            with self.subTest(name=name):
                victim = self.victim()
                self.plant(name, "link", victim)
                code, out, err = self.run_program("disconnect", timeout=20)
                with open(victim, encoding="utf-8") as file:
                    self.assertEqual(file.read(), "precious\n")
                self.assertFalse(os.path.islink(os.path.join(self.data, "state.json")))
                self.assertEqual((code, err), (0, ""))
                self.assertFalse(self.state()["enabled"])

    def test_fifos_hang_no_command_and_no_agent(self):
        for name in ("state.json", "state.json.tmp", "agent.log"):
            with self.subTest(name=name):
                self.plant(name, "fifo")
                for command in (["disconnect"], ["status"], ["status", "--json"]):
                    code, _, _ = self.run_program(*command, timeout=20)
                    self.assertEqual(code, 0, command)
                environment, wait_for_ticks = self.tick_watch()
                self.agent = self.start_program("run", env=environment)
                wait_for_ticks(1, 30)
                self.assertLess(self.stop_agent(), 2)

    def hold_lock(self, path):
        descriptor = os.open(path, os.O_RDONLY)
        fcntl.flock(descriptor, fcntl.LOCK_EX)
        self.addCleanup(os.close, descriptor)

    def test_a_lock_held_by_another_process_is_waited_for_a_while_only(self):
        os.makedirs(self.data)
        self.hold_lock(self.data)
        started = time.time()
        code, out, err = self.run_program("disconnect", timeout=30)
        self.assertLess(time.time() - started, 10)
        self.assertEqual(code, 1)
        self.assertEqual(err, f"não foi possível gravar o estado: o diretório de dados {self.data} "
                              "está travado por outro processo\n")

        environment, wait_for_ticks = self.tick_watch()
        self.agent = self.start_program("run", env=environment)
        wait_for_ticks(1, 30)
        self.assertLess(self.stop_agent(), 2)
        self.assertIn(f"ERROR  estado: o diretório de dados {self.data} está travado por outro processo", self.log())

    def test_a_push_that_could_not_be_recorded_is_no_success(self):
        server = self.server()
        marker = os.path.join(self.root, "hook-ran")
        hook = self.write_script("hook.sh", f"#!/bin/sh\ntouch {marker}\n")
        self.write_config(f"url = {server.url()}\ntoken = {TOKEN}\nhook = {hook}\n")
        self.write_state({"enabled": True})
        self.hand_over()
        before = self.read("state.json")
        self.hold_lock(self.data)
        code, out, err = self.run_program("once", timeout=30)
        self.assertEqual(code, 1)
        self.assertIn("INFO   push v4 OK ip=127.0.0.1", out)
        self.assertEqual(err, "push feito, mas não foi possível gravar o estado: o diretório de dados "
                              f"{self.data} está travado por outro processo\n")
        self.assertEqual(self.read("state.json"), before)
        self.assertFalse(os.path.exists(marker), "the hook was told of a push nobody recorded")

    def test_a_held_log_lock_loses_no_line(self):
        server = self.server()
        self.configure(server.url())
        os.makedirs(self.data)
        log = os.path.join(self.data, "agent.log")
        open(log, "w", encoding="utf-8").close()
        self.hand_over()
        self.hold_lock(log)
        code, out, _ = self.run_program("once", timeout=30)
        self.assertEqual(code, 0)
        self.assertEqual(len(messages(self.read("agent.log"))), 2)

    def test_oversized_and_endless_files_are_not_read_whole(self):
        os.makedirs(self.data)
        with open(os.path.join(self.data, "state.json"), "w", encoding="utf-8") as state:
            state.write('{"enabled": true,' + " " * (2 << 20) + '"changed_at": 1}')
        code, out, _ = self.run_program("status", "--json", timeout=20)
        self.assertEqual(code, 0)
        self.assertIn('"enabled":false', out)

        os.makedirs(os.path.dirname(self.config_file))
        for target in ("/dev/zero", "fifo"):
            if os.path.lexists(self.config_file):
                os.unlink(self.config_file)
            if target == "fifo":
                os.mkfifo(self.config_file, 0o666)
            else:
                os.symlink(target, self.config_file)
            code, _, err = self.run_program("once", timeout=20)
            self.assertEqual((code, err), (1, f"abrindo {self.config_file}: open {self.config_file}: "
                                              "não é um arquivo comum\n"))

    def test_a_configuration_too_large_to_be_one_is_refused_unread(self):
        server = self.server()
        # Within a small address space; AddressSanitizer reserves more than that for itself.
        sanitized = os.environ.get("TAVREL_WL_SANITIZED") == "1"
        limit = None if sanitized else lambda: resource.setrlimit(resource.RLIMIT_AS, (128 << 20, 128 << 20))
        for size, taken in ((1 << 20, True), ((1 << 20) + 1, False), (2 << 20, False), (1 << 30, False)):
            with self.subTest(size=size):
                last = f"url = {server.url()}\ntoken = {TOKEN}\n"
                if size > 2 << 20:
                    self.write_config("")
                    with open(self.config_file, "r+b") as config:
                        config.truncate(size)
                else:
                    comments, rest = divmod(size - len(last.encode()), 100)
                    self.write_config(("#" * (rest - 1) + "\n" if rest else "") + ("#" * 99 + "\n") * comments + last)
                self.hand_over()
                done = subprocess.run(self.command(["once"]), env=self.environment(), capture_output=True,
                                      timeout=30, preexec_fn=limit)
                err = done.stderr.decode()
                self.printed.append(err)
                if taken:
                    self.assertEqual(done.returncode, 0, err)
                else:
                    self.assertEqual((done.returncode, err), (1, f"config.ini grande demais: {size} bytes\n"))


@unittest.skipUnless(IS_ROOT, "the data directory of root")
class HostileNeighbours(AgentTest):
    PEEK = """
import ctypes, os, sys
pid = int(sys.argv[1])
try:
    with open(f"/proc/{pid}/mem", "rb") as memory:
        print("mem read")
except OSError as failure:
    print("mem refused", failure.errno)
libc = ctypes.CDLL(None, use_errno=True)
PTRACE_ATTACH, PTRACE_DETACH = 16, 17
if libc.ptrace(PTRACE_ATTACH, pid, None, None) == 0:
    libc.ptrace(PTRACE_DETACH, pid, None, None)
    print("attached")
else:
    print("attach refused", ctypes.get_errno())
"""

    def test_a_process_of_the_agents_own_user_cannot_read_its_memory(self):
        """The agent holds the token; a hook runs as the same user."""
        self.configure(self.server().url())
        environment, wait_for_ticks = self.tick_watch()
        self.start_agent(env=environment)
        wait_for_ticks(1, 30)
        peek = [os.environ.get("PYTHON3", "/usr/bin/python3"), "-c", self.PEEK, str(self.agent.pid)]
        if IS_ROOT:
            peek = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", *peek]
        done = subprocess.run(peek, capture_output=True, text=True, timeout=30)
        self.assertEqual(done.stdout.split("\n")[0], "mem refused 13", done.stdout + done.stderr)
        self.assertEqual(done.stdout.split("\n")[1], "attach refused 1", done.stdout)


class RootRefusesOthersDirectories(AgentTest):
    def run_as_root(self, *args, timeout=20):
        done = subprocess.run([PROGRAM, *args], env=self.environment(extra={"TAVREL_WL_DIR": self.data}),
                              capture_output=True, timeout=timeout)
        self.printed += [done.stdout.decode(), done.stderr.decode()]
        return done.returncode, done.stdout.decode(), done.stderr.decode()

    def test_a_data_directory_another_user_owns_or_can_change_is_refused(self):
        victim = os.path.join(self.root, "victim")
        with open(victim, "w", encoding="utf-8") as file:
            file.write("precious\n")
        elsewhere = os.path.join(self.root, "elsewhere")
        os.makedirs(elsewhere)
        cases = {
            "owned by the other user": lambda: os.chown(self.data, NOBODY, NOBODY),
            "writable by others": lambda: os.chmod(self.data, 0o777),
            "below a directory of the other user": lambda: os.chown(os.path.dirname(self.data), NOBODY, NOBODY),
        }
        for name, make_unsafe in cases.items():
            with self.subTest(name):
                os.makedirs(self.data, exist_ok=True)
                os.chmod(self.data, 0o700)
                for directory in (self.data, os.path.dirname(self.data)):
                    os.chown(directory, 0, 0)
                make_unsafe()
                tmp = os.path.join(self.data, "state.json.tmp")
                if os.path.lexists(tmp):
                    os.unlink(tmp)
                os.symlink(victim, tmp)
                code, out, err = self.run_as_root("disconnect")
                self.assertEqual(code, 1)
                self.assertTrue(err.startswith("não foi possível gravar o estado: diretório de dados inseguro: "), err)
                self.assertIn("TAVREL_WL_DIR", err)
                with open(victim, encoding="utf-8") as file:
                    self.assertEqual(file.read(), "precious\n")
                self.assertFalse(os.path.exists(os.path.join(self.data, "state.json")))

        # A data directory whose path leads through a link into the other user's directory.
        os.chown(os.path.dirname(self.data), 0, 0)
        other = os.path.join(self.root, "others")
        os.makedirs(other)
        os.chown(other, NOBODY, NOBODY)
        link = os.path.join(self.root, "link")
        os.symlink(other, link)
        done = subprocess.run([PROGRAM, "disconnect"], env=self.environment(extra={"TAVREL_WL_DIR": link + "/wl"}),
                              capture_output=True, timeout=20)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(os.listdir(other), [])

    def test_another_users_link_on_the_way_is_refused(self):
        # Only root may change this directory; the other user points a link of theirs at it.
        guarded = os.path.join(self.root, "guarded")
        os.makedirs(guarded, mode=0o700)
        links = os.path.join(self.root, "links")
        os.makedirs(links)
        os.chmod(links, 0o1777)
        link = os.path.join(links, "p")
        subprocess.run(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "ln", "-s", guarded,
                        link], check=True)
        done = subprocess.run([PROGRAM, "disconnect"], env=self.environment(extra={"TAVREL_WL_DIR": link + "/wl"}),
                              capture_output=True, timeout=20)
        err = done.stderr.decode()
        self.printed.append(err)
        self.assertEqual(done.returncode, 1)
        self.assertTrue(err.startswith(f"não foi possível gravar o estado: diretório de dados inseguro: {link} "
                                       f"pertence ao usuário nobody; "), err)
        self.assertEqual(os.listdir(guarded), [])
        # Root's own link to the same place is followed.
        os.unlink(link)
        os.symlink(guarded, link)
        done = subprocess.run([PROGRAM, "disconnect"], env=self.environment(extra={"TAVREL_WL_DIR": link + "/wl"}),
                              capture_output=True, timeout=20)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(os.listdir(guarded), ["wl"])

    def test_the_agent_logs_once_and_leaves_such_a_directory_alone(self):
        os.makedirs(self.data)
        os.chown(self.data, NOBODY, NOBODY)
        environment, wait_for_ticks = self.tick_watch()
        environment["TAVREL_WL_DIR"] = self.data
        agent = subprocess.Popen([PROGRAM, "run"], env=self.environment(extra=environment),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        wait_for_ticks(2, 40)
        started = time.time()
        agent.send_signal(signal.SIGTERM)
        out, err = agent.communicate(timeout=10)
        self.assertLess(time.time() - started, 2)
        self.assertEqual(agent.returncode, 0)
        self.assertEqual(os.listdir(self.data), [])


class HostileConsoles(AgentTest):
    def test_a_closed_pipe_on_standard_output_kills_no_command(self):
        """Nothing ends a command before it has done its work; whose output
        nobody got, it fails, and says so."""
        server = self.server()
        self.configure(server.url())
        self.hand_over()
        for command in (["version"], ["status"], ["disconnect"], ["connect"], ["once"]):
            reader, writer = os.pipe()
            os.close(reader)
            done = subprocess.run(self.command(command), env=self.environment(), stdout=writer,
                                  stderr=subprocess.PIPE, timeout=60)
            os.close(writer)
            self.assertEqual((done.returncode, done.stderr.decode().splitlines()[-1]),
                             (1, "falha ao escrever a saída: broken pipe"), command)
        # connect and once made their pushes and recorded them.
        self.assertEqual(len(self.pushes(server)), 2)
        self.assertTrue(self.state()["enabled"])
        self.assertTrue(self.state()["v4"]["ok"])

    def test_output_that_cannot_be_written_fails_the_command(self):
        self.configure(self.server().url())
        self.hand_over()
        for command in (["status", "--json"], ["check", "--json"], ["version"], ["help"], ["status"]):
            with open("/dev/full", "w") as full:
                done = subprocess.run(self.command(command), env=self.environment(), stdout=full,
                                      stderr=subprocess.PIPE, timeout=60)
            self.assertEqual((done.returncode, done.stderr.decode()), (1, "falha ao escrever a saída: disco cheio\n"),
                             command)

    def test_closed_standard_streams_do_not_become_the_log(self):
        server = self.server()
        self.configure(server.url())
        self.hand_over()
        close = lambda: (os.close(1), os.close(2))
        done = subprocess.run(self.command(["once"]), env=self.environment(), stdin=subprocess.DEVNULL,
                              timeout=60, preexec_fn=close)
        self.assertEqual(done.returncode, 0)
        got = messages(self.read("agent.log"))
        self.assertEqual(len(got), 2, got)

    def test_a_full_disk_fails_the_disconnect(self):
        if not IS_ROOT:
            self.skipTest("a private tmpfs needs root")
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.unshare(CLONE_NEWNS) != 0:
            self.skipTest("no private mount namespace")
        subprocess.run(["mount", "--make-rprivate", "/"], check=True)
        self.write_state({"enabled": True})
        self.hand_over()
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size=8k,mode=0700,uid={NOBODY}", "tmpfs", self.data], check=True)
        self.addCleanup(subprocess.run, ["umount", self.data])
        with open(os.path.join(self.data, "state.json"), "w", encoding="utf-8") as state:
            state.write('{"enabled": true}')
        with open(os.path.join(self.data, "filler"), "wb") as filler:
            try:
                filler.write(b"x" * 65536)
            except OSError:
                pass
        code, out, err = self.run_program("disconnect")
        self.assertEqual(code, 1)
        self.assertTrue(err.startswith("não foi possível gravar o estado: "), err)
        self.assertIn("no space left on device", err)
        self.assertNotIn("desconectado", out)
        self.assertTrue(self.state()["enabled"])

    def test_a_data_directory_that_cannot_take_the_state_fails_the_switch(self):
        os.makedirs(os.path.join(self.data, "state.json"))  # a directory in the file's place
        code, out, err = self.run_program("disconnect")
        self.assertEqual(code, 1)
        self.assertTrue(err.startswith("não foi possível gravar o estado: rename "), err)


class HostileAnswers(AgentTest):
    def test_server_text_is_escaped_on_the_console_in_the_log_and_in_status(self):
        forged = "\n2026-01-01T00:00:00Z  INFO   push v4 OK ip=6.6.6.6\x1b[2J"
        server = self.server()
        from urllib.parse import quote
        self.configure(server.url("/update.php?status=500&body=" + quote("erro" + forged)))
        code, out, err = self.run_program("once")
        self.assertEqual(code, 1)
        log = self.read("agent.log")
        for text in (out, err, log):
            self.assertNotIn("\x1b", text)
            self.assertNotIn("\n2026-01-01T00:00:00Z", text)
        self.assertIn("HTTP 500: erro\\x0a2026-01-01T00:00:00Z  INFO   push v4 OK ip=6.6.6.6\\x1b[2J", log)
        self.assertEqual(len(log.splitlines()), 2)
        code, status, _ = self.run_program("status")
        self.assertIn("IPv4:    falhou: HTTP 500: erro\\x0a2026", status)
        self.assertNotIn("\x1b", status)
        # The state file keeps the bytes as they came.
        self.assertIn("\x1b", self.state()["v4"]["error"])

    def test_c1_controls_and_bytes_that_are_no_utf8_are_escaped_too(self):
        server = self.server()
        # CSI as the code point U+009B, and as the raw byte 0x9B.
        self.configure(server.url("/update.php?status=500&body=a%C2%9B2Jb%9B31mc"))
        code, out, err = self.run_program("once")
        self.assertEqual(code, 1)
        # The answer comes from the push's own confined process in the
        # program's JSON, where a byte that is no UTF-8 is U+FFFD, as in the
        # state file; the C1 control is escaped wherever it is shown.
        shown = "HTTP 500: a\\xc2\\x9b2Jb\ufffd31mc"
        status = self.run_program("status")[1]
        with open(os.path.join(self.data, "agent.log"), "rb") as log:
            raw_log = log.read()
        for text in (out.encode(), err.encode(), raw_log, status.encode()):
            self.assertNotIn(b"\xc2\x9b", text)
            self.assertNotIn(b"\x9b", text)
        self.assertIn(shown, out)
        self.assertIn(shown, err)
        self.assertIn(shown.encode(), raw_log)
        self.assertIn(shown, status)
        with open(os.path.join(self.data, "state.json"), "rb") as state:
            self.assertIn("a\u009b2Jb\ufffd31mc".encode(), state.read())


if __name__ == "__main__":
    unittest.main()
