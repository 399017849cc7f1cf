"""How a push reaches the server: every address of its name tried in turn, a
name server that never answers, a host whose network has no IPv6. Each runs
the program in a private mount (and, where needed, network) namespace, with
hosts and resolver files of the test's own: root only."""

import json
import os
import socket
import subprocess
import sys
import time
import unittest

from harness import IS_ROOT, NOBODY, SERVER, TOKEN, ProgramTest, messages

SILENT_DNS = """
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.53", 53))
print("READY", flush=True)
while True:
    s.recvfrom(4096)  # heard, never answered
"""


@unittest.skipUnless(IS_ROOT, "a private mount namespace needs root")
class Reach(ProgramTest):
    def namespace_files(self, hosts, resolver="nameserver 127.0.0.53\noptions timeout:30 attempts:1\n",
                        nsswitch="hosts: files dns\n"):
        folder = os.path.join(self.root, "etc")
        os.makedirs(folder)
        for name, text in (("hosts", hosts), ("resolv.conf", resolver), ("nsswitch.conf", nsswitch)):
            with open(os.path.join(folder, name), "w", encoding="utf-8") as file:
                file.write(text)
        return folder

    def in_namespace(self, args, folder, network=False, before=""):
        """Runs the program (as the tests' user) with folder's files over the
        system's: its status, output, errors and the seconds it took."""
        self.hand_over()
        mounts = " && ".join(f"mount --bind {folder}/{name} /etc/{name}"
                             for name in ("hosts", "resolv.conf", "nsswitch.conf"))
        program = " ".join(self.command(args))
        # What the test started beside it (each noted in $beside) ends with
        # it: a server left in a network namespace no one else uses outlives
        # the test unseen.
        script = (f"beside=; set -e; {before}{mounts}; set +e; {program}; status=$?; "
                  "[ -z \"$beside\" ] || kill $beside 2>/dev/null; exit $status")
        started = time.time()
        done = subprocess.run(["unshare", "--mount", "--propagation", "private"] + (["--net"] if network else []) +
                              ["sh", "-c", script], env=self.environment(), capture_output=True, timeout=120)
        took = time.time() - started
        out, err = done.stdout.decode(), done.stderr.decode()
        self.printed += [out, err]
        return done.returncode, out, err, took

    def test_a_name_whose_first_address_is_dead_gets_through_on_the_next(self):
        server = self.server("--hosts", "127.0.0.3,127.0.0.2", "--drop-syns", "127.0.0.3")
        folder = self.namespace_files("127.0.0.3 allowlist.test\n127.0.0.2 allowlist.test\n",
                                      nsswitch="hosts: files\n")
        self.configure(f"http://allowlist.test:{server.port}/update.php")
        code, out, err, took = self.in_namespace(["once"], folder)
        print(f"\nonce against a name whose first address is dead: {took:.1f} s")
        self.assertEqual((code, err), (0, ""), out)
        # The first address has its 5 s, the second answers within its own
        # limit (on a quiet machine the whole takes about 5.0 s).
        self.assertLess(took, 10)
        got = messages(out)
        self.assertTrue(got[0].startswith("INFO   push v4 OK ip=127.0.0.1 "), got)
        # The name has no IPv6 address here: normal.
        self.assertTrue(got[1].startswith("WARN   push v6 falhou (normal sem IPv6): "), got)
        # Exactly one request reached the server.
        self.assertEqual([(r["method"], r["server"]) for r in server.requests()], [("POST", "127.0.0.2")])
        # check takes the same way.
        code, out, _, _ = self.in_namespace(["check"], folder)
        lines = dict(line.split(": ", 1) for line in out.splitlines() if ": " in line)
        self.assertEqual(lines["IPv4"], "ok (conexão aberta)")
        self.assertEqual(len(server.requests()), 1)

    def test_when_every_address_is_dead_the_failure_says_so(self):
        server = self.server("--hosts", "127.0.0.3,127.0.0.4", "--drop-syns", "127.0.0.3",
                             "--drop-syns", "127.0.0.4")
        folder = self.namespace_files("127.0.0.3 allowlist.test\n127.0.0.4 allowlist.test\n",
                                      nsswitch="hosts: files\n")
        url = f"http://allowlist.test:{server.port}/update.php"
        self.configure(url)
        code, out, err, took = self.in_namespace(["once"], folder)
        self.assertEqual(code, 1, out)
        self.assertLess(took, 15)
        self.assertEqual(messages(out)[0], f'WARN   push v4 falhou: Post "{url}": tempo esgotado: nenhum dos 2 '
                                           "endereços de allowlist.test respondeu em 5 s")

    def test_a_name_server_that_never_answers_is_named_within_the_lookups_limit(self):
        folder = self.namespace_files("127.0.0.1 localhost\n")
        dns = os.path.join(self.root, "dns.py")
        with open(dns, "w", encoding="utf-8") as file:
            file.write(SILENT_DNS)
        url = "http://allowlist.test:8080/update.php"
        self.configure(url)
        # Loopback up, the silent name server on it, then the program.
        before = (f"ip link set lo up; {sys.executable} {dns} </dev/null >{self.root}/dns.out 2>&1 & beside=\"$beside $!\"; "
                  f"for i in $(seq 100); do grep -qs READY {self.root}/dns.out && break; sleep 0.05; done; ")
        cause = "nome do servidor não resolvido em 5 s (o servidor de nomes não respondeu)"
        code, out, err, took = self.in_namespace(["once"], folder, network=True, before=before)
        print(f"\nonce with a silent name server: {took:.1f} s")
        self.assertEqual(code, 1, out)
        self.assertLess(took, 12)
        self.assertEqual(err, f'FAIL: v4=Post "{url}": {cause}; v6=Post "{url}": {cause}\n')
        code, out, err, took = self.in_namespace(["check"], folder, network=True, before=before)
        self.assertEqual(code, 1, out)
        self.assertLess(took, 12)
        lines = dict(line.split(": ", 1) for line in out.splitlines() if ": " in line)
        fix = "(confira o servidor de nomes (/etc/resolv.conf) e a rede)"
        self.assertEqual(lines["IPv4"], f"erro: {cause} {fix}")
        self.assertEqual(lines["IPv6"], f"erro: {cause} {fix}")

    def test_a_host_without_ipv6_is_normal_and_said_so(self):
        """In a network without IPv6 (loopback's turned off), IPv6 is no failure."""
        folder = self.namespace_files("127.0.0.1 localhost\n", nsswitch="hosts: files\n")
        port = 8080  # in a network of the test's own
        self.configure(f"http://localhost:{port}/update.php")
        before = ("ip link set lo up; sysctl -q -w net.ipv6.conf.lo.disable_ipv6=1; "
                  f"{sys.executable} {SERVER} --token {TOKEN} --hosts 127.0.0.1 --port {port} --lifetime 60 "
                  f"</dev/null >{self.root}/inner.out 2>&1 & beside=\"$beside $!\"; "
                  f"for i in $(seq 100); do grep -qs PORT {self.root}/inner.out && break; sleep 0.05; done; ")
        code, out, err, _ = self.in_namespace(["once"], folder, network=True, before=before)
        self.assertEqual((code, err), (0, ""), out)
        got = messages(out)
        self.assertTrue(got[0].startswith("INFO   push v4 OK ip=127.0.0.1"), got)
        self.assertTrue(got[1].startswith("WARN   push v6 falhou (normal sem IPv6): "), got)
        self.assertIn("este host não tem rota IPv6 até o servidor (endereço de origem indisponível)", got[1])
        self.assertEqual(self.state()["v6_end"], "not-applicable")


if __name__ == "__main__":
    unittest.main()
