"""A desktop user's own agent under a real user manager: a user with
linger, install --user, the commands without root, an upgrade that the
running agent follows, and uninstall --user."""

import os
import time
import unittest

from guest import SHARE_IN_GUEST, GuestTest
from test_lifecycle import PORT, TOKEN, prepare_guest, requests, wait_for_pushes_after

USER = "ana"
# The package's unit, which install --user enables: nothing of it is written in the home.
UNIT = "/usr/lib/systemd/user/tavrel-wl.service"
HOME_UNIT = f"/home/{USER}/.config/systemd/user/tavrel-wl.service"
LOG = f"/home/{USER}/.local/share/tavrel-wl/agent.log"


class UserService(GuestTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            prepare_guest(cls.guest)
            cls.guest.run(f"dpkg -i {SHARE_IN_GUEST}/tavrel-wl.deb >/dev/null")
            cls.guest.run(f"useradd -m {USER} && loginctl enable-linger {USER}")
            cls.uid = cls.guest.run(f"id -u {USER}").stdout.strip()
            cls.guest.wait_for(f"systemctl is-active -q user@{cls.uid}.service && test -S /run/user/{cls.uid}/bus", 30)
            cls.guest.run(f"install -d -m 0700 /home/{USER}/.config/tavrel-wl && "
                          f"printf 'url = https://localhost:{PORT}/update.php\\ntoken = {TOKEN}\\n' "
                          f"> /home/{USER}/.config/tavrel-wl/config.ini && "
                          f"chmod 600 /home/{USER}/.config/tavrel-wl/config.ini && chown -R {USER}: /home/{USER}/.config")
        except Exception:
            cls.guest.shutdown()
            raise

    def as_user(self, command, check=True):
        return self.guest.run(command, user=USER, check=check)

    def main_pid(self):
        return self.as_user("systemctl --user show -p MainPID --value tavrel-wl").stdout.strip()

    def test_1_root_and_users_are_pointed_at_their_own_service(self):
        refused = self.guest.run("tavrel-wl install --user", check=False)
        self.assertEqual((refused.returncode, refused.stdout, refused.stderr),
                         (1, "", "como root, use: tavrel-wl install (o serviço do sistema)\n"))
        refused = self.as_user("tavrel-wl install", check=False)
        self.assertEqual((refused.returncode, refused.stderr),
                         (1, "no Linux o serviço systemd precisa ser instalado como root "
                             "(para um agente só seu: tavrel-wl install --user)\n"))
        status = self.as_user("tavrel-wl status").stdout
        self.assertIn("\nagente:  PARADO (rode: tavrel-wl install --user)\n", status)

    def test_1b_without_a_user_manager_install_user_writes_nothing(self):
        self.guest.run("id bob >/dev/null 2>&1 || useradd -m bob")
        home = self.guest.run("find /home/bob | sort").stdout
        # No session and no linger: bob's manager does not run.
        refused = self.guest.run("runuser -u bob -- env HOME=/home/bob tavrel-wl install --user", check=False)
        self.assertEqual((refused.returncode, refused.stdout, refused.stderr),
                         (1, "", "o gerenciador de serviços do usuário não está acessível (sem sessão): entre numa "
                                 "sessão gráfica ou de terminal, ou rode: sudo loginctl enable-linger bob\n"))
        # No unit, no state switched on: the home is as it was.
        self.assertEqual(self.guest.run("find /home/bob | sort").stdout, home)

    def test_2_install_user_starts_the_users_agent_which_pushes(self):
        # A unit the program wrote, enabled, as install --user of 1.1.0 left it
        # (or one for a data directory of one's own), gives way to the package's.
        self.as_user(f"TAVREL_WL_DIR=/home/{USER}/.local/share/tavrel-wl tavrel-wl install --user >/dev/null")
        self.guest.run(f"test -f {HOME_UNIT}")
        started = time.time()
        installed = self.as_user("tavrel-wl install --user")
        self.assertEqual((installed.stdout, installed.stderr),
                         (f"serviço systemd do usuário instalado e ativo: {UNIT}\n", ""))
        self.guest.run(f"! test -e {HOME_UNIT}")
        self.assertEqual(self.guest.run(f"readlink /home/{USER}/.config/systemd/user/default.target.wants/tavrel-wl.service")
                         .stdout, f"{UNIT}\n")
        shown = self.as_user("systemctl --user show -p Type,ActiveState,SubState tavrel-wl").stdout
        self.assertEqual(shown, "Type=notify\nActiveState=active\nSubState=running\n")
        wait_for_pushes_after(self.guest, started, 20)
        status = self.as_user("tavrel-wl status").stdout
        self.assertIn("estado:  CONECTADO\nagente:  rodando\n", status)
        self.assertIn(f"config:  /home/{USER}/.config/tavrel-wl/config.ini\n", status)

    def test_2b_a_named_list_runs_as_an_instance_of_the_packages_user_template(self):
        self.as_user(f"cp /home/{USER}/.config/tavrel-wl/config.ini /home/{USER}/.config/tavrel-wl/casa.ini")
        started = time.time()
        installed = self.as_user("tavrel-wl --lista casa install --user")
        self.assertEqual(installed.stdout, "serviço systemd do usuário instalado e ativo: "
                                           "/usr/lib/systemd/user/tavrel-wl@.service\n")
        self.as_user("systemctl --user is-active -q tavrel-wl@casa")
        self.guest.wait_for(f"grep -q '\"ok\": true' /home/{USER}/.local/share/tavrel-wl/casa/state.json", 30)
        self.assertGreater(max(request["time"] for request in requests(self.guest)), started)
        # Beside the unnamed list's agent, which goes on as it was.
        self.as_user("systemctl --user is-active -q tavrel-wl")
        self.assertEqual(self.as_user("tavrel-wl --lista casa uninstall --user").stdout,
                         "serviço systemd do usuário removido\n")
        self.assertNotEqual(self.as_user("systemctl --user is-active -q tavrel-wl@casa", check=False).returncode, 0)
        self.as_user("systemctl --user is-active -q tavrel-wl")

    def test_3_the_user_connects_and_disconnects_without_root(self):
        disconnected = self.as_user("tavrel-wl disconnect")
        self.assertTrue(disconnected.stdout.endswith("desconectado — o acesso cai sozinho em até 10 min\n"),
                        disconnected.stdout)
        self.assertIn("estado:  desconectado", self.as_user("tavrel-wl status").stdout)
        connected = self.as_user("tavrel-wl connect")
        # The user's agent is alive: no warning that nothing will renew.
        self.assertEqual(connected.stderr, "")
        self.assertTrue(connected.stdout.endswith("conectado — acesso liberado; renovando a cada 5m0s\n"))

    def test_4_an_upgrade_is_followed_by_the_running_agent(self):
        before = self.main_pid()
        self.guest.run(f"dpkg -i {SHARE_IN_GUEST}/tavrel-wl.deb >/dev/null")
        # At its next tick it runs the new program in its place, as the same
        # process; it may have done so before dpkg returned.
        self.guest.wait_for(f"grep -q 'programa atualizado (/usr/bin/tavrel-wl): reiniciando o agente' {LOG} && "
                            f"! readlink /proc/{before}/exe | grep -q deleted", 30)
        self.assertEqual(self.main_pid(), before)
        self.assertEqual(self.as_user("systemctl --user is-active tavrel-wl").stdout, "active\n")

    def test_5_uninstall_user_removes_it_and_tolerates_what_is_gone(self):
        for _ in range(2):
            removed = self.as_user("tavrel-wl uninstall --user")
            self.assertEqual(removed.stdout, "serviço systemd do usuário removido\n")
        self.guest.run(f"! test -e {HOME_UNIT} && test -f {UNIT}")
        self.assertEqual(self.as_user("systemctl --user is-enabled tavrel-wl", check=False).stdout, "disabled\n")
        self.assertNotEqual(self.as_user("systemctl --user is-active -q tavrel-wl", check=False).returncode, 0)
        self.assertIn("agente:  PARADO (rode: tavrel-wl install --user)", self.as_user("tavrel-wl status").stdout)

    def test_6_a_purged_program_ends_the_users_agent(self):
        """The package does not walk users' homes: the agent sees its program
        gone and ends; its unit then stays inactive."""
        self.as_user("tavrel-wl install --user")
        self.guest.wait_for(f"grep -q 'push v6' {LOG}", 20)
        self.guest.run("dpkg -P tavrel-wl >/dev/null")
        purged = time.time()
        self.guest.wait_for(f"grep -q 'programa removido: encerrando o agente' {LOG}", 40)
        ended = time.time() - purged
        seen = len(requests(self.guest))
        # systemd tries to start it again after RestartSec, and its condition keeps it down.
        self.guest.wait_for("systemctl --user show -p ConditionResult --value tavrel-wl | grep -qx no", 40, user=USER)
        self.assertNotEqual(self.as_user("systemctl --user is-active -q tavrel-wl", check=False).returncode, 0)
        self.assertEqual(len(requests(self.guest)), seen, "a request after the program was removed")
        # Nothing of the program's stays in the home but the link that enabled it, pointing nowhere.
        self.assertEqual(self.guest.run(f"find /home/{USER} -name 'tavrel-wl.service' -not -type l").stdout, "")
        print(f"\npurge → agent ended {ended:.1f} s")


if __name__ == "__main__":
    unittest.main()
