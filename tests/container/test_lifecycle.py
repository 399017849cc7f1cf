"""The service's whole life under a real systemd: the built package installed
in a booted guest, with the stand-in server running there over HTTPS with a
test CA that the guest trusts."""

import glob
import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from guest import SHARE_IN_GUEST, GuestTest

BUILD_DIR = os.environ.get("TAVREL_WL_BUILD_DIR", "")
STANDIN = os.environ.get("STANDIN_SERVER", "")
MAKE_CERTS = os.environ.get("MAKE_CERTS", "")
TOKEN = "tok-guest-SECRET-77c1"
# The token of the encrypted credential: the stand-in knows it only by its hash,
# so that no file in the guest holds it in the clear.
CREDENTIAL_TOKEN = "tok-guest-CREDENTIAL-5e0a"
PORT = 8443
PERIOD = 30
DROP_IN = "/etc/systemd/system/tavrel-wl.service.d/10-hardening.conf"
# A network card with a default route, as a host has one (the guest's own
# network has none): an agent that starts pushes at once only where a request
# can leave the host. Made again at every boot.
NETWORK_UNIT = """[Unit]
Description=a default route for the tests
DefaultDependencies=no
Before=network-online.target
[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/bin/sh -c 'ip link add wan0 type veth peer name wan1 && ip link set wan1 up && ip link set wan0 up && \\
  ip addr add 192.0.2.10/24 dev wan0 && ip route add default via 192.0.2.1'
[Install]
WantedBy=multi-user.target
"""
# The server a host reaches is up before the host boots: the agent starts only
# once the stand-in answers, or its first push after a boot would meet a
# closed port and wait for its retry.
STANDIN_UNIT = f"""[Unit]
Description=stand-in allow-list server for the tests
Before=tavrel-wl.service
[Service]
ExecStart=/usr/bin/python3 {SHARE_IN_GUEST}/server.py --port {PORT} --token {TOKEN} --lifetime 3600 \\
  --token-sha256 {hashlib.sha256(CREDENTIAL_TOKEN.encode()).hexdigest()} \\
  --tls-cert {SHARE_IN_GUEST}/certs/server.pem --tls-key {SHARE_IN_GUEST}/certs/server.key \\
  --log {SHARE_IN_GUEST}/requests.log --peer-process
ExecStartPost=/usr/bin/python3 -c "import socket, time; \\
  any(socket.socket().connect_ex(('127.0.0.1', {PORT})) == 0 or time.sleep(0.1) for _ in range(600))"
[Install]
WantedBy=multi-user.target
"""

# What the README shows a hook to reach something privileged with.
PRIVILEGED_UNIT = """[Service]
Type=oneshot
ExecStart=/bin/sh -c 'id -un > /root/privileged-ran'
"""
POLKIT_RULE = """polkit.addRule(function(action, subject) {
    if (action.id == "org.freedesktop.systemd1.manage-units" &&
        action.lookup("unit") == "firewall-reload.service" &&
        action.lookup("verb") == "start" && subject.user == "tavrel-wl") {
        return polkit.Result.YES;
    }
});
"""
PATH_UNIT = """[Path]
PathChanged=/var/lib/tavrel-wl/evento
"""
PATH_SERVICE = """[Service]
Type=oneshot
ExecStart=/bin/sh -c 'cat /var/lib/tavrel-wl/evento > /root/path-ran'
"""


# The state as an hour's stop leaves it: every time on record an hour older,
# the entries' expiries with them, so that they lapsed long ago.
AGE_STATE = ("python3 -c 'import json; p = \"/var/lib/tavrel-wl/state.json\"; s = json.load(open(p)); "
             "[s.update({k: v - 3600}) for k, v in list(s.items()) if isinstance(v, int) and k.endswith((\"_at\", \"_date\"))]; "
             "[s[f].update(expires_at=s[f][\"expires_at\"] - 3600) for f in (\"v4\", \"v6\") "
             "if s.get(f, {}).get(\"expires_at\")]; json.dump(s, open(p, \"w\"))'")


def build_package(into):
    """The Debian package of the build tree, made with CPack; its path."""
    work = tempfile.mkdtemp(prefix="tavrel-deb-")
    try:
        subprocess.run(["cpack", "-G", "DEB", "-B", work, "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake")],
                       check=True, capture_output=True)
        [deb] = glob.glob(os.path.join(work, "*.deb"))
        return shutil.copy(deb, os.path.join(into, "tavrel-wl.deb"))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def prepare_guest(guest):
    """The package, the stand-in server and its certificates in the share; the
    CA trusted and the server running in the guest."""
    build_package(guest.share)
    # This machine forbids package scripts to start services; a host does not.
    guest.run("rm -f /usr/sbin/policy-rc.d")
    guest.share_file(STANDIN, "server.py")
    certs = os.path.join(guest.share, "certs")
    subprocess.run(["bash", MAKE_CERTS, certs], check=True, capture_output=True)
    for name in os.listdir(certs):
        os.chmod(os.path.join(certs, name), 0o644 if not os.path.isdir(os.path.join(certs, name)) else 0o755)
    # Added to the bundle the program reads, as update-ca-certificates would
    # add it, without its hooks (a Java keystore's takes a minute on a busy
    # machine).
    guest.run(f"cp {SHARE_IN_GUEST}/certs/ca.pem /usr/local/share/ca-certificates/tavrel-test.crt && "
              f"cat {SHARE_IN_GUEST}/certs/ca.pem >> /etc/ssl/certs/ca-certificates.crt")
    guest.run(f"cat > /etc/systemd/system/tavrel-standin.service <<'UNIT'\n{STANDIN_UNIT}UNIT\n"
              f"cat > /etc/systemd/system/tavrel-test-net.service <<'UNIT'\n{NETWORK_UNIT}UNIT\n"
              "systemctl daemon-reload && systemctl enable --now tavrel-standin tavrel-test-net >/dev/null 2>&1")
    guest.wait_for("ip route show default | grep -q wan0", 20)
    guest.wait_for(f"python3 -c 'import socket; socket.create_connection((\"127.0.0.1\", {PORT}))'", 20)


def requests(guest):
    try:
        with open(os.path.join(guest.share, "requests.log"), encoding="utf-8") as log:
            return [json.loads(line) for line in log if line.strip()]
    except FileNotFoundError:
        return []


def wait_for_pushes_after(guest, since, timeout):
    """Waits for a push of both families after the time since; when it came."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        peers = {request["peer"]: request["time"] for request in requests(guest) if request["time"] > since}
        if "127.0.0.1" in peers and "::1" in peers:
            return peers["127.0.0.1"]
        time.sleep(0.2)
    raise AssertionError(f"no push of both families within {timeout} s")


class Lifecycle(GuestTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            prepare_guest(cls.guest)
            cls.guest.run("install -d -m 0755 /etc/tavrel-wl && "
                          f"printf 'url = https://localhost:{PORT}/update.php\\ntoken = {TOKEN}\\n"
                          f"period_seconds = {PERIOD}\\n' > /etc/tavrel-wl/config.ini && chmod 600 /etc/tavrel-wl/config.ini")
            cls.guest.run(f"dpkg -i {SHARE_IN_GUEST}/tavrel-wl.deb >/dev/null")
        except Exception:
            cls.guest.shutdown()
            raise
        cls.figures = {}

    @classmethod
    def tearDownClass(cls):
        if cls.figures:
            print("\nlifecycle figures: " + ", ".join(f"{name} {seconds:.2f} s" for name, seconds in cls.figures.items()))
        super().tearDownClass()

    def show(self, *properties):
        shown = self.guest.run(f"systemctl show -p {','.join(properties)} tavrel-wl").stdout
        return dict(line.split("=", 1) for line in shown.splitlines())

    def main_pid(self):
        return int(self.show("MainPID")["MainPID"])

    def status_shows(self, agent):
        return f"tavrel-wl status | grep -qx 'agente:  {agent}'"

    def test_1_install_starts_a_confined_notify_service_that_pushes_both_families(self):
        started = time.time()
        installed = self.guest.run("tavrel-wl install")
        # The configuration, root's alone as 1.1.0 had it, is shared with the service's group.
        self.assertEqual((installed.stdout, installed.stderr),
                         ("serviço systemd instalado e ativo: /etc/systemd/system/tavrel-wl.service\n"
                          "legível pelo serviço: /etc/tavrel-wl/config.ini (0640 root:tavrel-wl)\n", ""))
        self.guest.wait_for("systemctl is-active -q tavrel-wl", 10)
        self.figures["install → active"] = time.time() - started
        self.guest.wait_for(self.status_shows("rodando"), 10)
        self.figures["install → status rodando"] = time.time() - started
        shown = self.show("Type", "ActiveState", "SubState", "NRestarts")
        self.assertEqual(shown, {"Type": "notify", "ActiveState": "active", "SubState": "running", "NRestarts": "0"})
        pushed = wait_for_pushes_after(self.guest, started, 20)
        self.figures["install → first push"] = pushed - started
        # At the agent's start (within its 2 s spread), not at its first tick 10 s later.
        started_agent = self.agent_started_at()
        arrived = min(request["time"] for request in requests(self.guest) if request["time"] > started)
        self.assertLess(arrived - started_agent, 9)
        status = self.guest.run(f"grep -E '^(CapEff|Seccomp):' /proc/{self.main_pid()}/status").stdout
        self.assertEqual(status, "CapEff:\t0000000000000000\nSeccomp:\t2\n")
        # Its own user, not root.
        self.assertEqual(self.guest.run(f"ps -o user= -p {self.main_pid()}").stdout.strip(), "tavrel-wl")
        self.assertEqual(self.guest.run("stat -c '%U %a' /var/lib/tavrel-wl /var/lib/tavrel-wl/state.json").stdout,
                         "tavrel-wl 700\ntavrel-wl 600\n")
        exposure = self.guest.run("systemd-analyze security tavrel-wl.service | tail -n 1").stdout
        score = float(exposure.split("Overall exposure level for tavrel-wl.service: ")[1].split()[0])
        self.figures["systemd-analyze security"] = score
        self.assertLessEqual(score, 1.2)
        journal = self.guest.run("journalctl -u tavrel-wl -o cat --no-pager").stdout
        self.assertIn("push v4 OK ip=127.0.0.1", journal)
        self.assertIn("push v6 OK ip=::1", journal)
        # The push's child, under the unit's own filter, confined itself with
        # every layer, Landlock included, as it told the agent and check shows...
        service_uid = self.guest.run("id -u tavrel-wl").stdout.strip()
        self.assertNotIn("isolamento do push", journal)
        report = json.loads(self.guest.run("tavrel-wl check --json", check=False).stdout)
        self.assertEqual(report["isolation_agent"]["status"], "ok")
        self.assertRegex(report["isolation_agent"]["text"],
                         r"^ok \(no último push: identidade: tavrel-wl \(uid " + service_uid +
                         r"\), sem capacidades nem grupos; Landlock: ABI \d+; seccomp: filtro de chamadas em vigor; "
                         r"descritores: só o canal do resultado\)$")
        # ...and as the server sees the process that spoke to it: the service
        # user's, with nothing of the agent's open.
        [talking] = [request["process"] for request in requests(self.guest)
                     if request["time"] > started and request["peer"] == "127.0.0.1"][:1]
        self.assertEqual((talking["Uid"][0], talking["CapEff"], talking["NoNewPrivs"], talking["Seccomp"]),
                         (service_uid, ["0000000000000000"], ["1"], ["2"]))
        self.assertEqual([target for target in talking["fds"].values() if "tavrel-wl" in target], [])
        # Its heartbeat is in memory, in the unit's runtime directory, and
        # ticks leave the state file on the disk alone.
        beat = "/run/tavrel-wl/beat-$(stat -c %d-%i /var/lib/tavrel-wl)"
        self.assertEqual(self.guest.run(f"stat -c %U {beat}").stdout, "tavrel-wl\n")
        watched = time.time()
        before = self.guest.run(f"stat -c %Y /var/lib/tavrel-wl/state.json; cat {beat}").stdout.split()
        self.guest.wait_for(f"[ \"$(cat {beat})\" -gt {before[1]} ]", 25)
        rewritten = self.guest.run("stat -c %Y /var/lib/tavrel-wl/state.json").stdout.split() != before[:1]
        # A renewal in between (the period is 30 s) writes it, as it must.
        pushed = any(request["time"] > watched - 1 for request in requests(self.guest))
        self.assertTrue(pushed or not rewritten)
        # One start: no agent started only to be restarted.
        self.assertEqual(journal.count("agente iniciado"), 1, journal)
        self.assertNotIn("agente encerrando", journal)
        self.assertRegex(self.show("StatusText")["StatusText"],
                         r"^último push OK às \d\d:\d\d:\d\d; próxima renovação às \d\d:\d\d:\d\d$")

    def test_1c_roots_commands_keep_the_data_the_services(self):
        for command in ("once", "disconnect", "connect", "status", "status --json", "check"):
            with self.subTest(command):
                done = self.guest.run(f"tavrel-wl {command}", check=False)
                self.assertEqual(done.returncode, 0, (command, done.stdout, done.stderr))
        owners = self.guest.run("stat -c '%U %n' /var/lib/tavrel-wl /var/lib/tavrel-wl/*").stdout.splitlines()
        self.assertIn("tavrel-wl /var/lib/tavrel-wl/state.json", owners)
        self.assertEqual({line.split()[0] for line in owners}, {"tavrel-wl"}, owners)
        self.assertRegex(self.show("StatusText")["StatusText"], r"^último push OK às ")

    def test_1d_the_agents_hook_runs_as_the_service_user_and_reaches_root_only_as_told(self):
        """The hook cannot read root's secrets or raise its priority; it reaches
        something privileged as the README shows: a unit that a polkit rule lets
        the service user start, and a path unit watching a file it writes."""
        out = "/var/lib/tavrel-wl/hook-out"  # where the confined hook may write: the data directory
        self.guest.run("cat > /usr/local/bin/tavrel-hook <<'HOOK'\n#!/bin/sh\n"
                       f"{{ id -un; cat /etc/shadow >/dev/null 2>&1 && echo shadow-read || echo shadow-refused; "
                       f"[ \"$(nice -n 1 nice 2>/dev/null)\" = 1 ] && echo nice-ok || echo nice-refused; "
                       f"systemctl start firewall-reload.service && echo start-ok || echo start-refused; "
                       f"echo \"$TAVREL_WL_EVENT\" > /var/lib/tavrel-wl/evento; }} >{out}.new 2>&1\n"
                       f"mv {out}.new {out}\nHOOK\n"
                       "chmod 755 /usr/local/bin/tavrel-hook && "
                       "echo 'hook = /usr/local/bin/tavrel-hook' >> /etc/tavrel-wl/config.ini")
        self.guest.run(f"cat > /etc/systemd/system/firewall-reload.service <<'UNIT'\n{PRIVILEGED_UNIT}UNIT\n"
                       f"cat > /etc/systemd/system/acesso-renovado.path <<'UNIT'\n{PATH_UNIT}UNIT\n"
                       f"cat > /etc/systemd/system/acesso-renovado.service <<'UNIT'\n{PATH_SERVICE}UNIT\n"
                       f"cat > /etc/polkit-1/rules.d/50-tavrel-wl.rules <<'RULE'\n{POLKIT_RULE}RULE\n"
                       "systemctl daemon-reload && systemctl start acesso-renovado.path")
        # No push on record: the agent's first push gives access, and its hook runs.
        self.guest.run("systemctl stop tavrel-wl && python3 -c 'import json; p = \"/var/lib/tavrel-wl/state.json\"; "
                       "s = json.load(open(p)); [s.pop(k, None) for k in (\"v4\", \"v6\", \"last_push_at\")]; "
                       "json.dump(s, open(p, \"w\"))' && systemctl start tavrel-wl")
        self.guest.wait_for(f"test -s {out}", 30)
        self.assertEqual(self.guest.run(f"cat {out}").stdout, "tavrel-wl\nshadow-refused\nnice-refused\nstart-ok\n")
        self.guest.wait_for("test -s /root/path-ran", 10)
        self.assertEqual(self.guest.run("cat /root/privileged-ran /root/path-ran").stdout, "root\nliberado\n")
        self.guest.run(f"rm {out} && sed -i '/^hook = /d' /etc/tavrel-wl/config.ini")

    def test_1e_a_token_file_shared_by_install_and_refused_when_the_service_could_change_it(self):
        config = "/etc/tavrel-wl/config.ini"
        self.guest.run(f"install -m 0600 /dev/null /etc/tavrel-wl/token && "
                       f"sed -n 's/^token = //p' {config} > /etc/tavrel-wl/token && "
                       f"sed -i 's|^token = .*|token_file = /etc/tavrel-wl/token|' {config}")
        installed = self.guest.run("tavrel-wl install")
        self.assertIn("legível pelo serviço: /etc/tavrel-wl/token (0640 root:tavrel-wl)\n", installed.stdout)
        self.assertEqual(self.guest.run("stat -c '%U:%G %a' /etc/tavrel-wl/token").stdout, "root:tavrel-wl 640\n")
        self.assertIn("\ntoken: de /etc/tavrel-wl/token, presente, não verificado (use once)\n",
                      self.guest.run("tavrel-wl check", check=False).stdout)
        self.assertEqual(self.guest.run("tavrel-wl once", check=False).returncode, 0)
        # Given to the service user, the file could be rewritten by the agent or its hook.
        self.guest.run("chown tavrel-wl /etc/tavrel-wl/token")
        refused = self.guest.run("tavrel-wl once", check=False)
        self.assertEqual((refused.returncode, refused.stdout), (1, ""))
        self.assertIn("/etc/tavrel-wl/token pertence ao usuário tavrel-wl", refused.stderr)
        self.guest.wait_for("systemctl show -p StatusText --value tavrel-wl | grep -q 'pertence ao usuário tavrel-wl'", 30)
        self.guest.run("chown root /etc/tavrel-wl/token")
        self.guest.wait_for("systemctl show -p StatusText --value tavrel-wl | grep -q '^último push OK'", 30)

    def test_1f_an_ordinary_user_is_pointed_at_the_system_service(self):
        self.guest.run("id bob >/dev/null 2>&1 || useradd -m bob")
        status = self.guest.run("tavrel-wl status", user="bob").stdout
        self.assertIn("\nagente:  o serviço do sistema está ativo (veja: sudo tavrel-wl status)\n", status)

    def test_1g_a_token_kept_as_an_encrypted_credential_is_never_on_disk_in_the_clear(self):
        config, store = "/etc/tavrel-wl/config.ini", "/etc/credstore.encrypted"
        self.guest.run(f"install -d -m 0700 {store} && printf %s {CREDENTIAL_TOKEN} | "
                       f"systemd-creds encrypt --name=tavrel-wl-token - {store}/tavrel-wl-token 2>/dev/null && "
                       f"cp -p {config} {config}.before && "
                       f"sed -i 's|^token\\(_file\\)\\? = .*|token_file = credencial:tavrel-wl-token|' {config}")
        started = time.time()
        self.guest.run("tavrel-wl install")
        self.assertIn(f"\nLoadCredentialEncrypted=tavrel-wl-token:{store}/tavrel-wl-token\n",
                      self.guest.run(f"cat {DROP_IN}").stdout)
        # The agent pushes with it, and so does root's once.
        deadline = time.time() + 30
        while time.time() < deadline and not self.pushed_with(CREDENTIAL_TOKEN, started):
            time.sleep(0.2)
        self.assertTrue(self.pushed_with(CREDENTIAL_TOKEN, started), "the agent did not push with the credential")
        self.assertEqual(self.guest.run("tavrel-wl once", check=False).returncode, 0)
        self.assertIn("\ntoken: de credencial tavrel-wl-token (/etc/credstore.encrypted/tavrel-wl-token), decifra, ",
                      self.guest.run("tavrel-wl check", check=False).stdout)
        score = float(self.guest.run("systemd-analyze security tavrel-wl.service | tail -n 1").stdout
                      .split("Overall exposure level for tavrel-wl.service: ")[1].split()[0])
        self.assertLessEqual(score, 1.2)
        # Every file the guest wrote to its disk, the journal included; /run is memory.
        def files_holding(token):
            return subprocess.run(["grep", "-rls", token, self.guest.written()], capture_output=True, text=True,
                                  timeout=120).stdout.split()
        self.assertEqual(files_holding(CREDENTIAL_TOKEN), [], "the token in the clear on disk")
        # The search sees what the guest wrote: the token file of an earlier test, in the clear.
        self.assertIn(self.guest.written() + "/etc/tavrel-wl/token", files_holding(TOKEN))
        self.guest.run(f"mv {config}.before {config} && rm -r {store} && tavrel-wl install >/dev/null")

    def test_1h_the_service_keeps_its_metrics_where_the_node_exporter_reads_them(self):
        config, textfiles = "/etc/tavrel-wl/config.ini", "/var/lib/prometheus/node-exporter"
        metrics = textfiles + "/tavrel-wl.prom"
        # As the README sets it up: the directory writable by the service's group, sticky.
        self.guest.run(f"install -d {textfiles} && chgrp tavrel-wl {textfiles} && chmod 1775 {textfiles} && "
                       f"echo 'metricas = {metrics}' >> {config}")
        # The running agent reads the new setting at once, and finds the
        # directory read-only: its unit does not name it yet. check says so.
        self.guest.wait_for("tavrel-wl check 2>/dev/null | grep -q '^falha do agente: aviso: métricas: não gravadas'", 30)
        before = self.main_pid()
        refreshed = self.guest.run("tavrel-wl install --refresh").stdout
        self.assertIn(f"o serviço pode gravar {metrics}\nreiniciado com o drop-in novo: tavrel-wl\n", refreshed)
        self.assertNotEqual(self.main_pid(), before)
        self.assertIn(f"\nReadWritePaths=-{textfiles}\n", self.guest.run(f"cat {DROP_IN}").stdout)
        self.guest.wait_for(f"grep -qx 'tavrel_wl_access{{state=\"whole\"}} 1' {metrics}", 30)
        self.assertEqual(self.guest.run(f"stat -c '%U %a' {metrics}").stdout, "tavrel-wl 644\n")
        self.guest.wait_for("! tavrel-wl check 2>/dev/null | grep -q '^falha do agente'", 30)
        checked = self.guest.run("tavrel-wl check", check=False).stdout
        self.assertIn(f"\nmétricas: ok ({metrics}; o diretório existe e o serviço pode escrever nele; é o diretório "
                      "de textfile do node exporter)\n", checked)
        score = float(self.guest.run("systemd-analyze security tavrel-wl.service | tail -n 1").stdout
                      .split("Overall exposure level for tavrel-wl.service: ")[1].split()[0])
        self.assertLessEqual(score, 1.2)
        self.guest.run("systemctl stop tavrel-wl")
        self.assertIn("\ntavrel_wl_agent_up 0\n", self.guest.run(f"cat {metrics}").stdout)
        self.guest.run(f"sed -i '/^metricas = /d' {config} && rm {metrics} && tavrel-wl install >/dev/null")

    def test_1hb_a_credential_that_will_not_load_leaves_the_running_service_alone(self):
        config = "/etc/tavrel-wl/config.ini"
        self.guest.wait_for("systemctl is-active -q tavrel-wl", 15)
        before, drop_in = self.main_pid(), self.guest.run(f"cat {DROP_IN}").stdout
        self.guest.run(f"cp -p {config} {config}.before && "
                       f"sed -i 's|^token\\(_file\\)\\? = .*|token_file = credencial:nao-existe|' {config}")
        refused = self.guest.run("tavrel-wl install", check=False)
        self.assertEqual(refused.returncode, 1)
        self.assertEqual(refused.stderr, "credencial nao-existe: /etc/credstore.encrypted/nao-existe não existe (crie-a "
                                         "com: systemd-creds encrypt --name=nao-existe - /etc/credstore.encrypted/"
                                         "nao-existe); nada foi instalado, e o serviço segue como estava\n")
        time.sleep(2)
        self.assertEqual((self.main_pid(), self.show("ActiveState")["ActiveState"]), (before, "active"))
        self.assertEqual(self.guest.run(f"cat {DROP_IN}").stdout, drop_in)
        self.guest.run(f"mv {config}.before {config}")

    def test_1i_named_lists_run_as_instances_with_their_own_servers_and_tokens(self):
        # A second server, for the second list, with a token of its own.
        self.guest.run(f"systemd-run --unit tavrel-standin-2 /usr/bin/python3 {SHARE_IN_GUEST}/server.py --port 8444 "
                       f"--token {TOKEN}-2 --lifetime 3600 --list trabalho --tls-cert {SHARE_IN_GUEST}/certs/server.pem "
                       f"--tls-key {SHARE_IN_GUEST}/certs/server.key --log {SHARE_IN_GUEST}/requests-2.log >/dev/null 2>&1")
        self.guest.wait_for("python3 -c 'import socket; socket.create_connection((\"127.0.0.1\", 8444))'", 20)
        for name, port, token in (("casa", PORT, TOKEN), ("trabalho", 8444, f"{TOKEN}-2")):
            self.guest.run(f"printf 'url = https://localhost:{port}/update.php\\ntoken = {token}\\n"
                           f"period_seconds = {PERIOD}\\n' > /etc/tavrel-wl/{name}.ini && "
                           f"chmod 600 /etc/tavrel-wl/{name}.ini")
        started = time.time()
        for name in ("casa", "trabalho"):
            installed = self.guest.run(f"tavrel-wl --lista {name} install")
            self.assertTrue(installed.stdout.startswith(f"serviço systemd instalado e ativo: tavrel-wl@{name}.service\n"))
        for name in ("casa", "trabalho"):
            self.guest.wait_for(f"systemctl is-active -q tavrel-wl@{name}", 15)
            self.guest.wait_for(f"grep -q '\"ok\": true' /var/lib/tavrel-wl/{name}/state.json", 30)
            pid = self.guest.run(f"systemctl show -p MainPID --value tavrel-wl@{name}").stdout.strip()
            self.assertEqual(self.guest.run(f"ps -o user= -p {pid}").stdout.strip(), "tavrel-wl")
        self.figures["two instances installed → both pushed"] = time.time() - started
        with open(os.path.join(self.guest.share, "requests-2.log"), encoding="utf-8") as log:
            second = [json.loads(line) for line in log if line.strip()]
        self.assertTrue(second)
        self.assertEqual({dict(r["headers"])["Authorization"] for r in second}, {f"Bearer {TOKEN}-2"})
        self.assertEqual(json.loads(self.guest.run("cat /var/lib/tavrel-wl/trabalho/state.json").stdout)["v4"]["list"],
                         "trabalho")
        score = float(self.guest.run("systemd-analyze security tavrel-wl@casa.service | tail -n 1").stdout
                      .split("Overall exposure level for tavrel-wl@casa.service: ")[1].split()[0])
        self.figures["systemd-analyze security of an instance"] = score
        self.assertLessEqual(score, 1.2)
        shown = json.loads(self.guest.run("tavrel-wl listas --json").stdout)
        self.assertEqual([(entry["name"], entry["agent_alive"]) for entry in shown][1:],
                         [("casa", True), ("trabalho", True)])

        # Both lists keep metrics in the node exporter's directory; the real
        # exporter reads both files, and tells the lists apart.
        textfiles = "/var/lib/prometheus/node-exporter"
        self.guest.run(f"install -d {textfiles} && chgrp tavrel-wl {textfiles} && chmod 1775 {textfiles}")
        for name in ("casa", "trabalho"):
            self.guest.run(f"echo 'metricas = {textfiles}/tavrel-wl-{name}.prom' >> /etc/tavrel-wl/{name}.ini")
        self.assertIn("reiniciado com o drop-in novo: tavrel-wl@casa\nreiniciado com o drop-in novo: tavrel-wl@trabalho",
                      self.guest.run("tavrel-wl install --refresh").stdout)
        self.guest.run("systemd-run --unit tavrel-test-exporter /usr/bin/prometheus-node-exporter "
                       "--web.listen-address=127.0.0.1:9100 --collector.disable-defaults --collector.textfile "
                       f"--collector.textfile.directory={textfiles} >/dev/null 2>&1")
        scrape = "curl -s --max-time 5 http://127.0.0.1:9100/metrics"
        for name in ("casa", "trabalho"):
            self.guest.wait_for(f"{scrape} | grep -qx 'tavrel_wl_access{{lista=\"{name}\",state=\"whole\"}} 1'", 30)
        scraped = self.guest.run(scrape).stdout
        self.assertIn("\nnode_textfile_scrape_error 0\n", scraped)
        self.assertIn('\npromhttp_metric_handler_errors_total{cause="gathering"} 0\n', scraped)

        # One instance uninstalled: the other's unit, drop-in and state stay,
        # and its metrics file goes with it.
        kept_drop_in = self.guest.run("cat /etc/systemd/system/tavrel-wl@trabalho.service.d/10-hardening.conf").stdout
        self.assertEqual(self.guest.run("tavrel-wl --lista casa uninstall").stdout,
                         "serviço systemd removido: tavrel-wl@casa.service\n"
                         f"removido: {textfiles}/tavrel-wl-casa.prom\n")
        self.assertEqual(self.guest.run(f"ls {textfiles}").stdout, "tavrel-wl-trabalho.prom\n")
        self.guest.run("systemctl stop tavrel-test-exporter")
        self.assertNotEqual(self.guest.run("systemctl is-active -q tavrel-wl@casa", check=False).returncode, 0)
        self.guest.run("systemctl is-active -q tavrel-wl@trabalho && systemctl is-enabled -q tavrel-wl@trabalho")
        self.assertEqual(self.guest.run("cat /etc/systemd/system/tavrel-wl@trabalho.service.d/10-hardening.conf").stdout,
                         kept_drop_in)
        self.assertTrue(json.loads(self.guest.run("cat /var/lib/tavrel-wl/trabalho/state.json").stdout)["enabled"])
        self.guest.run("tavrel-wl --lista trabalho uninstall >/dev/null && systemctl stop tavrel-standin-2")

    def pushed_with(self, token, since):
        return any(request["time"] > since and dict(request["headers"]).get("Authorization") == f"Bearer {token}"
                   for request in requests(self.guest))

    def agent_started_at(self):
        """When the journal says the agent started, first."""
        for line in self.guest.run("journalctl -u tavrel-wl -o short-unix --no-pager").stdout.splitlines():
            stamp, _, message = line.partition(" ")
            if message.endswith("agente iniciado v1.1.0"):
                return float(stamp)
        self.fail("the agent never said it started")

    def test_1b_a_token_fixed_after_a_refusal_brings_access_back_within_a_tick(self):
        config = "/etc/tavrel-wl/config.ini"
        self.guest.run(f"sed -i 's/^token = .*/token = errado/' {config}")
        refused = self.guest.run("tavrel-wl once", check=False)
        self.assertEqual(refused.returncode, 1)
        self.assertIn("HTTP 403", refused.stderr)
        # The agent takes the refused push as its own, and would wait its period.
        self.guest.wait_for("systemctl show -p StatusText --value tavrel-wl | grep -q '^último push falhou'", 60)
        fixed = time.time()
        self.guest.run(f"sed -i 's/^token = .*/token = {TOKEN}/' {config}")
        self.guest.wait_for("tavrel-wl status --json | python3 -c 'import json,sys; "
                            f"r=json.load(sys.stdin); sys.exit(0 if r[\"v4\"][\"ok\"] and r[\"last_push_at\"] >= {int(fixed)} else 1)'",
                            60)
        self.figures["token fixed → push OK"] = time.time() - fixed
        # Brought by the change at the next tick, not by the period's end.
        self.assertIn("configuração mudou — renovando",
                      self.guest.run("journalctl -u tavrel-wl -o cat --no-pager").stdout)

    def test_2_the_watchdog_restarts_an_agent_that_stopped(self):
        self.guest.run("mkdir -p /run/systemd/system/tavrel-wl.service.d && printf '[Service]\\nWatchdogSec=3\\n"
                       "RestartSec=1\\nTimeoutAbortSec=2\\n' > /run/systemd/system/tavrel-wl.service.d/20-test.conf && "
                       "systemctl daemon-reload && systemctl restart tavrel-wl")
        before = self.main_pid()
        self.guest.run(f"kill -STOP {before}")
        stopped = time.time()
        self.guest.wait_for(f"[ \"$(systemctl show -p MainPID --value tavrel-wl)\" != {before} ] && "
                            "[ \"$(systemctl show -p MainPID --value tavrel-wl)\" != 0 ] && "
                            "systemctl is-active -q tavrel-wl", 30)
        self.figures["watchdog kill → restart"] = time.time() - stopped
        self.assertEqual(self.show("Result")["Result"], "success")
        self.assertIn("watchdog", self.guest.run("journalctl -u tavrel-wl --no-pager").stdout.lower())
        self.guest.run("rm -r /run/systemd/system/tavrel-wl.service.d && systemctl daemon-reload && "
                       "systemctl restart tavrel-wl")

    def test_3_after_a_reboot_the_service_is_back_and_pushing(self):
        # The host was off for longer than a period: its last push on record is an hour old.
        self.guest.run("systemctl stop tavrel-wl && " + AGE_STATE)
        rebooted = time.time()
        self.guest.reboot()
        self.guest.wait_for("systemctl is-active -q tavrel-wl", 30)
        # At its start, once the boot has given the host its default route.
        wait_for_pushes_after(self.guest, rebooted, 30)

    def test_4_stop_and_uninstall_show_the_agent_stopped_at_once(self):
        self.guest.wait_for(self.status_shows("rodando"), 15)
        stopped = time.time()
        self.guest.run("systemctl stop tavrel-wl")
        self.guest.wait_for(self.status_shows("PARADO (rode: tavrel-wl install)"), 5)
        self.figures["stop → status PARADO"] = time.time() - stopped
        # Stopped, the service is no longer named to a user.
        self.assertIn("\nagente:  PARADO (rode: tavrel-wl install --user)\n",
                      self.guest.run("tavrel-wl status", user="bob").stdout)
        self.guest.run("systemctl start tavrel-wl")
        self.guest.wait_for(self.status_shows("rodando"), 5)
        removed = self.guest.run("tavrel-wl uninstall")
        self.assertEqual(removed.stdout, "serviço systemd removido\n")
        self.assertEqual(self.guest.run(self.status_shows("PARADO (rode: tavrel-wl install)"), check=False).returncode, 0)
        self.assertEqual(self.guest.run("ls /etc/systemd/system | grep tavrel-wl", check=False).stdout, "")

    def test_5_an_upgrade_restarts_the_agent_on_the_new_program_with_a_fresh_drop_in(self):
        self.guest.run("tavrel-wl install >/dev/null && tavrel-wl disconnect >/dev/null")
        self.guest.run(f"echo '# a change of the drop-in' >> {DROP_IN}")
        expected_drop_in = self.guest.run(f"head -n -1 {DROP_IN}").stdout
        # A named list's instance runs too: its template is the package's, replaced by the upgrade.
        self.guest.run("tavrel-wl --lista casa install >/dev/null")
        before = self.main_pid()
        upgraded = time.time()
        said = self.guest.run(f"dpkg -i {SHARE_IN_GUEST}/tavrel-wl.deb 2>&1")
        self.guest.wait_for(f"[ \"$(systemctl show -p MainPID --value tavrel-wl)\" != {before} ] && "
                            "systemctl is-active -q tavrel-wl", 30)
        self.figures["upgrade → new MainPID"] = time.time() - upgraded
        # systemd read the package's units again before anything was stopped.
        self.assertNotIn("changed on disk", said.stdout)
        self.guest.run("systemctl is-active -q tavrel-wl@casa && tavrel-wl --lista casa uninstall >/dev/null")
        after = self.main_pid()
        self.assertFalse(self.guest.run(f"readlink /proc/{after}/exe").stdout.strip().endswith("(deleted)"))
        self.assertEqual(self.guest.run(f"cat {DROP_IN}").stdout, expected_drop_in)
        state = json.loads(self.guest.run("cat /var/lib/tavrel-wl/state.json").stdout)
        self.assertFalse(state["enabled"])
        # Ready first, then its status: told within the start.
        deadline = time.time() + 10
        while self.show("StatusText")["StatusText"] != "desconectado" and time.time() < deadline:
            time.sleep(0.2)
        self.assertEqual(self.show("StatusText")["StatusText"], "desconectado",
                         self.guest.run("journalctl -u tavrel-wl -n 30 -o cat --no-pager").stdout)

    def test_5b_an_upgrade_hands_over_what_1_1_0_left_as_roots(self):
        """A data directory as 1.1.0 left it, root's, with a push on record an
        hour old, and 1.1.0's drop-in, under a stopped service: the package's
        configure hands it over, and the agent started as the service user pushes."""
        self.guest.run("tavrel-wl connect >/dev/null && systemctl stop tavrel-wl && "
                       f"{AGE_STATE} && "
                       "chown -R root:root /var/lib/tavrel-wl && chmod 700 /var/lib/tavrel-wl && "
                       "chown root:root /etc/tavrel-wl/config.ini && chmod 600 /etc/tavrel-wl/config.ini && "
                       f"sed -i '/^User=/d; /^Group=/d; /^StateDirectory/d; /^Environment=TAVREL_WL_SCOPE/d' {DROP_IN} && "
                       "systemctl daemon-reload")
        self.guest.run(f"dpkg -i {SHARE_IN_GUEST}/tavrel-wl.deb >/dev/null")
        # Handed over by the package's configure, before systemd's start could do it.
        self.assertEqual(self.guest.run("systemctl is-active tavrel-wl", check=False).stdout, "inactive\n")
        owners = self.guest.run("stat -c '%U' /var/lib/tavrel-wl /var/lib/tavrel-wl/*").stdout.split()
        self.assertEqual(set(owners), {"tavrel-wl"})
        self.assertEqual(self.guest.run("stat -c '%U:%G %a' /etc/tavrel-wl/config.ini").stdout, "root:tavrel-wl 640\n")
        self.assertIn("\nUser=tavrel-wl\n", self.guest.run(f"cat {DROP_IN}").stdout)
        started = time.time()
        self.guest.run("systemctl start tavrel-wl")
        wait_for_pushes_after(self.guest, started, 20)
        self.assertEqual(self.guest.run(f"ps -o user= -p {self.main_pid()}").stdout.strip(), "tavrel-wl")

    def test_6_removal_stops_the_service_and_keeps_the_state(self):
        self.guest.run("dpkg -r tavrel-wl >/dev/null")
        self.assertNotEqual(self.guest.run("systemctl is-active -q tavrel-wl", check=False).returncode, 0)
        self.assertEqual(self.guest.run("ls /etc/systemd/system | grep tavrel-wl", check=False).stdout, "")
        self.guest.run("test -f /var/lib/tavrel-wl/state.json && test -f /var/lib/tavrel-wl/agent.log")

    def test_7_purge_removes_the_unit_the_drop_in_and_the_data_but_not_the_configuration(self):
        self.guest.run(f"dpkg -i {SHARE_IN_GUEST}/tavrel-wl.deb >/dev/null && tavrel-wl install >/dev/null")
        self.guest.run("dpkg -P tavrel-wl >/dev/null")
        self.assertEqual(self.guest.run("ls /etc/systemd/system | grep tavrel-wl", check=False).stdout, "")
        self.guest.run("! test -e /var/lib/tavrel-wl && test -f /etc/tavrel-wl/config.ini")
        # The user stays, as Debian keeps a purged package's system users.
        self.guest.run("getent passwd tavrel-wl >/dev/null")
        self.assertNotEqual(self.guest.run("systemctl is-active -q tavrel-wl", check=False).returncode, 0)


if __name__ == "__main__":
    unittest.main()
