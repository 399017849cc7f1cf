"""The Debian package as a user gets it: built with CPack from the build tree,
its contents and control fields read with dpkg-deb, then unpacked into a
throw-away root (dpkg -x) where the program, the manual and the completion are
tried. Nothing is installed on this machine."""

import glob
import os
import re
import shutil
import subprocess
import tempfile
import unittest

BUILD_DIR = os.environ["TAVREL_WL_BUILD_DIR"]
PROGRAM = os.environ["TAVREL_WL_BIN"]
COMMANDS = ["connect", "disconnect", "status", "check", "once", "run", "install", "uninstall", "listas", "version"]
COMPLETED = COMMANDS + ["help"]


def run(*args, **options):
    return subprocess.run(args, capture_output=True, text=True, check=True, **options)


def owning_package(path):
    """The package that installed path; dpkg may know it under /lib rather than /usr/lib."""
    for candidate in (path, path.removeprefix("/usr")):
        found = subprocess.run(["dpkg", "-S", candidate], capture_output=True, text=True)
        if found.returncode == 0:
            return found.stdout.split(":")[0]
    raise AssertionError(f"no package owns {path}")


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="tavrel-package-")
        run("cpack", "-G", "DEB", "-B", cls.work, "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"))
        [cls.deb] = glob.glob(os.path.join(cls.work, "*.deb"))
        cls.root = os.path.join(cls.work, "root")
        run("dpkg", "-x", cls.deb, cls.root)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def control(self):
        fields = {}
        for line in run("dpkg-deb", "-f", self.deb).stdout.splitlines():
            if not line.startswith(" ") and ":" in line:
                key, value = line.split(":", 1)
                fields[key] = value.strip()
        return fields

    def test_contents_are_the_program_manual_completion_and_example(self):
        listing = run("dpkg-deb", "-c", self.deb).stdout.splitlines()
        files = {line.split()[-1]: line.split()[0] for line in listing if not line.startswith("d")}
        self.assertEqual(files, {
            "./usr/bin/tavrel-wl": "-rwxr-xr-x",
            "./usr/share/man/man1/tavrel-wl.1.gz": "-rw-r--r--",
            "./usr/share/bash-completion/completions/tavrel-wl": "-rw-r--r--",
            "./usr/share/doc/tavrel-wl/config.ini.example": "-rw-r--r--",
            "./usr/share/doc/tavrel-wl/copyright": "-rw-r--r--",
            "./usr/share/doc/tavrel-wl/changelog.Debian.gz": "-rw-r--r--",
            "./usr/share/doc/tavrel-wl/examples/hook.sh": "-rw-r--r--",
            "./usr/share/tavrel-wl/tavrel-wl.rules.yml": "-rw-r--r--",
            "./usr/lib/systemd/user/tavrel-wl.service": "-rw-r--r--",
            "./usr/lib/systemd/user/tavrel-wl@.service": "-rw-r--r--",
            "./usr/lib/systemd/system/tavrel-wl@.service": "-rw-r--r--",
            "./usr/lib/sysusers.d/tavrel-wl.conf": "-rw-r--r--",
        })
        # The units name the program where the package puts it, not where the build would install it.
        for path in ("user/tavrel-wl.service", "user/tavrel-wl@.service", "system/tavrel-wl@.service"):
            with open(os.path.join(self.root, "usr/lib/systemd", path), encoding="utf-8") as unit:
                text = unit.read()
            self.assertIn("\nExecStart=/usr/bin/tavrel-wl run\n", text, path)
            self.assertNotIn("/usr/local", text, path)
            self.assertEqual("@" in path, "\nEnvironment=TAVREL_WL_LISTA=%i\n" in text, path)
        with open(os.path.join(self.root, "usr/lib/systemd/user/tavrel-wl.service"), encoding="utf-8") as unit:
            self.assertIn("\nConditionPathExists=/usr/bin/tavrel-wl\n", unit.read())
        with open(os.path.join(self.root, "usr/lib/sysusers.d/tavrel-wl.conf"), encoding="utf-8") as sysusers:
            self.assertRegex(sysusers.read(), r"\nu tavrel-wl - \"[^\"\n]+\" /nonexistent\n$")

    def test_control_declares_what_the_program_loads_and_starts_nothing(self):
        fields = self.control()
        self.assertEqual((fields["Package"], fields["Version"]), ("tavrel-wl", "1.1.0-2"))
        depends = {re.split(r"[ (]", part.strip())[0] for part in fields["Depends"].split(",")}
        self.assertIn("adduser", depends)  # the postinst's way to the service user without systemd-sysusers
        self.assertIn("libcurl4 (>= 7.85.0)", fields["Depends"])
        # Every library the program file links must come from a declared package;
        # libcurl is opened at run time and was checked above.
        needed = re.findall(r"NEEDED\s+(\S+)", run("objdump", "-p", PROGRAM).stdout)
        self.assertTrue(needed)
        for library in needed:
            path = next(line.split(" => ")[1] for line in run("ldconfig", "-p").stdout.splitlines()
                        if line.strip().startswith(library + " ") and "x86-64" in line)
            self.assertIn(owning_package(os.path.realpath(path)), depends, library)
        # Installing the package starts nothing: its only system unit is the
        # named lists' template, which runs once install names a list.
        members = run("dpkg-deb", "-I", self.deb).stdout
        self.assertNotIn("preinst", members)
        self.assertFalse(os.path.exists(os.path.join(self.root, "lib", "systemd")))
        self.assertEqual(os.listdir(os.path.join(self.root, "usr", "lib", "systemd", "system")), ["tavrel-wl@.service"])
        self.assertFalse(os.path.exists(os.path.join(self.root, "etc")))

    def scripts(self):
        control = os.path.join(self.work, "control")
        if not os.path.isdir(control):
            run("dpkg-deb", "-e", self.deb, control)
        scripts = {}
        for name in ("postinst", "prerm", "postrm"):
            path = os.path.join(control, name)
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o755, name)
            with open(path, encoding="utf-8") as script:
                scripts[name] = script.read()
            run("sh", "-n", path)
        return scripts

    def rooted(self, script, fake):
        """The script with every system path moved into the fake root, checked to reach nothing else."""
        for system in ("/etc/systemd/system", "/run/systemd/system", "/run/systemd/units", "/var/lib/tavrel-wl"):
            script = script.replace(system, fake + system)
        commands = "\n".join(line for line in script.splitlines() if not line.lstrip().startswith("#"))
        for path in re.findall(r"(?<![\w.-])/[\w./-]+", commands):
            self.assertTrue(path.startswith(fake) or path in ("/bin/sh", "/dev/null", "/nonexistent"), path)
        return script

    def fake_root(self, name, running, active=True, sysusers=True, user_known=False, lists=()):
        """A fake root with the unnamed list's service installed, and the named lists' instances."""
        fake = os.path.join(self.work, "fake-root-" + name)
        units = os.path.join(fake, "etc", "systemd", "system")
        os.makedirs(os.path.join(units, "tavrel-wl.service.d"))
        open(os.path.join(units, "tavrel-wl.service"), "w").close()
        for service in ["tavrel-wl"] + [f"tavrel-wl@{name}" for name in lists]:
            os.makedirs(os.path.join(units, f"{service}.service.d"), exist_ok=True)
            open(os.path.join(units, f"{service}.service.d", "10-hardening.conf"), "w").close()
        if lists:
            open(os.path.join(units, "tavrel-wl@.service"), "w").close()
        os.makedirs(os.path.join(fake, "var", "lib", "tavrel-wl"))
        open(os.path.join(fake, "var", "lib", "tavrel-wl", "state.json"), "w").close()
        if running:
            os.makedirs(os.path.join(fake, "run", "systemd", "system"))
            if active:  # what systemd keeps of a unit that runs
                os.makedirs(os.path.join(fake, "run", "systemd", "units"))
                for service in ["tavrel-wl"] + [f"tavrel-wl@{name}" for name in lists]:
                    os.symlink("5f0c", os.path.join(fake, "run", "systemd", "units", f"invocation:{service}.service"))
        # Commands the scripts call record their arguments instead of acting.
        bin_dir = os.path.join(fake, "bin")
        os.makedirs(bin_dir)
        statuses = {"getent": 0 if user_known else 2}
        for command in ("tavrel-wl", "deb-systemd-invoke", "systemctl", "getent", "adduser") + \
                (("systemd-sysusers",) if sysusers else ()):
            path = os.path.join(bin_dir, command)
            with open(path, "w", encoding="utf-8") as fake_command:
                fake_command.write(f'#!/bin/sh\necho "{command} $*" >> "$CALLS"\nexit {statuses.get(command, 0)}\n')
            os.chmod(path, 0o755)
        for tool in ("rm", "rmdir"):  # the real ones, on the fake root's paths
            os.symlink(shutil.which(tool), os.path.join(bin_dir, tool))
        return fake, units

    def run_script(self, script, fake, *args):
        calls = os.path.join(fake, "calls")
        # The fakes alone: the scripts call nothing else (the shell's own commands aside).
        env = {"PATH": os.path.join(fake, "bin"), "CALLS": calls}
        subprocess.run(["/bin/sh", "-c", self.rooted(script, fake), "script", *args], check=True, env=env)
        if not os.path.exists(calls):
            return []
        with open(calls, encoding="utf-8") as recorded:
            return recorded.read().splitlines()

    def test_an_upgrade_refreshes_an_installed_service_and_a_fresh_install_starts_nothing(self):
        postinst = self.scripts()["postinst"]
        user = "systemd-sysusers tavrel-wl.conf"
        adduser = "adduser --system --group --no-create-home --home /nonexistent --quiet tavrel-wl"
        reload = "systemctl daemon-reload"
        cases = [
            # name, arguments, the service installed, systemd running, the agent active, systemd-sysusers there,
            # the user known, the calls
            ("fresh install", ("configure", ""), True, True, True, True, False, [user]),
            # systemd reads the package's changed units before anything is stopped.
            ("upgrade", ("configure", "1.1.0"), True, True, True, True, True,
             [user, reload, "deb-systemd-invoke stop tavrel-wl.service", "tavrel-wl install --refresh",
              "deb-systemd-invoke start tavrel-wl.service"]),
            ("upgrade of a stopped service", ("configure", "1.1.0"), True, True, False, True, True,
             [user, reload, "tavrel-wl install --refresh"]),
            ("upgrade without systemd running", ("configure", "1.1.0"), True, False, True, True, True,
             [user, "tavrel-wl install --refresh"]),
            ("upgrade without the service", ("configure", "1.1.0"), False, True, True, True, True, [user]),
            ("fresh install without systemd-sysusers", ("configure", ""), True, True, True, False, False,
             ["getent passwd tavrel-wl", adduser]),
            ("reinstall without systemd-sysusers", ("configure", ""), True, True, True, False, True,
             ["getent passwd tavrel-wl"]),
        ]
        for name, args, installed, running, active, sysusers, known, calls in cases:
            with self.subTest(name):
                fake, units = self.fake_root(name.replace(" ", "-"), running, active, sysusers, known)
                if not installed:
                    shutil.rmtree(units)
                self.assertEqual(self.run_script(postinst, fake, *args), calls)
        with self.subTest("upgrade with named lists"):
            fake, _ = self.fake_root("upgrade-with-lists", True, lists=("casa", "trabalho"))
            self.assertEqual(self.run_script(postinst, fake, "configure", "1.1.0"), [
                user, reload,
                *[f"deb-systemd-invoke stop {s}.service" for s in ("tavrel-wl", "tavrel-wl@casa", "tavrel-wl@trabalho")],
                "tavrel-wl install --refresh",
                *[f"deb-systemd-invoke start {s}.service" for s in ("tavrel-wl", "tavrel-wl@casa", "tavrel-wl@trabalho")]])

    def test_removal_stops_the_service_and_purge_removes_what_is_left(self):
        scripts = self.scripts()
        # prerm: on removal only (never on upgrade), through the program's own uninstall.
        self.assertIn('if [ "$1" = remove ]', scripts["prerm"])
        self.assertIn("tavrel-wl uninstall", scripts["prerm"])
        self.assertNotIn("upgrade", scripts["prerm"].split("set -e", 1)[1])
        for argument, called in (("remove", ["tavrel-wl uninstall", "tavrel-wl --lista casa uninstall",
                                             "tavrel-wl --lista trabalho uninstall"]), ("upgrade", [])):
            with self.subTest(prerm=argument):
                fake, _ = self.fake_root("prerm-" + argument, True, lists=("casa", "trabalho"))
                self.assertEqual(self.run_script(scripts["prerm"], fake, argument), called)
        # postrm: an upgrade or a plain removal leaves everything to prerm; a
        # purge removes the unit, the drop-in and the data directory.
        for argument, kept in (("upgrade", True), ("remove", True), ("purge", False)):
            with self.subTest(postrm=argument):
                fake, units = self.fake_root("postrm-" + argument, True, lists=("casa",))
                calls = self.run_script(scripts["postrm"], fake, argument)
                for unit in ("tavrel-wl.service", "tavrel-wl.service.d", "tavrel-wl@.service", "tavrel-wl@casa.service.d"):
                    self.assertEqual(os.path.exists(os.path.join(units, unit)), kept, unit)
                self.assertEqual(os.path.exists(os.path.join(fake, "var", "lib", "tavrel-wl")), kept)
                self.assertEqual(calls, [] if kept else ["systemctl daemon-reload"])

    def test_copyright_and_changelog(self):
        with open(os.path.join(self.root, "usr", "share", "doc", "tavrel-wl", "copyright"), encoding="utf-8") as c:
            copyright = c.read()
        self.assertTrue(copyright.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/"))
        changelog = subprocess.run(["gzip", "-dc", os.path.join(self.root, "usr", "share", "doc", "tavrel-wl",
                                                                "changelog.Debian.gz")],
                                   capture_output=True, check=True, text=True).stdout
        self.assertTrue(changelog.startswith("tavrel-wl (1.1.0-2) "), changelog)

    def test_lintian_finds_no_error_and_no_warning(self):
        found = subprocess.run(["lintian", "--tag-display-limit", "0", self.deb], capture_output=True, text=True)
        tags = [line for line in found.stdout.splitlines() if line[:2] in ("E:", "W:")]
        self.assertEqual(tags, [])

    def test_unpacked_program_runs_version_and_status(self):
        home = os.path.join(self.work, "home")
        os.makedirs(home, exist_ok=True)
        env = {"PATH": "/usr/bin:/bin", "HOME": home, "TAVREL_WL_DIR": os.path.join(home, "data"), "TZ": "UTC0"}
        program = os.path.join(self.root, "usr", "bin", "tavrel-wl")
        self.assertEqual(run(program, "version", env=env).stdout, "1.1.0\n")
        status = run(program, "status", env=env).stdout.splitlines()
        self.assertEqual(status[:2], ["tavrel-wl v1.1.0", "estado:  desconectado"])

    def test_the_shipped_example_copied_as_it_is_sends_nothing(self):
        home = tempfile.mkdtemp(prefix="tavrel-example-", dir=self.work)
        config_dir = os.path.join(home, ".config", "tavrel-wl")
        os.makedirs(config_dir)
        shutil.copy(os.path.join(self.root, "usr", "share", "doc", "tavrel-wl", "config.ini.example"),
                    os.path.join(config_dir, "config.ini"))
        program = [os.path.join(self.root, "usr", "bin", "tavrel-wl")]
        if os.geteuid() == 0:  # root reads /etc: the example is tried by an ordinary user
            os.chmod(self.work, 0o755)
            subprocess.run(["chown", "-R", "65534:65534", home], check=True)
            program = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + program
        env = {"PATH": "/usr/bin:/bin", "HOME": home, "TZ": "UTC0"}
        for command in ("once", "connect"):
            done = subprocess.run(program + [command], env=env, capture_output=True, text=True, timeout=60)
            self.assertEqual((done.returncode, done.stdout, done.stderr), (1, "", "config.ini: token vazio\n"))
        self.assertFalse(os.path.exists(os.path.join(home, ".local")))

    def test_no_shipped_file_points_at_a_host_outside_the_reserved_names(self):
        hosts = set()
        for folder, _, names in os.walk(self.root):
            for name in names:
                path = os.path.join(folder, name)
                data = open(path, "rb").read()
                if data.startswith(b"\x7fELF"):
                    continue  # the program: the C++ runtime in it names its own bug tracker
                if name.endswith(".gz"):
                    data = subprocess.run(["gzip", "-dc", path], capture_output=True, check=True).stdout
                hosts.update(re.findall(rb"https?://([A-Za-z0-9.-]+)", data))
        # The copyright file names the format it follows, and the example
        # configuration the Healthchecks service that the monitor knows by its
        # host, in a comment; nothing else may name a host.
        outside = {host for host in hosts if not host.endswith(b".example") and host not in (b"www.debian.org",
                                                                                              b"hc-ping.com")}
        self.assertEqual(outside, set())

    def test_manual_renders_without_warnings_and_covers_the_commands_and_keys(self):
        page = os.path.join(self.root, "usr", "share", "man", "man1", "tavrel-wl.1.gz")
        env = dict(os.environ, LANG="C.UTF-8", MANWIDTH="80")
        shown = run("man", "--warnings=w", "-l", page, env=env)
        self.assertEqual(shown.stderr, "")
        source = subprocess.run(["gzip", "-dc", page], capture_output=True, check=True).stdout
        checked = subprocess.run(["groff", "-k", "-man", "-ww", "-Tutf8", "-z"], input=source,
                                 capture_output=True, check=True)
        self.assertEqual(checked.stderr, b"")
        text = shown.stdout
        for section in ("NOME", "SINOPSE", "COMANDOS", "CONFIGURAÇÃO", "AMBIENTE", "ARQUIVOS",
                        "STATUS DE SAÍDA", "EXEMPLOS", "NOTAS"):
            self.assertRegex(text, rf"(?m)^{section}$")
        for word in COMMANDS + ["--json", "url", "token", "period_seconds", "hook", "notificacoes", "monitor", "TAVREL_WL_DIR",
                                "/etc/tavrel-wl/config.ini", "/var/lib/tavrel-wl"]:
            self.assertIn(word, text)

    def test_the_example_hook_runs_as_a_hook(self):
        example = os.path.join(self.root, "usr", "share", "doc", "tavrel-wl", "examples", "hook.sh")
        run("sh", "-n", example)
        env = {"PATH": "/usr/bin:/bin", "HOME": "/", "TAVREL_WL_EVENT": "falhou", "TAVREL_WL_IPV4": "",
               "TAVREL_WL_IPV6": "", "TAVREL_WL_LIST": "", "TAVREL_WL_EXPIRES_AT": "", "TAVREL_WL_ERROR": "v4=x; v6=y"}
        self.assertEqual(subprocess.run(["sh", example, "falhou"], env=env, capture_output=True).returncode, 0)

    def test_completion_offers_the_command_words_and_json_after_status(self):
        script = os.path.join(self.root, "usr", "share", "bash-completion", "completions", "tavrel-wl")
        cases = [
            (["tavrel-wl", ""], 1, COMPLETED + ["--lista"]),
            (["tavrel-wl", "st"], 1, ["status"]),
            (["tavrel-wl", "un"], 1, ["uninstall"]),
            (["tavrel-wl", "status", ""], 2, ["--json", "--lista"]),
            (["tavrel-wl", "check", ""], 2, ["--json", "--lista"]),
            (["tavrel-wl", "STATUS", "--j"], 2, ["--json"]),
            (["tavrel-wl", "once", ""], 2, ["--lista"]),
            (["tavrel-wl", "install", ""], 2, ["--user", "--refresh", "--lista"]),
            (["tavrel-wl", "Uninstall", "--u"], 2, ["--user"]),
            (["tavrel-wl", "status", "--json", ""], 3, ["--lista"]),
            (["tavrel-wl", "--l"], 1, ["--lista"]),
            (["tavrel-wl", "--lista", ""], 2, ["casa", "trabalho"]),
            (["tavrel-wl", "--lista", "t"], 2, ["trabalho"]),
            (["tavrel-wl", "--lista", "=", "c"], 3, ["casa"]),
            (["tavrel-wl", "--lista", "casa", "li"], 3, ["listas"]),
            (["tavrel-wl", "--lista", "casa", "install", ""], 4, ["--user", "--refresh"]),
            (["tavrel-wl", "listas", ""], 2, ["--json", "--lista"]),
            # Where users write it: after the command, and its name there.
            (["tavrel-wl", "install", "--user", "--l"], 3, ["--lista"]),
            (["tavrel-wl", "once", "--lista", "c"], 3, ["casa"]),
            (["tavrel-wl", "uninstall", "--lista", "=", ""], 4, ["casa", "trabalho"]),
            (["tavrel-wl", "status", "--lista", "casa", ""], 4, ["--json"]),
        ]
        # The lists the user has: NOME.ini beside config.ini, which is no list.
        home = tempfile.mkdtemp(prefix="tavrel-completion-")
        self.addCleanup(shutil.rmtree, home)
        os.makedirs(os.path.join(home, ".config", "tavrel-wl"))
        for name in ("config.ini", "casa.ini", "trabalho.ini", "notes.txt"):
            open(os.path.join(home, ".config", "tavrel-wl", name), "w").close()
        for words, index, expected in cases:
            with self.subTest(words=words):
                words_text = " ".join(f"'{word}'" for word in words)
                shell = (f"HOME='{home}'; source '{script}'; complete -p tavrel-wl >/dev/null; COMP_WORDS=({words_text}); "
                         f"COMP_CWORD={index}; _tavrel_wl; printf '%s\\n' \"${{COMPREPLY[@]}}\"")
                offered = run("bash", "--norc", "-c", shell).stdout.split()
                self.assertEqual(sorted(offered), sorted(expected))


if __name__ == "__main__":
    unittest.main()
