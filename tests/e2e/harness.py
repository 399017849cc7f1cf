"""Shared pieces of the black-box tests: the built program run in a throw-away
home and data directory, and the stand-in allow-list server on loopback.

As root the program would use /etc/tavrel-wl and /var/lib/tavrel-wl, so the
tests run it as the unprivileged user 65534 unless a test says otherwise.
After every test the token is looked for in everything the program printed
and wrote: it must appear nowhere.
"""

import json
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

PROGRAM = os.environ["TAVREL_WL_BIN"]
RECORDER = os.environ.get("NOTIFICATION_RECORDER", "")
SERVER = os.environ["STANDIN_SERVER"]
TOKEN = "tok-e2e-SECRET-4f1d"
IS_ROOT = os.geteuid() == 0
NOBODY = 65534


class _LoggedServer:
    """A test server started from a script: it prints its port, logs each
    request as a JSON line, and ends when its stdin closes or with the test."""

    def __init__(self, what, script, args):
        self.log = tempfile.NamedTemporaryFile(prefix=f"{what}-", suffix=".log", delete=False).name
        self.process = subprocess.Popen([sys.executable, script, "--log", self.log, "--watch-stdin", *args],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("PORT "):
            raise RuntimeError(f"the {what} stand-in did not start")
        self.port = int(line.split()[1])

    def requests(self):
        with open(self.log, encoding="utf-8") as log:
            return [json.loads(line) for line in log if line.strip()]

    def stop(self):
        self.process.kill()
        self.process.wait()
        self.process.stdin.close()
        self.process.stdout.close()
        os.unlink(self.log)


class Standin(_LoggedServer):
    """The stand-in allow-list server for one test; stops with the test."""

    def __init__(self, *args):
        super().__init__("standin", SERVER, ["--token", TOKEN, "--lifetime", "300", *args])

    def url(self, path="/update.php", scheme="http"):
        return f"{scheme}://localhost:{self.port}{path}"


MONITORS = os.path.join(os.path.dirname(SERVER), "..", "monitors", "server.py")


class MonitorStandin(_LoggedServer):
    """The Healthchecks or Uptime Kuma stand-in for one test; stops with it."""

    def __init__(self, *args):
        super().__init__("monitor", MONITORS, list(args))

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def pings(self):
        return [r for r in self.requests() if "method" in r]


class ProgramTest(unittest.TestCase):
    """A test of the built program with its own home and data directory."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tavrel-e2e-")
        os.chmod(self.root, 0o755)
        self.home = os.path.join(self.root, "home")
        self.data = os.path.join(self.home, ".local", "share", "tavrel-wl")
        self.config_file = os.path.join(self.home, ".config", "tavrel-wl", "config.ini")
        os.makedirs(self.home)
        self.printed = []
        self.servers = []

    def tearDown(self):
        for server in self.servers:
            server.stop()
        written = [self.read(name) for name in ("agent.log", "agent.log.1", "state.json")]
        for text in self.printed + written:
            self.assertNotIn(TOKEN, text)
        shutil.rmtree(self.root, ignore_errors=True)

    def server(self, *args):
        server = Standin(*args)
        self.servers.append(server)
        return server

    def monitor_standin(self, *args):
        monitor = MonitorStandin(*args)
        self.servers.append(monitor)
        return monitor

    def write_config(self, text):
        os.makedirs(os.path.dirname(self.config_file), exist_ok=True)
        with open(self.config_file, "w", encoding="utf-8") as config:
            config.write(text)
        os.chmod(self.config_file, 0o600)  # it holds the token

    def configure(self, url, period=None):
        self.write_config(f"url = {url}\ntoken = {TOKEN}\n" + (f"period_seconds={period}\n" if period else ""))

    def write_state(self, record):
        os.makedirs(self.data, exist_ok=True)
        with open(os.path.join(self.data, "state.json"), "w", encoding="utf-8") as state:
            json.dump(record, state)

    def state(self):
        with open(os.path.join(self.data, "state.json"), encoding="utf-8") as state:
            return json.load(state)

    def read(self, name):
        """A file of the data directory as text; "" when it is missing or no regular file."""
        path = os.path.join(self.data, name)
        if not os.path.isfile(path):
            return ""
        with open(path, encoding="utf-8", errors="replace") as file:
            return file.read()

    def environment(self, tz=None, extra=None):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home, "TZ": tz or "UTC0"}
        env.update(extra or {})
        return env

    def command(self, args):
        if IS_ROOT:
            return ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", PROGRAM, *args]
        return [PROGRAM, *args]

    def hand_over(self):
        """Gives the home to the user the program runs as. A running agent may
        replace files meanwhile: one that is gone by the time it is reached is skipped.
        What is the user's already is left alone: a chown would change its ctime,
        which tells the program that a file changed."""
        if not IS_ROOT:
            return
        for folder, dirs, files in os.walk(self.home):
            for name in [folder] + [os.path.join(folder, entry) for entry in dirs + files]:
                try:
                    info = os.lstat(name)
                    if (info.st_uid, info.st_gid) != (NOBODY, NOBODY):
                        os.chown(name, NOBODY, NOBODY, follow_symlinks=False)
                except FileNotFoundError:
                    pass

    def run_program(self, *args, tz=None, env=None, timeout=120, open_files=None):
        """Runs the program to its end; open_files caps its descriptors."""
        self.hand_over()
        cap = (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, open_files))) if open_files else None
        done = subprocess.run(self.command(args), env=self.environment(tz, env), capture_output=True,
                              timeout=timeout, preexec_fn=cap)
        out, err = done.stdout.decode("utf-8"), done.stderr.decode("utf-8")
        self.printed += [out, err]
        return done.returncode, out, err

    def run_timed(self, *args):
        """Runs the program to its end; its status, output, errors and the seconds it took."""
        started = time.time()
        code, out, err = self.run_program(*args)
        return code, out, err, time.time() - started

    def write_script(self, name, text, mode=0o755):
        """A script of the test's own (a hook, say) beside the home; its path."""
        path = os.path.join(self.root, name)
        with open(path, "w", encoding="utf-8") as file:
            file.write(text)
        os.chmod(path, mode)
        return path

    def start_program(self, *args, env=None):
        self.hand_over()
        return subprocess.Popen(self.command(args), env=self.environment(None, env),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def wait_for(self, condition, timeout):
        """Whether condition came true within timeout seconds."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            if condition():
                return True
            time.sleep(0.05)
        return False

    def tick_watch(self):
        """A notification socket for the agent: its NOTIFY_SOCKET environment,
        and a function that waits for its next n ticks (the watchdog's
        WATCHDOG=1 comes at every tick, whatever the state file allows)."""
        path = os.path.join(tempfile.mkdtemp(prefix="notify-", dir=self.root), "socket")
        os.chmod(os.path.dirname(path), 0o755)
        watch = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        watch.bind(path)
        os.chmod(path, 0o777)
        self.addCleanup(watch.close)

        def wait_for_ticks(count, timeout):
            deadline = time.time() + timeout
            while count > 0:
                watch.settimeout(max(deadline - time.time(), 0.01))
                try:
                    if "WATCHDOG=1" in watch.recv(4096).decode().split("\n"):
                        count -= 1
                except socket.timeout:
                    self.fail(f"the agent's ticks did not come within {timeout} s")
        return {"NOTIFY_SOCKET": path}, wait_for_ticks

    def heartbeat(self):
        """The agent's last heartbeat in the state file; 0 without one."""
        try:
            return json.loads(self.read("state.json") or "{}").get("agent_alive_at", 0)
        except ValueError:
            return 0

    def finish(self, process, timeout=60):
        out, err = process.communicate(timeout=timeout)
        self.printed += [out.decode(), err.decode()]
        return process.returncode, out.decode(), err.decode()


class AgentTest(ProgramTest):
    """A test of the running agent, stopped with the test."""

    def setUp(self):
        super().setUp()
        self.agent = None

    def tearDown(self):
        if self.agent is not None and self.agent.poll() is None:
            self.agent.send_signal(signal.SIGTERM)
            self.finish(self.agent)
        super().tearDown()

    def start_agent(self, env=None):
        self.write_state({"enabled": True})
        self.agent = self.start_program("run", env=env)

    def stop_agent(self):
        started = time.time()
        self.agent.send_signal(signal.SIGTERM)
        self.assertEqual(self.finish(self.agent), (0, "", ""))
        return time.time() - started

    def pushes(self, server):
        """The times of the IPv4 requests, one per push."""
        return [request["time"] for request in server.requests() if request["peer"] == "127.0.0.1"]

    def wait_for_pushes(self, server, count, timeout):
        deadline = time.time() + timeout
        while time.time() < deadline:
            pushes = self.pushes(server)
            if len(pushes) >= count:
                return pushes
            time.sleep(0.1)
        # The log's end says why, where there is one.
        self.fail(f"{count} pushes expected within {timeout} s, got {len(self.pushes(server))}; log:\n" +
                  "\n".join(self.read("agent.log").splitlines()[-15:]))

    def log(self):
        return messages(self.read("agent.log"))


class DesktopBus:
    """A session bus of the user the program runs as, with the stand-in
    notification server on it, for a ProgramTest."""

    def as_user(self, args):
        if IS_ROOT:
            return ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", *args]
        return args

    def session_bus(self):
        """Starts the bus and the recorder; the bus's address."""
        if not os.path.exists("/usr/bin/dbus-daemon"):
            self.skipTest("needs dbus-daemon")
        runtime = os.path.join(self.root, "run")
        os.makedirs(runtime)
        if IS_ROOT:
            os.chown(runtime, NOBODY, NOBODY)
        address = f"unix:path={runtime}/bus"
        daemon = subprocess.Popen(self.as_user(["dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf",
                                                "--nofork", f"--address={address}", "--print-address=1"]),
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (daemon.kill(), daemon.wait(), daemon.stdout.close()))
        daemon.stdout.readline()
        self.received = os.path.join(runtime, "received")
        recorder = subprocess.Popen(self.as_user([RECORDER, self.received, "--lifetime", "300"]),
                                    env={"DBUS_SESSION_BUS_ADDRESS": address}, stdout=subprocess.PIPE)
        self.addCleanup(lambda: (recorder.kill(), recorder.wait(), recorder.stdout.close()))
        self.assertEqual(recorder.stdout.readline(), b"READY\n")
        return address

    def notifications(self):
        if not os.path.exists(self.received):
            return []
        with open(self.received, encoding="utf-8") as received:
            return [json.loads(line) for line in received]

    def wait_for_notifications(self, count, timeout):
        deadline = time.time() + timeout
        while time.time() < deadline and len(self.notifications()) < count:
            time.sleep(0.05)
        return self.notifications()


class NotifyRecorder:
    """systemd's notification socket for an agent: every datagram it sends,
    in order, with the time it came."""

    def __init__(self, test):
        folder = tempfile.mkdtemp(prefix="notify-", dir=test.root)
        os.chmod(folder, 0o755)
        self.path = os.path.join(folder, "socket")
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.socket.bind(self.path)
        os.chmod(self.path, 0o777)
        self.socket.settimeout(0.1)
        self.received = []  # (time, message)
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self.listen, daemon=True)
        self.thread.start()
        test.addCleanup(self.close)

    def environment(self):
        return {"NOTIFY_SOCKET": self.path}

    def listen(self):
        while self.running:
            try:
                message = self.socket.recv(4096).decode()
            except (socket.timeout, OSError):
                continue
            with self.lock:
                self.received.append((time.time(), message))

    def messages(self):
        with self.lock:
            return list(self.received)

    def statuses(self):
        return [(at, text[len("STATUS="):]) for at, text in self.messages() if text.startswith("STATUS=")]

    def wait_for(self, condition, timeout):
        """The first message at which condition(messages so far) holds, waiting for it."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            if condition(self.messages()):
                return True
            time.sleep(0.02)
        return False

    def close(self):
        self.running = False
        self.thread.join()
        self.socket.close()


def whole_second_ahead(margin=0.3):
    """Waits until the current second has at least margin seconds left, and returns it."""
    now = time.time()
    if now % 1 > 1 - margin:
        time.sleep(1 - now % 1 + 0.01)
    return int(time.time())


def no_agent_warning(expires_at):
    """What connect and once print, as the ordinary user the tests run the
    program as, when no agent will renew: until when (UTC), and what to run."""
    until = time.strftime("; ele expira às %H:%M", time.gmtime(expires_at)) if expires_at else ""
    return (f"aviso: nenhum agente está rodando para renovar este acesso{until} "
            "(rode: tavrel-wl install --user, ou use sudo com o serviço do sistema)\n")


def messages(log_text):
    """The log lines without their timestamps."""
    return [line.split("  ", 1)[1] for line in log_text.splitlines() if "  " in line]
