"""The process that speaks to the server, read as it runs: the stand-in server
looks up the process at the other end of each request (--peer-process) and
logs its user, groups, capabilities and open descriptors. Root's commands run
inside a private mount namespace whose /etc is an overlay, so that the real
system is never touched."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import IS_ROOT, NOBODY, PROGRAM, TOKEN, AgentTest, Standin

NSS_MODULE = os.environ.get("NSS_TEST_MODULE", "")
REFUSE_LANDLOCK = os.environ.get("REFUSE_LANDLOCK", "")
NO_CAPABILITY = "0000000000000000"


def talking(server):
    """What each request's process was, as the stand-in read it."""
    return [request["process"] for request in server.requests() if request.get("process")]


@unittest.skipUnless(IS_ROOT, "needs root: root's commands, and another process's /proc")
class RootsCommands(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tavrel-conf-")
        os.chmod(self.root, 0o755)
        self.server = Standin("--peer-process")
        self.addCleanup(self.server.stop)

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def in_namespace(self, script):
        """Runs the shell script as root where /etc is a throw-away overlay; $P is the program.
        Its output, and its status."""
        prologue = [
            f"mkdir -p {self.root}/etc-upper {self.root}/etc-work",
            f"mount -t overlay overlay -o lowerdir=/etc,upperdir={self.root}/etc-upper,workdir={self.root}/etc-work"
            " /etc || exit 97",
            # Where root's agent beats (/run/tavrel-wl).
            "mount -t tmpfs tmpfs /run || exit 97",
        ]
        done = subprocess.run(["/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/bash", "-c",
                               "\n".join(prologue + [script])],
                              env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "P": PROGRAM, "HOME": "/root",
                                   "TAVREL_WL_DIR": os.path.join(self.root, "data")},
                              capture_output=True, text=True, timeout=120)
        self.assertNotEqual(done.returncode, 97, done.stderr)
        return done

    def configure(self, url):
        return ("install -d -m 0755 /etc/tavrel-wl && "
                f"printf 'url = {url}\\ntoken = {TOKEN}\\n' >/etc/tavrel-wl/config.ini && "
                "chmod 600 /etc/tavrel-wl/config.ini")

    def test_roots_once_talks_from_a_child_that_gave_root_up(self):
        # No service user on this system yet (a build from source, before install).
        done = self.in_namespace(self.configure(self.server.url()) + ' && ! getent passwd tavrel-wl && "$P" once')
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        processes = talking(self.server)
        self.assertEqual(len(processes), 2)
        for process in processes:
            self.assertNotIn("0", process["Uid"])
            self.assertNotIn("0", process["Gid"])
            self.assertEqual(process["Groups"], [])
            for capabilities in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"):
                self.assertEqual(process[capabilities], [NO_CAPABILITY], capabilities)
            self.assertEqual((process["NoNewPrivs"], process["Seccomp"]), (["1"], ["2"]))

    def test_roots_check_says_who_its_probe_ran_as_layer_by_layer(self):
        done = self.in_namespace(self.configure(self.server.url()) + ' && "$P" check')
        lines = [line for line in done.stdout.splitlines() if line.startswith("isolamento")]
        self.assertEqual(lines[0], f"isolamento (identidade): ok (nobody (uid {NOBODY}), sem capacidades nem grupos)")
        self.assertRegex(lines[1], r"^isolamento \(Landlock\): ok \(ABI \d+\)$")
        self.assertEqual(lines[2:], ["isolamento (seccomp): ok (filtro de chamadas em vigor)",
                                     "isolamento (descritores): ok (só o canal do resultado)"])

    @unittest.skipUnless(NSS_MODULE, "needs the test's resolver module")
    def test_a_resolver_module_where_the_dynamic_linker_looks_is_loaded(self):
        # A site's own module, in a directory of its own that ld.so.conf.d
        # lists, as /usr/local/lib is listed.
        lib = os.path.join(self.root, "site-lib")
        os.makedirs(lib)
        shutil.copy(NSS_MODULE, lib)
        os.chmod(os.path.join(lib, os.path.basename(NSS_MODULE)), 0o644)
        home = os.path.join(self.root, "home")
        config = os.path.join(home, ".config", "tavrel-wl")
        os.makedirs(config)
        with open(os.path.join(config, "config.ini"), "w", encoding="utf-8") as file:
            file.write(f"url = http://nss-tavrel.test:{self.server.port}/update.php\ntoken = {TOKEN}\n")
        for folder, _, files in os.walk(home):
            for name in [folder] + [os.path.join(folder, entry) for entry in files]:
                os.chown(name, NOBODY, NOBODY)
        os.chmod(os.path.join(config, "config.ini"), 0o600)
        done = self.in_namespace(
            f"echo {lib} >/etc/ld.so.conf.d/zz-tavrel-test.conf && ldconfig && "
            "printf 'hosts: files tavreltest\\n' >/etc/nsswitch.conf && "
            f"HOME={home} TAVREL_WL_DIR= setpriv --reuid={NOBODY} --regid={NOBODY} --clear-groups \"$P\" once")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(sorted(request["peer"] for request in self.server.requests()), ["127.0.0.1", "::1"])


@unittest.skipUnless(IS_ROOT, "needs root to read another user's /proc")
class Descriptors(AgentTest):
    def assert_inherits_nothing(self, process):
        fds = process["fds"]
        self.assertTrue(fds["1"].startswith("pipe:"), fds)  # its result goes back there
        for fd, target in fds.items():
            self.assertFalse(target.startswith(self.root), (fd, target))
            for kind in ("timerfd", "signalfd", "inotify"):
                self.assertNotIn(kind, target, fd)

    def test_the_child_holds_nothing_its_caller_had_open(self):
        server = self.server("--peer-process")
        self.configure(server.url(), period=30)
        # once holds the log open while its child pushes.
        self.assertEqual(self.run_program("once")[0], 0)
        for process in talking(server):
            self.assert_inherits_nothing(process)
        # The agent also holds its timer, its watches and its sockets.
        self.start_agent()
        deadline = time.time() + 60
        while time.time() < deadline and len(talking(server)) < 3:
            time.sleep(0.1)
        processes = talking(server)
        self.assertGreaterEqual(len(processes), 3)
        for process in processes[2:]:
            self.assert_inherits_nothing(process)


@unittest.skipUnless(REFUSE_LANDLOCK, "needs the helper that refuses Landlock")
class AMissingLayer(AgentTest):
    """The agent and check under a filter that refuses Landlock, as a
    service's SystemCallFilter= without its calls does: the missing layer is
    told by its real cause, as a warning, once."""

    def command(self, args):
        return [REFUSE_LANDLOCK, *super().command(args)] if IS_ROOT else [REFUSE_LANDLOCK, PROGRAM, *args]

    def test_is_told_by_its_cause_once_and_by_check(self):
        server = self.server()
        self.configure(server.url(), period=30)
        self.start_agent()
        self.wait_for_pushes(server, 1, 30)
        self.assertTrue(self.wait_for(lambda: "push_isolation" in self.read("state.json"), 10))
        cause = "recusado pelo filtro de chamadas do serviço (SystemCallFilter=)"
        self.assertEqual([line for line in self.log() if "isolamento" in line],
                         [f"WARN   isolamento do push incompleto: Landlock: {cause}"])
        out = self.run_program("check")[1]
        self.assertIn(f"\nisolamento (Landlock): aviso: {cause}\n", out)
        self.assertIn(f"\nisolamento do agente: aviso: no último push faltou Landlock ({cause})\n", out)


if __name__ == "__main__":
    unittest.main()
