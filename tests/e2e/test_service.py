"""install and uninstall, as root inside a private mount namespace: a tmpfs
lies over /etc/systemd/system and /var/lib, and a fake systemctl that records
its arguments comes first on PATH. The real system is never touched."""

import os
import shutil
import stat
import subprocess
import tempfile
import textwrap
import time
import unittest

from harness import PROGRAM, IS_ROOT, NOBODY

UNIT = "/etc/systemd/system/tavrel-wl.service"
INSTALLED = f"serviço systemd instalado e ativo: {UNIT}\n"
FAKE_SYSTEMCTL = """#!/bin/sh
echo "$*" >> "$FAKE_LOG"
case " $FAKE_FAIL " in *" $1 "*) printf '  Failed to %s unit: boom  \\n' "$1"; exit 3;; esac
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

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def session(self, steps, env=None, program=PROGRAM, before="", cwd=None):
        """Runs the shell steps in a fresh namespace; $P is the program. Returns
        (list of (status, stdout, stderr) per step, the unit text or None, unit mode)."""
        script = [
            "set -u",
            # Without these mounts the steps would reach the real system: stop instead.
            "mount -t tmpfs tmpfs /etc/systemd/system || exit 97",
            "mount -t tmpfs tmpfs /var/lib || exit 97",
            "mount -t tmpfs tmpfs /home || exit 97",
            before,
        ]
        for i, step in enumerate(steps):
            script.append(f'{step} >"$OUT/{i}.out" 2>"$OUT/{i}.err"; echo $? >"$OUT/{i}.rc"')
        script += [
            f'if [ -f {UNIT} ]; then cp {UNIT} "$OUT/unit"; stat -c %a {UNIT} >"$OUT/mode";'
            f' systemd-analyze verify {UNIT} >"$OUT/verify" 2>&1; echo $? >>"$OUT/verify"; fi',
            'if [ -d /var/lib/tavrel-wl ]; then cp -r /var/lib/tavrel-wl "$OUT/varlib"; fi',
        ]
        environment = {
            "PATH": f"{self.bin}:/usr/sbin:/usr/bin:/sbin:/bin",
            "OUT": self.out, "FAKE_LOG": self.runs_log, "P": program, "HOME": "/root",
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
        results, unit, mode = self.session(['umask 022; "$P" install'], env={"TAVREL_WL_DIR": self.data})
        self.assertEqual(results[0], (0, INSTALLED, ""))
        real = os.path.realpath(PROGRAM)
        self.assertEqual(unit, expected_unit(real, f"TAVREL_WL_DIR={self.data}", self.data))
        self.assertEqual(mode, "644")
        self.assertEqual(self.read("verify"), "0\n")
        self.assertEqual(self.runs(), ["daemon-reload", "enable --now tavrel-wl", "restart tavrel-wl"])
        self.assertEqual(stat.S_IMODE(os.stat(self.data).st_mode), 0o700)
        state = self.state(self.data)
        self.assertTrue(state["enabled"])
        self.assertGreater(state["changed_at"], time.time() - 60)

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
        self.assertEqual(results[0], (1, "", "systemctl enable --now tavrel-wl: exit status 3 Failed to enable unit: boom\n"))
        self.assertEqual(self.runs(), ["daemon-reload", "enable --now tavrel-wl"])
        self.assertIsNotNone(unit)
        self.assertTrue(self.state(self.data)["enabled"])

    def test_without_systemctl_the_unit_and_state_are_written_first(self):
        results, unit, _ = self.session(['PATH=/nonexistent "$P" install'], env={"TAVREL_WL_DIR": self.data})
        code, out, err = results[0]
        self.assertEqual((code, out), (1, ""))
        self.assertTrue(err.startswith("systemctl daemon-reload: "), err)
        self.assertTrue(err.endswith(" \n"), err)
        self.assertIsNotNone(unit)
        self.assertTrue(self.state(self.data)["enabled"])

    def test_uninstall(self):
        results, unit, _ = self.session(['"$P" uninstall'])
        self.assertEqual(results[0], (0, "serviço systemd removido\n", ""))
        self.assertEqual(self.runs(), ["disable --now tavrel-wl", "daemon-reload"])
        os.remove(self.runs_log)
        results, unit, _ = self.session(['"$P" install', '"$P" uninstall'], env={"TAVREL_WL_DIR": self.data})
        self.assertEqual([r[0] for r in results], [0, 0])
        self.assertIsNone(unit)
        self.assertEqual(self.runs()[3:], ["disable --now tavrel-wl", "daemon-reload"])
        self.assertTrue(self.state(self.data)["enabled"])  # uninstall leaves the state alone

    def test_only_root_may_install(self):
        results, unit, _ = self.session([f'setpriv --reuid {NOBODY} --regid {NOBODY} --clear-groups "$P" install'],
                                        env={"TAVREL_WL_DIR": self.data})
        self.assertEqual(results[0], (1, "", "no Linux o serviço systemd precisa ser instalado como root\n"))
        self.assertIsNone(unit)
        self.assertEqual(self.runs(), [])
        self.assertFalse(os.path.exists(self.data))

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


if __name__ == "__main__":
    unittest.main()
