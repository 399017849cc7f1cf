"""install and uninstall, as root inside a private mount namespace: /etc is an
overlay whose changes stay in the test's directory, a tmpfs lies over
/etc/systemd/system and /var/lib, and a fake systemctl that records its
arguments comes first on PATH. The real system is never touched."""

import json
import os
import shutil
import stat
import subprocess
import tempfile
import textwrap
import time
import unittest

from harness import IS_ROOT, NOBODY, PROGRAM, TOKEN, Standin

MANUAL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging", "tavrel-wl.1")

UNIT = "/etc/systemd/system/tavrel-wl.service"
DROP_IN = "/etc/systemd/system/tavrel-wl.service.d/10-hardening.conf"
CONFIGURED = ("install -d -m 0755 /etc/tavrel-wl && printf 'token = t\\n' >/etc/tavrel-wl/config.ini && "
              "chmod 600 /etc/tavrel-wl/config.ini")
INSTALLED = f"serviço systemd instalado e ativo: {UNIT}\n"
# install makes root's 0600 configuration readable to the service's group.
SHARED = "legível pelo serviço: /etc/tavrel-wl/config.ini (0640 root:tavrel-wl)\n"
# The service user, made as the package makes it, where a test needs it before install.
SERVICE_USER = "systemd-sysusers --inline 'u tavrel-wl - \"tavrel-wl\" /nonexistent'"
FAKE_SYSTEMCTL = """#!/bin/sh
echo "$*" >> "$FAKE_LOG"
for word in "$@"; do
  case " $FAKE_FAIL " in *" $word "*) printf '  Failed to %s unit: boom  \\n' "$word"; exit 3;; esac
done
echo "ok $1"
"""


def expected_unit(program, data_dir_line_value, rw_value=None):
    return textwrap.dedent(f"""\
        [Unit]
        Description=Tavrel Whitelist client (renova o IP publico em allowlist.tavrel.example)
        After=network-online.target
        Wants=network-online.target

        [Service]
        Type=simple
        ExecStart={program} run
        Restart=always
        RestartSec=15
        Environment={data_dir_line_value}
        ProtectSystem=strict
        ReadWritePaths={rw_value}
        ProtectHome=true
        PrivateTmp=true
        NoNewPrivileges=true

        [Install]
        WantedBy=multi-user.target
        """)


@unittest.skipUnless(IS_ROOT, "install needs root and a private mount namespace")
class Service(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tavrel-svc-")
        os.chmod(self.root, 0o755)
        self.bin = os.path.join(self.root, "bin")
        os.makedirs(self.bin)
        with open(os.path.join(self.bin, "systemctl"), "w") as fake:
            fake.write(FAKE_SYSTEMCTL)
        os.chmod(os.path.join(self.bin, "systemctl"), 0o755)
        self.out = os.path.join(self.root, "out")
        os.makedirs(self.out)
        self.runs_log = os.path.join(self.out, "runs")
        self.data = os.path.join(self.root, "data")
        self.manual = os.path.join(self.root, "man")
        os.makedirs(os.path.join(self.manual, "man1"))
        shutil.copy(MANUAL, os.path.join(self.manual, "man1", "tavrel-wl.1"))

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def session(self, steps, env=None, program=PROGRAM, before="", cwd=None):
        """Runs the shell steps in a fresh namespace; $P is the program. Returns
        (list of (status, stdout, stderr) per step, the unit text or None, unit mode)."""
        script = [
            "set -u",
            # Without these mounts the steps would reach the real system: stop instead.
            f"mkdir -p {self.root}/etc-upper {self.root}/etc-work",
            f"mount -t overlay overlay -o lowerdir=/etc,upperdir={self.root}/etc-upper,workdir={self.root}/etc-work"
            " /etc || exit 97",
            "mount -t tmpfs tmpfs /etc/systemd/system || exit 97",
            "mount -t tmpfs tmpfs /var/lib || exit 97",
            "mount -t tmpfs tmpfs /home || exit 97",
            # Where root's agent beats (/run/tavrel-wl).
            "mount -t tmpfs tmpfs /run || exit 97",
            before,
        ]
        for i, step in enumerate(steps):
            script.append(f'{step} >"$OUT/{i}.out" 2>"$OUT/{i}.err"; echo $? >"$OUT/{i}.rc"')
        script += [
            f'if [ -f {UNIT} ]; then cp {UNIT} "$OUT/unit"; stat -c %a {UNIT} >"$OUT/mode";'
            f' systemd-analyze verify {UNIT} >"$OUT/verify" 2>&1; echo $? >>"$OUT/verify"; fi',
            f'if [ -f {DROP_IN} ]; then cp {DROP_IN} "$OUT/drop-in"; stat -c %a {DROP_IN} >"$OUT/drop-in-mode";'
            ' systemd-analyze security --offline=true tavrel-wl.service >"$OUT/security" 2>&1; fi',
            'ls /etc/systemd/system >"$OUT/units"',
            'if [ -d /var/lib/tavrel-wl ]; then cp -r /var/lib/tavrel-wl "$OUT/varlib"; fi',
        ]
        environment = {
            "PATH": f"{self.bin}:/usr/sbin:/usr/bin:/sbin:/bin",
            "OUT": self.out, "FAKE_LOG": self.runs_log, "P": program, "HOME": "/root",
            # The manual the drop-in points to, as the package installs it.
            "MANPATH": self.manual,
        }
        environment.update(env or {})
        subprocess.run(["/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/bash", "-c", "\n".join(script)],
                       env=environment, check=True, timeout=120, cwd=cwd or self.root)
        results = []
        for i in range(len(steps)):
            results.append((int(self.read(f"{i}.rc")), self.read(f"{i}.out"), self.read(f"{i}.err")))
        unit = self.read("unit")
        return results, unit, (self.read("mode") or "").strip()

    def read(self, name):
        try:
            with open(os.path.join(self.out, name), encoding="utf-8") as file:
                return file.read()
        except FileNotFoundError:
            return None

    def runs(self):
        return (self.read("runs") or "").splitlines()

    def state(self, directory):
        import json
        with open(os.path.join(directory, "state.json"), encoding="utf-8") as state:
            return json.load(state)

    def test_install_writes_the_unit_and_starts_the_service(self):
        results, unit, mode = self.session(['umask 022; "$P" install'], env={"TAVREL_WL_DIR": self.data},
                                           before=CONFIGURED)
        self.assertEqual(results[0], (0, INSTALLED + SHARED, ""))
        real = os.path.realpath(PROGRAM)
        self.assertEqual(unit, expected_unit(real, f"TAVREL_WL_DIR={self.data}", self.data))
        self.assertEqual(mode, "644")
        self.assertEqual(self.read("verify"), "0\n")
        self.assertEqual(self.runs(), ["daemon-reload", "enable tavrel-wl", "restart tavrel-wl"])
        self.assertEqual(stat.S_IMODE(os.stat(self.data).st_mode), 0o700)
        state = self.state(self.data)
        self.assertTrue(state["enabled"])
        self.assertGreater(state["changed_at"], time.time() - 60)

    def test_install_adds_a_drop_in_that_confines_the_agent_and_uninstall_removes_it(self):
        results, _, _ = self.session(['umask 022; "$P" install'], env={"TAVREL_WL_DIR": self.data},
                                     before=CONFIGURED)
        self.assertEqual(results[0], (0, INSTALLED + SHARED, ""))
        self.assertEqual(self.read("drop-in-mode"), "644\n")
        drop_in = self.read("drop-in")
        for setting in ("Type=notify", "WatchdogSec=90", "CapabilityBoundingSet=\n",
                        "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK",
                        "SystemCallFilter=@system-service", "SystemCallFilter=~@privileged @resources",
                        "SystemCallArchitectures=native", "UMask=0077", "Documentation=man:tavrel-wl(1)",
                        "StartLimitBurst=", "User=tavrel-wl\n", "Group=tavrel-wl\n",
                        "Environment=TAVREL_WL_SCOPE=system\n"):
            self.assertIn(setting, drop_in)
        self.assertEqual(self.read("verify"), "0\n")
        score = float(self.read("security").split("Overall exposure level for tavrel-wl.service: ")[1].split()[0])
        print(f"\nsystemd-analyze security (offline): {score}")
        self.assertLessEqual(score, 1.2)

        results, _, _ = self.session(['"$P" install', '"$P" uninstall'], env={"TAVREL_WL_DIR": self.data},
                                     before=CONFIGURED)
        self.assertEqual(results[1], (0, "serviço systemd removido\n", ""))
        self.assertEqual(self.read("units"), "")

    def test_install_warns_of_a_configuration_that_will_not_do(self):
        cases = [
            ("", "aviso: /etc/tavrel-wl/config.ini não existe; o serviço só renova quando ele existir com o token\n"),
            ("install -d /etc/tavrel-wl && printf 'token =\\n' >/etc/tavrel-wl/config.ini && "
             "chmod 600 /etc/tavrel-wl/config.ini",
             "aviso: /etc/tavrel-wl/config.ini não tem token; o serviço só renova quando ele tiver o token\n"),
            (CONFIGURED + " && chmod 644 /etc/tavrel-wl/config.ini",
             "aviso: /etc/tavrel-wl/config.ini pode ser lido por outros usuários; o token fica exposto (corrija "
             "com: chown root:tavrel-wl /etc/tavrel-wl/config.ini && chmod 640 /etc/tavrel-wl/config.ini)\n"),
            # Writable by the service's group: the service could choose its own token.
            (CONFIGURED + " && chmod 660 /etc/tavrel-wl/config.ini",
             "aviso: /etc/tavrel-wl/config.ini inseguro: /etc/tavrel-wl/config.ini pode ser alterado por outros "
             "usuários; o serviço só lê uma configuração que só o root pode alterar (corrija com: chown root "
             "/etc/tavrel-wl/config.ini && chmod go-w /etc/tavrel-wl/config.ini); o serviço só renova quando isso "
             "for corrigido\n"),
            # Last: a FIFO left in place would hold the writes of the cases after it.
            ("install -d /etc/tavrel-wl && rm -f /etc/tavrel-wl/config.ini && mkfifo /etc/tavrel-wl/config.ini",
             "aviso: /etc/tavrel-wl/config.ini não é um arquivo comum; o serviço só renova quando ele puder ser lido "
             "e tiver o token\n"),
        ]
        # A configuration the service cannot read, or will not trust, fails the install.
        unread = "o serviço está instalado, mas não renova até que possa ler a configuração e o token\n"
        for before, warning in cases:
            with self.subTest(warning=warning):
                results, _, _ = self.session(['"$P" install'], env={"TAVREL_WL_DIR": self.data}, before=before)
                # A file left 0600 root is shared with the service's group, whatever it holds.
                shared = SHARED if before.endswith("chmod 600 /etc/tavrel-wl/config.ini") else ""
                fails = "inseguro" in warning or "não é um arquivo comum" in warning
                self.assertEqual(results[0], (1 if fails else 0, INSTALLED + shared, warning + (unread if fails else "")))

    def test_the_agent_works_without_capabilities(self):
        # As the drop-in has it: root with an empty bounding set and no new
        # privileges reads its configuration, writes its data directory and
        # makes both requests.
        server = Standin()
        self.addCleanup(server.stop)
        configured = (f"install -d -m 0755 /etc/tavrel-wl && printf 'url = {server.url()}\\ntoken = {TOKEN}\\n' "
                      ">/etc/tavrel-wl/config.ini && chmod 600 /etc/tavrel-wl/config.ini")
        # Connected, with no push on record: the agent pushes as it starts.
        connected = 'install -d -m 0700 "$TAVREL_WL_DIR" && printf \'{"enabled": true}\' | tee "$TAVREL_WL_DIR/state.json"'
        agent = ('{ setpriv --bounding-set=-all --inh-caps=-all --no-new-privs "$P" run & agent=$!; '
                 'for i in $(seq 150); do grep -qs "push v6" "$TAVREL_WL_DIR/agent.log" && break; '
                 'sleep 0.1; done; grep CapEff /proc/$agent/status; kill -TERM $agent; wait $agent; }')
        results, _, _ = self.session([connected, agent], env={"TAVREL_WL_DIR": self.data}, before=configured)
        self.assertEqual(results[0][0], 0, results)
        self.assertEqual(results[1][0], 0, results)
        self.assertEqual(results[1][1:], ("CapEff:\t0000000000000000\n", ""))
        with open(os.path.join(self.data, "agent.log"), encoding="utf-8") as log:
            pushed = [line for line in log if "push v4 OK" in line]
        self.assertEqual(len(pushed), 1, "the agent's push")
        self.assertEqual(len([r for r in server.requests() if r["peer"] == "127.0.0.1"]), 1)

    def test_default_data_directory_and_a_program_behind_a_symbolic_link(self):
        link = os.path.join(self.root, "link-to-program")
        os.symlink(PROGRAM, link)
        results, unit, _ = self.session(['"$P" install'], program=link)
        self.assertEqual(results[0][0], 0, results)
        self.assertEqual(unit, expected_unit(os.path.realpath(PROGRAM), "TAVREL_WL_DIR=/var/lib/tavrel-wl",
                                             "/var/lib/tavrel-wl"))
        self.assertTrue(self.state(os.path.join(self.out, "varlib"))["enabled"])

    def test_install_twice_keeps_the_first_change_and_flips_only_when_off(self):
        os.makedirs(self.data)
        with open(os.path.join(self.data, "state.json"), "w") as state:
            state.write('{"enabled": true, "changed_at": 5}')
        self.session(['"$P" install', '"$P" install'], env={"TAVREL_WL_DIR": self.data})
        self.assertEqual(self.state(self.data)["changed_at"], 5)
        self.assertEqual(len(self.runs()), 6)
        with open(os.path.join(self.data, "state.json"), "w") as state:
            state.write('{"enabled": false, "changed_at": 5}')
        self.session(['"$P" install'], env={"TAVREL_WL_DIR": self.data})
        state = self.state(self.data)
        self.assertTrue(state["enabled"])
        self.assertGreater(state["changed_at"], 5)

    def test_a_failing_enable_stops_before_the_restart(self):
        results, unit, _ = self.session(['"$P" install'], env={"TAVREL_WL_DIR": self.data, "FAKE_FAIL": "enable"})
        self.assertEqual(results[0], (1, "", "systemctl enable tavrel-wl: exit status 3 Failed to enable unit: boom\n"))
        self.assertEqual(self.runs(), ["daemon-reload", "enable tavrel-wl"])
        self.assertIsNotNone(unit)
        self.assertTrue(self.state(self.data)["enabled"])

    def test_without_systemctl_the_unit_and_state_are_written_first(self):
        results, unit, _ = self.session(['PATH=/nonexistent "$P" install'], env={"TAVREL_WL_DIR": self.data},
                                        before=SERVICE_USER)
        code, out, err = results[0]
        self.assertEqual((code, out), (1, ""))
        self.assertTrue(err.startswith("systemctl daemon-reload: "), err)
        self.assertTrue(err.endswith(" \n"), err)
        self.assertIsNotNone(unit)
        self.assertTrue(self.state(self.data)["enabled"])

    def test_uninstall(self):
        results, unit, _ = self.session(['"$P" uninstall'])
        self.assertEqual(results[0], (0, "serviço systemd não está instalado: nada a remover\n", ""))
        self.assertEqual(self.runs(), [])
        results, unit, _ = self.session(['"$P" install', '"$P" uninstall'], env={"TAVREL_WL_DIR": self.data},
                                        before=CONFIGURED)
        self.assertEqual(results[1], (0, "serviço systemd removido\n", ""))
        self.assertIsNone(unit)
        self.assertEqual(self.runs()[3:], ["disable --now tavrel-wl", "daemon-reload"])
        self.assertTrue(self.state(self.data)["enabled"])  # uninstall leaves the state alone

    def test_an_uninstall_whose_systemctl_failed_says_so_and_still_removes_the_files(self):
        results, unit, _ = self.session(['"$P" install', 'FAKE_FAIL=disable "$P" uninstall'],
                                        env={"TAVREL_WL_DIR": self.data}, before=CONFIGURED)
        code, out, err = results[1]
        self.assertEqual((code, out), (1, ""))
        self.assertEqual(err, "systemctl disable --now tavrel-wl: exit status 3 Failed to disable unit: boom (a unidade "
                              "e o drop-in foram removidos; um agente em execução segue até parar: systemctl stop "
                              "tavrel-wl)\n")
        self.assertIsNone(unit)
        self.assertIsNone(self.read("drop-in"))

    def test_install_fails_when_the_service_cannot_read_its_token(self):
        # Root's alone, but not as install shares a file (0600): left as it is.
        token_file = ("install -d -m 0755 /etc/tavrel-wl && printf 'token_file = /etc/tavrel-wl/token\\n' "
                      ">/etc/tavrel-wl/config.ini && chmod 600 /etc/tavrel-wl/config.ini && "
                      "printf 't\\n' >/etc/tavrel-wl/token && chmod 400 /etc/tavrel-wl/token")
        results, unit, _ = self.session(['"$P" install'], env={"TAVREL_WL_DIR": self.data}, before=token_file)
        code, out, err = results[0]
        self.assertEqual(code, 1, results)
        self.assertIsNotNone(unit)
        self.assertTrue(err.endswith("o serviço está instalado, mas não renova até que possa ler a configuração e o "
                                     "token\n"), err)

    def test_only_root_may_install(self):
        results, unit, _ = self.session([f'setpriv --reuid {NOBODY} --regid {NOBODY} --clear-groups "$P" install'],
                                        env={"TAVREL_WL_DIR": self.data})
        self.assertEqual(results[0], (1, "", "no Linux o serviço systemd precisa ser instalado como root "
                                             "(para um agente só seu: tavrel-wl install --user)\n"))
        self.assertIsNone(unit)
        self.assertEqual(self.runs(), [])
        self.assertFalse(os.path.exists(self.data))

    def test_refresh_rewrites_only_the_drop_in_of_an_installed_service(self):
        results, unit, _ = self.session(['"$P" install --refresh', '"$P" install',
                                         'echo "# changed" >> ' + DROP_IN + ' && "$P" disconnect >/dev/null',
                                         '"$P" install --refresh', '"$P" install --refresh'],
                                        env={"TAVREL_WL_DIR": self.data})
        self.assertEqual(results[0], (0, "", ""))  # nothing installed: nothing to do
        self.assertEqual(results[3], (0, f"serviço systemd atualizado: {DROP_IN}\n", ""))
        self.assertNotIn("# changed", self.read("drop-in"))
        # A drop-in that changed restarts a running agent on it; one that did not, nothing.
        self.assertEqual(self.runs()[3:], ["daemon-reload", "try-restart tavrel-wl", "daemon-reload"])
        self.assertFalse(self.state(self.data)["enabled"])  # the host stays as the user left it

    def test_named_lists_run_as_instances_side_by_side(self):
        lists = ("install -d -m 0755 /etc/tavrel-wl && for l in casa trabalho; do printf 'token = t\\n' "
                 ">/etc/tavrel-wl/$l.ini && chmod 600 /etc/tavrel-wl/$l.ini; done")
        casa_drop_in = "/etc/systemd/system/tavrel-wl@casa.service.d/10-hardening.conf"
        trabalho_drop_in = "/etc/systemd/system/tavrel-wl@trabalho.service.d/10-hardening.conf"
        template = "/etc/systemd/system/tavrel-wl@.service"
        results, unit, _ = self.session([
            '"$P" install',
            '"$P" --lista casa install',
            'TAVREL_WL_LISTA=trabalho "$P" install',
            f'cat {casa_drop_in}',
            'systemd-analyze security --offline=true tavrel-wl@casa.service',
            f'systemd-analyze verify {template} tavrel-wl@casa.service',
            'stat -c "%U %a" /var/lib/tavrel-wl /var/lib/tavrel-wl/casa /var/lib/tavrel-wl/trabalho',
            f'cat {trabalho_drop_in} /var/lib/tavrel-wl/trabalho/state.json',
            '"$P" --lista trabalho uninstall',
            f'(cat {casa_drop_in}; ls /etc/systemd/system; cat /var/lib/tavrel-wl/casa/state.json)',
            '"$P" install --refresh',
            '"$P" --lista casa uninstall',
        ], before=lists + " && " + CONFIGURED.replace("install -d -m 0755 /etc/tavrel-wl && ", ""))
        for step in (0, 1, 2, 8, 10, 11):
            self.assertEqual(results[step][0], 0, results[step])
        self.assertEqual(results[1][1], "serviço systemd instalado e ativo: tavrel-wl@casa.service\n"
                                        "legível pelo serviço: /etc/tavrel-wl/casa.ini (0640 root:tavrel-wl)\n")
        self.assertIsNotNone(unit)  # the unnamed list's, beside them
        drop_in = results[3][1]
        for setting in ("User=tavrel-wl\n", "StateDirectory=tavrel-wl/casa\n", "CapabilityBoundingSet=\n",
                        "Environment=TAVREL_WL_SCOPE=system\n"):
            self.assertIn(setting, drop_in)
        score = float(results[4][1].split("Overall exposure level for tavrel-wl@casa.service: ")[1].split()[0])
        print(f"\nsystemd-analyze security of an instance (offline): {score}")
        self.assertLessEqual(score, 1.2)
        self.assertEqual(results[5][0], 0, results[5])
        self.assertEqual(results[6][1].splitlines(), ["tavrel-wl 700", "tavrel-wl 700", "tavrel-wl 700"])
        self.assertIn('"enabled": true', results[7][1])
        self.assertEqual(self.runs()[:9], ["daemon-reload", "enable tavrel-wl", "restart tavrel-wl",
                                           "daemon-reload", "enable tavrel-wl@casa", "restart tavrel-wl@casa",
                                           "daemon-reload", "enable tavrel-wl@trabalho", "restart tavrel-wl@trabalho"])

        # Uninstalling one instance leaves the other's unit, drop-in and state as they were.
        self.assertEqual(results[8][1], "serviço systemd removido: tavrel-wl@trabalho.service\n")
        self.assertEqual(self.runs()[9:11], ["disable --now tavrel-wl@trabalho", "daemon-reload"])
        left = results[9][1]
        self.assertTrue(left.startswith(drop_in))
        self.assertIn("\ntavrel-wl@.service\ntavrel-wl@casa.service.d\n", left)
        self.assertNotIn("trabalho", left.split(drop_in)[1].split("{")[0])
        self.assertIn('"enabled": true', left)
        # An upgrade refreshes every instance; the last uninstall takes the template along.
        self.assertEqual(results[10][1], "serviço systemd atualizado: /etc/systemd/system/tavrel-wl.service.d/"
                                         f"10-hardening.conf\nserviço systemd atualizado: {casa_drop_in}\n")
        self.assertEqual(self.read("units").split(), ["tavrel-wl.service", "tavrel-wl.service.d"])

    def test_a_users_own_service(self):
        user_env = {"TAVREL_WL_DIR": "", "HOME": "/home/ana", "XDG_CONFIG_HOME": ""}
        setup = (f"mkdir -p /home/ana && chown {NOBODY}:{NOBODY} /home/ana && "
                 f"install -d -o {NOBODY} -m 0700 /home/ana/.config/tavrel-wl && "
                 f"printf 'token = t\\n' > /home/ana/.config/tavrel-wl/config.ini && "
                 f"chown -R {NOBODY}:{NOBODY} /home/ana && chmod 644 /home/ana/.config/tavrel-wl/config.ini")
        as_user = f'setpriv --reuid {NOBODY} --regid {NOBODY} --clear-groups "$P"'
        os.chmod(self.out, 0o777)  # the fake systemctl records the user's runs there too
        results, _, _ = self.session([f"{as_user} install --user", "cat /home/ana/.config/systemd/user/tavrel-wl.service",
                                      f"{as_user} uninstall --user", f"{as_user} uninstall --user",
                                      '"$P" install --user'],
                                     env=user_env, before=setup)
        unit_path = "/home/ana/.config/systemd/user/tavrel-wl.service"
        code, out, err = results[0]
        self.assertEqual(code, 0, results[0])
        user = "nobody"
        self.assertEqual(out, f"serviço systemd do usuário instalado e ativo: {unit_path}\n"
                              f"para renovar também sem uma sessão aberta: loginctl enable-linger {user}\n")
        self.assertEqual(err, "aviso: /home/ana/.config/tavrel-wl/config.ini pode ser lido por outros usuários; o token "
                              "fica exposto (corrija com: chmod 600 /home/ana/.config/tavrel-wl/config.ini)\n")
        unit = results[1][1]
        real = os.path.realpath(PROGRAM)
        for line in (f"ExecStart={real} run", f"ConditionPathExists={real}", "Type=notify", "WatchdogSec=90",
                     "Environment=TAVREL_WL_DIR=/home/ana/.local/share/tavrel-wl", "WantedBy=default.target",
                     "NoNewPrivileges=true"):
            self.assertIn("\n" + line + "\n", unit)
        self.assertEqual(results[2][1], "serviço systemd do usuário removido\n")
        self.assertEqual(results[3][:2], (0, "serviço systemd do usuário removido\n"))
        self.assertEqual(results[4], (1, "", "como root, use: tavrel-wl install (o serviço do sistema)\n"))
        self.assertEqual(self.runs(), ["--user show-environment", "--user daemon-reload", "--user enable tavrel-wl",
                                       "--user restart tavrel-wl", "--user disable --now tavrel-wl",
                                       "--user daemon-reload", "--user disable --now tavrel-wl", "--user daemon-reload"])

    def test_a_users_uninstall_without_the_manager_undoes_the_enabling_itself(self):
        user_env = {"TAVREL_WL_DIR": "", "HOME": "/home/ana", "XDG_CONFIG_HOME": ""}
        units = "/home/ana/.config/systemd/user"
        setup = (f"install -d -o {NOBODY} -g {NOBODY} /home/ana && "
                 f"install -d -o {NOBODY} -g {NOBODY} -m 0700 /home/ana/.config /home/ana/.config/tavrel-wl")
        as_user = f'setpriv --reuid {NOBODY} --regid {NOBODY} --clear-groups "$P"'
        # What systemctl --user enable would have made, which the fake does not.
        user_shell = f"setpriv --reuid {NOBODY} --regid {NOBODY} --clear-groups sh -c"
        enabled = (f"{as_user} install --user >/dev/null 2>&1; {user_shell} 'mkdir -p {units}/default.target.wants && "
                   f"ln -s {units}/tavrel-wl.service {units}/default.target.wants/tavrel-wl.service'")
        heartbeat = (f"{user_shell} 'printf \"{{\\\"enabled\\\": true, \\\"agent_alive_at\\\": %s}}\" $(date +%s) "
                     ">/home/ana/.local/share/tavrel-wl/state.json'")
        check = f"ls -A {units} {units}/default.target.wants"
        os.chmod(self.out, 0o777)
        results, _, _ = self.session(
            [f"{enabled} && FAKE_FAIL=disable {as_user} uninstall --user", check,
             f"{enabled} && {heartbeat} && FAKE_FAIL=disable {as_user} uninstall --user", check],
            env=user_env, before=setup)
        self.assertEqual(results[0], (0, "serviço systemd do usuário removido (o gerenciador não estava acessível: o "
                                         "vínculo que o ativava foi removido direto)\n", ""))
        self.assertEqual(results[1][1], f"{units}:\ndefault.target.wants\n\n{units}/default.target.wants:\n")
        code, out, err = results[2]
        self.assertEqual((code, out), (1, ""), results[2])
        self.assertIn("o agente segue rodando", err)
        self.assertEqual(results[3][1], f"{units}:\ndefault.target.wants\n\n{units}/default.target.wants:\n")

    def test_a_relative_data_directory_is_made_absolute(self):
        results, unit, _ = self.session(['"$P" install'], env={"TAVREL_WL_DIR": "rel/./data"})
        self.assertEqual(results[0][0], 0, results)
        absolute = os.path.join(self.root, "rel", "data")
        self.assertEqual(unit, expected_unit(os.path.realpath(PROGRAM), f"TAVREL_WL_DIR={absolute}", absolute))
        self.assertTrue(self.state(absolute)["enabled"])

    def test_paths_systemd_would_split_or_expand_are_quoted(self):
        odd = os.path.join(self.root, 'my data 100% "x"')
        results, unit, _ = self.session(['"$P" install'], env={"TAVREL_WL_DIR": odd})
        self.assertEqual(results[0][0], 0, results)
        quoted = odd.replace('"', '\\"').replace("%", "%%")
        self.assertIn(f'\nEnvironment="TAVREL_WL_DIR={quoted}"\n', unit)
        self.assertIn(f'\nReadWritePaths="{quoted}"\n', unit)
        self.assertEqual(self.read("verify"), "0\n")
        self.assertTrue(os.path.isdir(odd))

    def test_a_path_with_a_control_character_is_refused(self):
        bad = os.path.join(self.root, "data\nExecStartPre=/bin/evil")
        results, unit, _ = self.session(['"$P" install'], env={"TAVREL_WL_DIR": bad})
        code, out, err = results[0]
        self.assertEqual((code, out), (1, ""))
        self.assertTrue(err.startswith("caminho com caractere de controle não pode ir para a unidade systemd: "), err)
        self.assertIsNone(unit)
        self.assertEqual(self.runs(), [])
        self.assertFalse(os.path.exists(bad))

    def test_a_program_under_home_is_refused(self):
        results, unit, _ = self.session(['"$P" install'], env={"TAVREL_WL_DIR": self.data},
                                        program="/home/ana/bin/tavrel-wl",
                                        before=f"mkdir -p /home/ana/bin && cp {PROGRAM} /home/ana/bin/")
        code, out, err = results[0]
        self.assertEqual((code, out), (1, ""))
        self.assertIn("/home/ana/bin/tavrel-wl", err)
        self.assertIn("/usr/local/bin", err)
        self.assertIsNone(unit)
        self.assertEqual(self.runs(), [])

    def test_a_program_another_user_can_replace_is_refused(self):
        """Root's service would run whatever that user puts there."""
        shared = os.path.join(self.root, "theirs")
        os.makedirs(shared)
        os.chown(shared, NOBODY, NOBODY)
        program = os.path.join(shared, "tavrel-wl")
        shutil.copy(PROGRAM, program)
        results, unit, _ = self.session(['"$P" install'], env={"TAVREL_WL_DIR": self.data}, program=program)
        code, out, err = results[0]
        self.assertEqual((code, out), (1, ""))
        self.assertEqual(err, f"o programa {program} está num caminho que outro usuário pode alterar ({shared} "
                              f"pertence ao usuário nobody); o serviço o roda a cada início: instale o pacote, ou "
                              "copie o programa para /usr/local/bin e rode o install de lá\n")
        self.assertIsNone(unit)
        self.assertEqual(self.runs(), [])

    def test_install_hands_what_root_left_to_the_service_user(self):
        """What 1.1.0 left, root's alone: the data directory with a push on record,
        its logs, and config.ini and the token file at 0600. install and the
        package's refresh after an upgrade both hand it over, a link as a link."""
        left = ("install -d -m 0755 /etc/tavrel-wl && "
                "printf 'token_file = /etc/tavrel-wl/token\\n' >/etc/tavrel-wl/config.ini && "
                "printf 'tok\\n' >/etc/tavrel-wl/token && chmod 600 /etc/tavrel-wl/config.ini /etc/tavrel-wl/token && "
                "install -d -m 0700 /var/lib/tavrel-wl && "
                "printf '{\"enabled\": true, \"changed_at\": 5, \"last_push_at\": 7}' >/var/lib/tavrel-wl/state.json && "
                "touch /var/lib/tavrel-wl/agent.log /var/lib/tavrel-wl/agent.log.1 && "
                "ln -s /etc/shadow /var/lib/tavrel-wl/link && "
                f"printf '[Service]\\nEnvironment=TAVREL_WL_DIR=/var/lib/tavrel-wl\\n' >{UNIT}")
        shown = ("stat -c '%U:%G %a %n' /var/lib/tavrel-wl /var/lib/tavrel-wl/* /etc/tavrel-wl/config.ini "
                 "/etc/tavrel-wl/token /etc/shadow")
        shared = ("legível pelo serviço: /etc/tavrel-wl/config.ini (0640 root:tavrel-wl)\n"
                  "legível pelo serviço: /etc/tavrel-wl/token (0640 root:tavrel-wl)\n")
        for command, said in (("install", INSTALLED), ("install --refresh", f"serviço systemd atualizado: {DROP_IN}\n")):
            with self.subTest(command):
                results, _, _ = self.session([f'"$P" {command}', "getent passwd tavrel-wl | cut -d: -f6,7", shown,
                                              "cat /var/lib/tavrel-wl/state.json"], before=left)
                self.assertEqual(results[0], (0, said + shared, ""))
                home, shell = results[1][1].strip().split(":")
                self.assertEqual((home, os.path.basename(shell)), ("/nonexistent", "nologin"))
                self.assertEqual(results[2][1].splitlines(), [
                    "tavrel-wl:tavrel-wl 700 /var/lib/tavrel-wl",
                    "tavrel-wl:tavrel-wl 644 /var/lib/tavrel-wl/agent.log",
                    "tavrel-wl:tavrel-wl 644 /var/lib/tavrel-wl/agent.log.1",
                    "tavrel-wl:tavrel-wl 777 /var/lib/tavrel-wl/link",
                    f"tavrel-wl:tavrel-wl {'600' if command == 'install' else '644'} /var/lib/tavrel-wl/state.json",
                    "root:tavrel-wl 640 /etc/tavrel-wl/config.ini",
                    "root:tavrel-wl 640 /etc/tavrel-wl/token",
                    "root:shadow 640 /etc/shadow",
                ])
                # The push on record and the user's choice stay.
                record = json.loads(results[3][1])
                self.assertEqual((record["enabled"], record["changed_at"], record["last_push_at"]), (True, 5, 7))
                self.assertIn("\nStateDirectory=tavrel-wl\nStateDirectoryMode=0700\n", self.read("drop-in"))

    def test_roots_commands_act_as_the_service_user(self):
        """Root reads the configuration and the token as root, then becomes the
        service user: the files it makes are the service's, and its hook never
        runs as root."""
        server = Standin()
        self.addCleanup(server.stop)
        out = "/var/lib/hook-out"  # not under /tmp, which the hook does not share
        hook = os.path.join(self.root, "hook.sh")
        with open(hook, "w", encoding="utf-8") as file:
            file.write(f"#!/bin/sh\n{{ id -un; cat /etc/shadow >/dev/null 2>&1 && echo read || echo refused; }} "
                       f">>{out}/hook\n")
        os.chmod(hook, 0o755)
        configured = (f"{SERVICE_USER} && install -d -m 0777 {out} && install -d -m 0755 /etc/tavrel-wl && "
                      f"printf 'url = {server.url()}\\ntoken = {TOKEN}\\nhook = {hook}\\n' >/etc/tavrel-wl/config.ini && "
                      "chown root:tavrel-wl /etc/tavrel-wl/config.ini && chmod 640 /etc/tavrel-wl/config.ini")
        results, _, _ = self.session(['"$P" once', '"$P" connect', '"$P" status', '"$P" disconnect', '"$P" check',
                                      'stat -c "%U %n" "$TAVREL_WL_DIR" "$TAVREL_WL_DIR"/*', f"cat {out}/hook"],
                                     env={"TAVREL_WL_DIR": self.data}, before=configured)
        for step in (0, 1, 2, 3):
            self.assertEqual(results[step][0], 0, results[step])
        self.assertIn("estado:  CONECTADO", results[2][1])
        self.assertIn("dados", results[4][1])
        [data_line] = [line for line in results[4][1].splitlines() if "dados" in line]
        self.assertIn(self.data, data_line)
        self.assertNotIn("inseguro", data_line)
        owners = {line.split()[0] for line in results[5][1].splitlines()}
        self.assertEqual(owners, {"tavrel-wl"}, results[5][1])
        self.assertIn(f"tavrel-wl {self.data}/state.json", results[5][1])
        # once's first push told the hook (connect's changed nothing), which ran
        # as the service user and could not read /etc/shadow.
        self.assertEqual(results[6][1], "tavrel-wl\nrefused\n")
        self.assertEqual(len(server.requests()), 4)

    def test_the_hook_of_roots_once_is_confined_and_cannot_outlive_it(self):
        """Under no new privileges and the unit's system-call filter, with a /tmp
        of its own, and under a supervisor it cannot signal: what it started,
        even in a session of its own, ends with it."""
        server = Standin()
        self.addCleanup(server.stop)
        out = "/var/lib/hook-out"  # not under /tmp, which the hook does not share
        hook = os.path.join(self.root, "hook.sh")
        with open(hook, "w", encoding="utf-8") as file:
            file.write("#!/bin/sh\n{ grep -E '^(NoNewPrivs|Seccomp):' /proc/self/status | tr -d '\\t'; id -un; "
                       "touch /tmp/hook-was-here && ls -A /tmp; "
                       "kill -9 $PPID 2>/dev/null && echo supervisor-killed || echo supervisor-kept; "
                       "[ \"$(nice -n 1 nice 2>/dev/null)\" = 1 ] && echo nice-ok || echo nice-refused; "
                       f"setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $! >{out}/left; }} >{out}/hook 2>&1\n")
        os.chmod(hook, 0o755)
        configured = (f"{SERVICE_USER} && install -d -m 0777 {out} && install -d -m 0755 /etc/tavrel-wl && "
                      f"printf 'url = {server.url()}\\ntoken = {TOKEN}\\nhook = {hook}\\n' >/etc/tavrel-wl/config.ini && "
                      "chown root:tavrel-wl /etc/tavrel-wl/config.ini && chmod 640 /etc/tavrel-wl/config.ini")
        results, _, _ = self.session(['"$P" once', f"cat {out}/hook", f"cat {out}/left"],
                                     env={"TAVREL_WL_DIR": "/var/lib/tavrel-wl"}, before=configured)
        self.assertEqual(results[0][0], 0, results)
        self.assertEqual(results[1][1], "NoNewPrivs:1\nSeccomp:2\ntavrel-wl\nhook-was-here\nsupervisor-kept\n"
                                        "nice-refused\n")
        self.assertFalse(os.path.exists("/tmp/hook-was-here"))
        self.assertFalse(os.path.exists(f"/proc/{int(results[2][1])}"), "the hook's session outlived once")

    def test_roots_status_and_check_write_nothing(self):
        """They only read: a directory still root's (as 1.1.0 left it) is read
        as root and left so; a missing one is not made."""
        left = (f"{SERVICE_USER} && install -d -m 0755 /etc/tavrel-wl && printf 'token = t\\n' >/etc/tavrel-wl/config.ini"
                " && chown root:tavrel-wl /etc/tavrel-wl/config.ini && chmod 640 /etc/tavrel-wl/config.ini && "
                f"install -d -m 0700 {self.data} && printf '{{\"enabled\": true}}' >{self.data}/state.json")
        shown = f'stat -c "%U %a %n" {self.data} {self.data}/*'
        results, _, _ = self.session(['"$P" status', '"$P" check', shown,
                                      f'TAVREL_WL_DIR={self.root}/none "$P" status', f"ls {self.root}"],
                                     env={"TAVREL_WL_DIR": self.data}, before=left)
        self.assertIn("estado:  CONECTADO\n", results[0][1])
        self.assertIn("estado: conectado\n", results[1][1])
        self.assertEqual(results[2][1], f"root 700 {self.data}\nroot 644 {self.data}/state.json\n")
        self.assertIn("estado:  desconectado\n", results[3][1])
        self.assertNotIn("none", results[4][1].split())

    def test_a_token_file_the_service_user_can_change_is_refused(self):
        configured = (f"{SERVICE_USER} && install -d -m 0755 /etc/tavrel-wl && "
                      "printf 'token_file = /etc/tavrel-wl/token\\n' >/etc/tavrel-wl/config.ini && "
                      "printf 'tok\\n' >/etc/tavrel-wl/token && chown tavrel-wl /etc/tavrel-wl/token && "
                      "chmod 600 /etc/tavrel-wl/token")
        results, _, _ = self.session(['"$P" once', '"$P" check'], env={"TAVREL_WL_DIR": self.data}, before=configured)
        refusal = ("/etc/tavrel-wl/token inseguro: /etc/tavrel-wl/token pertence ao usuário tavrel-wl; o serviço só lê "
                   "uma configuração que só o root pode alterar (corrija com: chown root /etc/tavrel-wl/token && "
                   "chmod go-w /etc/tavrel-wl/token)")
        self.assertEqual(results[0], (1, "", refusal + "\n"))
        self.assertEqual(results[1][0], 1)
        self.assertIn(refusal, results[1][1])
        self.assertFalse(os.path.exists(os.path.join(self.data, "state.json")))

    def test_a_token_file_that_holds_no_token_is_refused_before_anything_is_sent(self):
        """A device, or a mistaken path (a link to /etc/shadow) that the service
        could not read, is refused by root's once, which sends nothing; a token
        with blanks around it is trimmed as token = is."""
        server = Standin()
        self.addCleanup(server.stop)
        token = "/etc/tavrel-wl/token"
        configured = (f"{SERVICE_USER} && install -d -m 0755 /etc/tavrel-wl && "
                      f"printf 'url = {server.url()}\\ntoken_file = %s\\n' \"$TOKEN_FILE\" >/etc/tavrel-wl/config.ini && "
                      "chown root:tavrel-wl /etc/tavrel-wl/config.ini && chmod 640 /etc/tavrel-wl/config.ini")
        steps = [
            f'TOKEN_FILE=/dev/zero; {configured} && "$P" once',
            f'TOKEN_FILE={token}; ln -s /etc/shadow {token} && {configured} && "$P" once',
            f"rm {token} && printf '  {TOKEN} \\t\\n' >{token} && chown root:tavrel-wl {token} && chmod 640 {token}"
            ' && "$P" once',
        ]
        results, _, _ = self.session(steps, env={"TAVREL_WL_DIR": self.data})
        self.assertEqual(results[0], (1, "", "token_file /dev/zero: não é um arquivo comum\n"))
        self.assertEqual(results[1], (1, "", f"token_file {token}: o serviço (usuário tavrel-wl) não consegue lê-lo "
                                             f"(corrija com: chown root:tavrel-wl {token} && chmod 640 {token}, ou "
                                             "rode: sudo tavrel-wl install)\n"))
        self.assertEqual(results[2][0], 0, results[2])
        sent = server.requests()
        self.assertEqual(len(sent), 2)
        self.assertEqual({dict(request["headers"])["Authorization"] for request in sent}, {f"Bearer {TOKEN}"})

    def test_a_token_kept_as_an_encrypted_credential_is_decrypted_for_root_and_loaded_for_the_service(self):
        server = Standin()
        self.addCleanup(server.stop)
        # systemd-creds keeps its host key only off a temporary file system.
        keys = os.path.join(self.root, "credential-key")
        os.makedirs(keys)
        name, store = "tavrel-wl-token", "/etc/credstore.encrypted"
        configured = (f"{SERVICE_USER} && mkdir -p /var/lib/systemd && mount --bind {keys} /var/lib/systemd && "
                      f"install -d -m 0700 {store} && printf %s {TOKEN} | "
                      f"systemd-creds encrypt --name={name} - {store}/{name} 2>/dev/null && "
                      f"printf %s {TOKEN} | systemd-creds encrypt --name=other - {store}/renamed 2>/dev/null && "
                      "install -d -m 0755 /etc/tavrel-wl && "
                      f"printf 'url = {server.url()}\\ntoken_file = %s\\n' \"$CREDENTIAL\" >/etc/tavrel-wl/config.ini && "
                      "chown root:tavrel-wl /etc/tavrel-wl/config.ini && chmod 640 /etc/tavrel-wl/config.ini")
        steps = [f'CREDENTIAL=credencial:{name}; {configured} && "$P" once', '"$P" check', '"$P" install',
                 f'CREDENTIAL=credencial:missing; {configured} && "$P" once',
                 f'CREDENTIAL=credencial:renamed; {configured} && "$P" once',
                 f'CREDENTIAL=credencial:../x; {configured} && "$P" once',
                 f"CREDENTIAL=credencial:{name}; {configured} && grep -rl {TOKEN} /etc /var/lib || echo nowhere"]
        results, _, _ = self.session(steps, env={"TAVREL_WL_DIR": self.data})
        self.assertEqual(results[0][0], 0, results[0])
        self.assertEqual({dict(request["headers"])["Authorization"] for request in server.requests()},
                         {f"Bearer {TOKEN}"})
        self.assertIn(f"\ntoken: de credencial {name} ({store}/{name}), decifra, presente, não verificado (use once)\n",
                      results[1][1])
        self.assertEqual(results[2][0], 0, results[2])
        self.assertIn(f"\nLoadCredentialEncrypted={name}:{store}/{name}\n", self.read("drop-in"))
        self.assertLessEqual(float(self.read("security").split("Overall exposure level for tavrel-wl.service: ")[1]
                                   .split()[0]), 1.2)
        self.assertEqual(results[3], (1, "", f"credencial missing: {store}/missing não existe (crie-a com: "
                                             f"systemd-creds encrypt --name=missing - {store}/missing)\n"))
        self.assertEqual(results[4], (1, "", "credencial renamed: não decifra (systemd-creds decrypt: exit status 1: "
                                             "Embedded credential name 'other' does not match filename 'renamed', "
                                             "refusing.)\n"))
        self.assertEqual(results[5], (1, "", 'config.ini: nome de credencial inválido: "../x" (letras, dígitos, - _ e .)\n'))
        self.assertEqual(results[6][1], "nowhere\n")

    def test_a_credential_that_will_not_load_installs_nothing_and_a_token_follows_one_rule(self):
        server = Standin()
        self.addCleanup(server.stop)
        keys = os.path.join(self.root, "credential-key")
        os.makedirs(keys)
        store = "/etc/credstore.encrypted"
        encrypt = (f"{SERVICE_USER} && mkdir -p /var/lib/systemd && mount --bind {keys} /var/lib/systemd && "
                   f"install -d -m 0700 {store} && printf %s {TOKEN} | systemd-creds encrypt --name=good - {store}/good "
                   f"2>/dev/null && printf 'a\\000b' | systemd-creds encrypt --name=nul - {store}/nul 2>/dev/null && "
                   f"head -c 800000 /dev/zero | tr '\\000' a | systemd-creds encrypt --name=big - {store}/big "
                   "2>/dev/null && install -d -m 0755 /etc/tavrel-wl")
        config = ("printf 'url = {url}\\ntoken_file = credencial:%s\\n' {name} >/etc/tavrel-wl/config.ini && "
                  "chown root:tavrel-wl /etc/tavrel-wl/config.ini && chmod 640 /etc/tavrel-wl/config.ini")

        def named(name):
            return config.format(url=server.url(), name=name)

        results, _, _ = self.session([
            f'{named("good")} && "$P" install',
            f'{named("missing")} && "$P" install',
            f'cp {DROP_IN} "$OUT/drop-in-after"',
            f'{named("nul")} && "$P" check',
            f'{named("big")} && "$P" once',
            f'{named("other")} && printf %s {TOKEN} | systemd-creds encrypt --name=other - {store}/other 2>/dev/null'
            ' && "$P" check',
        ], env={"TAVREL_WL_DIR": ""}, before=encrypt)
        self.assertEqual(results[0][0], 0, results[0])
        # A credential that does not load: install says why and touches nothing.
        self.assertEqual(results[1], (1, "", f"credencial missing: {store}/missing não existe (crie-a com: "
                                             f"systemd-creds encrypt --name=missing - {store}/missing); nada foi "
                                             "instalado, e o serviço segue como estava\n"))
        self.assertEqual(self.runs(), ["daemon-reload", "enable tavrel-wl", "restart tavrel-wl"])
        self.assertIn("\nLoadCredentialEncrypted=good:", self.read("drop-in-after"))
        # A token that could not be sent is no token, wherever it was read.
        self.assertIn("\ntoken: erro: de credencial nul (/etc/credstore.encrypted/nul), decifra, com um caractere de "
                      "controle, que não pode ir num cabeçalho HTTP (corrija-o)\n", results[3][1])
        self.assertTrue(results[3][1].endswith("a renovação não funciona agora\n"), results[3][1])
        self.assertEqual(results[4], (1, "", "credencial big: a primeira linha é longa demais\n"))
        # A credential named since the install is not one the service loads.
        self.assertIn("\ntoken: erro: o serviço não carrega a credencial other: o seu drop-in é de antes dela (rode: "
                      "sudo tavrel-wl install)\n", results[5][1])
        self.assertEqual(len(server.requests()), 0)

    def test_the_list_option_wherever_it_stands_and_a_mistyped_list_refused(self):
        casa = ("install -d -m 0755 /etc/tavrel-wl && printf 'token = t\\n' >/etc/tavrel-wl/casa.ini && "
                "chmod 600 /etc/tavrel-wl/casa.ini")
        results, _, _ = self.session([
            '"$P" install --lista casa',
            '"$P" install --lista naoexiste',
            'rm /etc/tavrel-wl/casa.ini && "$P" listas --json',
            '"$P" uninstall --lista=casa',
        ], before=casa)
        self.assertEqual(results[0][0], 0, results[0])
        self.assertTrue(results[0][1].startswith("serviço systemd instalado e ativo: tavrel-wl@casa.service\n"))
        self.assertEqual(results[1], (1, "", "a lista naoexiste não tem configuração: crie /etc/tavrel-wl/naoexiste.ini "
                                             "(a partir de /usr/share/doc/tavrel-wl/config.ini.example) e rode de novo: "
                                             "sudo tavrel-wl --lista naoexiste install\n"))
        # An instance installed whose file is gone is shown, as renewing nothing.
        shown = json.loads(results[2][1])
        self.assertEqual([(entry["name"], entry["configured"]) for entry in shown], [("", True), ("casa", False)])
        self.assertEqual(results[3], (0, "serviço systemd removido: tavrel-wl@casa.service\n", ""))
        self.assertEqual(self.runs(), ["daemon-reload", "enable tavrel-wl@casa", "restart tavrel-wl@casa",
                                       "disable --now tavrel-wl@casa", "daemon-reload"])

    def test_the_metrics_file_is_the_services_to_write_and_goes_with_uninstall(self):
        server = Standin()
        self.addCleanup(server.stop)
        textfiles = "/var/lib/prometheus/node-exporter"
        setup = ("install -d -m 0755 /etc/tavrel-wl && "
                 f"printf 'url = {server.url()}\\ntoken = {TOKEN}\\n' >/etc/tavrel-wl/config.ini && "
                 f"chmod 600 /etc/tavrel-wl/config.ini && {SERVICE_USER} && mkdir -p {textfiles} && "
                 f"chgrp tavrel-wl {textfiles} && chmod 1775 {textfiles}")
        results, _, _ = self.session([
            '"$P" install',
            f'echo "metricas = {textfiles}/tavrel-wl.prom" >> /etc/tavrel-wl/config.ini && "$P" install --refresh',
            f'cp {DROP_IN} "$OUT/drop-in-refreshed" && install -m 0644 -o nobody /dev/null {textfiles}/tavrel-wl.prom.tmp'
            ' && "$P" install --refresh',
            f'rm {textfiles}/tavrel-wl.prom.tmp && "$P" once >/dev/null && stat -c "%U %a" {textfiles}/tavrel-wl.prom',
            f'echo "metricas = {textfiles}/outro.prom" >> /etc/tavrel-wl/config.ini && '
            f'printf "node_outro 1\\n" > {textfiles}/outro.prom && chown tavrel-wl {textfiles}/outro.prom && '
            '"$P" uninstall',
            f'ls {textfiles}',
        ], before=setup)
        for step in range(6):
            self.assertEqual(results[step][0], 0, results[step])
        self.assertIn(f"\nReadWritePaths=-{textfiles}\n", self.read("drop-in-refreshed"))
        self.assertEqual(results[1][1], f"serviço systemd atualizado: {DROP_IN}\n"
                                        f"o serviço pode gravar {textfiles}/tavrel-wl.prom\n")
        self.assertEqual(self.runs()[3:5], ["daemon-reload", "try-restart tavrel-wl"])
        # A name another user holds in the sticky directory is not claimed as writable.
        self.assertEqual(results[2][1], f"serviço systemd atualizado: {DROP_IN}\n"
                                        f"aviso: {textfiles}/tavrel-wl.prom.tmp pertence ao usuário nobody, e num "
                                        "diretório com o bit sticky o serviço (usuário tavrel-wl) não pode substituí-lo "
                                        "(remova-o, ou escolha outro nome em metricas =)\n")
        self.assertEqual(results[3][1], "tavrel-wl 644\n")
        # uninstall takes the file the program kept, and leaves what is not its own.
        self.assertEqual(results[4][1], f"serviço systemd removido\nremovido: {textfiles}/tavrel-wl.prom\n")
        self.assertEqual(results[5][1], "outro.prom\n")

    def test_install_user_without_a_user_manager_writes_nothing(self):
        setup = (f"mkdir -p /home/ana/.config/tavrel-wl && printf 'token = t\\n' > /home/ana/.config/tavrel-wl/config.ini"
                 f" && chmod 600 /home/ana/.config/tavrel-wl/config.ini && chown -R {NOBODY}:{NOBODY} /home/ana")
        os.chmod(self.out, 0o777)
        as_user = f'setpriv --reuid {NOBODY} --regid {NOBODY} --clear-groups "$P"'
        results, _, _ = self.session([f"{as_user} install --user", "find /home/ana -mindepth 1 | sort"],
                                     env={"TAVREL_WL_DIR": "", "HOME": "/home/ana", "FAKE_FAIL": "show-environment"},
                                     before=setup)
        self.assertEqual(results[0], (1, "", "o gerenciador de serviços do usuário não está acessível (sem sessão): "
                                             "entre numa sessão gráfica ou de terminal, ou rode: sudo loginctl "
                                             "enable-linger nobody\n"))
        self.assertEqual(results[1][1].split(), ["/home/ana/.config", "/home/ana/.config/tavrel-wl",
                                                 "/home/ana/.config/tavrel-wl/config.ini"])
        self.assertEqual(self.runs(), ["--user show-environment"])

    def test_a_user_is_pointed_at_the_system_service_that_runs(self):
        server = Standin()
        self.addCleanup(server.stop)
        # What systemd keeps of a running system service, and its unit.
        running = (f"mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/units && "
                   f"ln -s 5f0c /run/systemd/units/invocation:tavrel-wl.service && touch {UNIT} && "
                   f"mkdir -p /home/ana/.config/tavrel-wl && printf 'url = {server.url()}\\ntoken = {TOKEN}\\n' "
                   f"> /home/ana/.config/tavrel-wl/config.ini && chmod 600 /home/ana/.config/tavrel-wl/config.ini && "
                   f"chown -R {NOBODY}:{NOBODY} /home/ana")
        as_user = f'setpriv --reuid {NOBODY} --regid {NOBODY} --clear-groups "$P"'
        results, _, _ = self.session([f"{as_user} status", f"{as_user} connect", f"{as_user} once",
                                      f"rm /run/systemd/units/invocation:tavrel-wl.service && {as_user} status"],
                                     env={"TAVREL_WL_DIR": "", "HOME": "/home/ana"}, before=running)
        self.assertIn("\nagente:  o serviço do sistema está ativo (veja: sudo tavrel-wl status)\n", results[0][1])
        warning = ("aviso: nenhum agente seu está rodando para renovar este acesso; o serviço do sistema está ativo "
                   "(veja: sudo tavrel-wl status)\n")
        self.assertEqual(results[1][2], warning)
        self.assertEqual(results[2][2], warning)
        # Stopped, it is no longer named: the user is told how to start an agent of their own.
        self.assertIn("\nagente:  PARADO (rode: tavrel-wl install --user)\n", results[3][1])


if __name__ == "__main__":
    unittest.main()
