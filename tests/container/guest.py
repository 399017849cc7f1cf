"""A real systemd for the tests: this machine's own root, seen through an
overlay whose changes live in memory, booted with systemd-nspawn as PID 1 of
a container with no network of its own.

Everything happens inside a private mount namespace (unshare -m) with a tmpfs
over /run, so nspawn's lock files and the overlay never reach the real
system, and in cgroups of the harness's own, removed on the way out. The
guest's daemons and timers of this machine are masked. A directory of the
test (the share) is bound into the guest at /srv/tavrel-test.
"""

import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

SHARE_IN_GUEST = "/srv/tavrel-test"
HIERARCHIES = ("/sys/fs/cgroup/unified", "/sys/fs/cgroup/systemd")

BOOT_SCRIPT = r"""
set -u
work=$1 name=$2 share=$3
mount --make-rprivate / || exit 97
mount -t tmpfs tmpfs "$work/mnt" || exit 97
mkdir -p "$work/mnt/upper" "$work/mnt/work" "$work/mnt/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$work/mnt/upper,workdir=$work/mnt/work" "$work/mnt/root" || exit 97
mount -t tmpfs tmpfs /run || exit 97
for hierarchy in /sys/fs/cgroup/unified /sys/fs/cgroup/systemd; do
  mkdir -p "$hierarchy/$name" && echo $$ > "$hierarchy/$name/cgroup.procs" || exit 98
done
root=$work/mnt/root
# Everything below writes into the guest's overlay, and nowhere else.
mountpoint -q "$root" || exit 97
# This machine's own daemons and timers stay asleep in the guest: read from
# the guest's own /etc (the same files, through its overlay), and masked
# there without following a link the overlay holds (-n).
for unit in $(ls "$root"/etc/systemd/system/*.wants/ 2>/dev/null | grep -E '\.(service|timer)$') console-getty.service; do
  ln -sfn /dev/null "$root/etc/systemd/system/$unit"
done
mkdir -p "$root$4"
# A reboot of the guest ends nspawn with 133: it is booted again. nspawn's
# own filter refuses what it does not know a container to need; a host's
# systemd has none, and lets a unit's processes confine themselves with
# Landlock.
while :; do
  systemd-nspawn -D "$root" -b --register=no --keep-unit --private-network --bind="$share:$4" \
    --system-call-filter="landlock_create_ruleset landlock_add_rule landlock_restrict_self" \
    >>"$work/console" 2>&1 &
  echo $! > "$work/nspawn.pid"
  wait $!
  status=$?
  [ "$status" -eq 133 ] || exit "$status"
done
"""


def cannot_boot():
    """Why no container can boot here, or None."""
    if os.geteuid() != 0:
        return "booting a container needs root"
    if os.environ.get("TAVREL_WL_SANITIZED") == "1":
        return "an AddressSanitizer build does not run under the service's confinement"
    if shutil.which("systemd-nspawn") is None:
        return "systemd-nspawn is not installed (package systemd-container)"
    for hierarchy in HIERARCHIES:
        if not os.access(hierarchy, os.W_OK):
            return f"no writable cgroup hierarchy at {hierarchy}"
    return None


class Guest:
    def __init__(self):
        self.work = tempfile.mkdtemp(prefix="tavrel-guest-")
        os.chmod(self.work, 0o755)
        self.share = os.path.join(self.work, "share")
        os.makedirs(os.path.join(self.work, "mnt"))
        os.makedirs(self.share)
        os.chmod(self.share, 0o755)
        self.name = os.path.basename(self.work)
        self.process = None
        self.pid1 = None

    # Booting and stopping.

    def boot(self, timeout=90):
        script = os.path.join(self.work, "boot.sh")
        with open(script, "w", encoding="utf-8") as file:
            file.write(BOOT_SCRIPT)
        self.process = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "bash", script, self.work, self.name, self.share,
             SHARE_IN_GUEST], start_new_session=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.wait_running(None, timeout)

    def wait_running(self, old_pid1, timeout):
        deadline = time.time() + timeout
        state = ""
        while time.time() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"the container ended with status {self.process.returncode}: {self.console()}")
            pid1 = self.find_pid1()
            if pid1 is not None and pid1 != old_pid1:
                self.pid1 = pid1
                try:
                    state = self.run("systemctl is-system-running", check=False).stdout.strip()
                except RuntimeError:  # gone again, as in a reboot
                    state = ""
                if state in ("running", "degraded"):
                    return
            time.sleep(0.2)
        raise RuntimeError(f"the guest did not come up (state {state!r}): {self.console()}")

    def find_pid1(self):
        try:
            with open(os.path.join(self.work, "nspawn.pid"), encoding="utf-8") as file:
                nspawn = file.read().strip()
            with open(f"/proc/{nspawn}/task/{nspawn}/children", encoding="utf-8") as file:
                children = file.read().split()
        except (FileNotFoundError, ProcessLookupError, ValueError):
            return None
        for child in children:
            try:
                with open(f"/proc/{child}/comm", encoding="utf-8") as comm:
                    if comm.read().strip() == "systemd":
                        return int(child)
            except (FileNotFoundError, ProcessLookupError):  # gone meanwhile, as in a reboot
                pass
        return None

    def console(self):
        try:
            with open(os.path.join(self.work, "console"), encoding="utf-8", errors="replace") as file:
                return file.read()[-2000:]
        except FileNotFoundError:
            return ""

    def reboot(self, timeout=90):
        old = self.pid1
        self.run("systemctl reboot", check=False)
        self.wait_running(old, timeout)

    def shutdown(self):
        """Stops the guest and removes everything the harness made, whatever state it is in."""
        if self.process is not None and self.process.poll() is None:
            try:
                self.run("systemctl poweroff", check=False, timeout=10)
            except (RuntimeError, subprocess.TimeoutExpired):
                pass
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        for hierarchy in HIERARCHIES:
            top = os.path.join(hierarchy, self.name)
            for folder, _, _ in sorted(os.walk(top), key=lambda entry: -entry[0].count("/")):
                try:
                    os.rmdir(folder)
                except OSError:
                    pass
        shutil.rmtree(self.work, ignore_errors=True)

    # Working in the guest.

    def run(self, command, check=True, timeout=300, user=None):
        """A shell command in the guest, as root or as user (with that user's
        runtime directory and session bus). The limit is for a command that
        hangs: with every core busy, an upgrade's dpkg -i, its maintainer
        scripts reloading and restarting systemd's units, took over a minute."""
        if user is not None:
            uid = self.run(f"id -u {user}").stdout.strip()
            command = (f"runuser -u {user} -- env XDG_RUNTIME_DIR=/run/user/{uid} "
                       f"DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/{uid}/bus HOME=/home/{user} "
                       f"sh -c {quote(command)}")
        # Only ever in the guest: its PID 1's mount namespace is not this one.
        try:
            inside = os.readlink(f"/proc/{self.pid1}/ns/mnt") != os.readlink("/proc/self/ns/mnt")
        except OSError:
            inside = False
        if not inside:
            raise RuntimeError(f"no guest to run in: {command}")
        done = subprocess.run(["nsenter", "-t", str(self.pid1), "-a", "/bin/sh", "-c", command],
                              capture_output=True, text=True, timeout=timeout)
        if check and done.returncode != 0:
            raise AssertionError(f"in the guest: {command}: status {done.returncode}\n{done.stdout}\n{done.stderr}")
        return done

    def wait_for(self, command, timeout, user=None):
        """Waits until the guest command succeeds; the seconds it took."""
        started = time.time()
        while time.time() - started < timeout:
            if self.run(command, check=False, user=user).returncode == 0:
                return time.time() - started
            time.sleep(0.1)
        raise AssertionError(f"in the guest, not within {timeout} s: {command}")

    def written(self):
        """The directory that holds every file the guest wrote to its disk
        since it booted (the overlay's upper layer), seen from this side."""
        with open(os.path.join(self.work, "nspawn.pid"), encoding="utf-8") as file:
            nspawn = file.read().strip()
        return f"/proc/{nspawn}/root{self.work}/mnt/upper"

    def share_file(self, source, name=None):
        """Copies source into the share; its path in the guest."""
        target = os.path.join(self.share, name or os.path.basename(source))
        shutil.copy(source, target)
        os.chmod(target, 0o644)
        return os.path.join(SHARE_IN_GUEST, os.path.basename(target))


def quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


class GuestTest(unittest.TestCase):
    """Tests that share one booted guest, in the order of their names."""

    @classmethod
    def setUpClass(cls):
        why = cannot_boot()
        if why:
            raise unittest.SkipTest(why)
        cls.guest = Guest()
        try:
            cls.guest.boot()
        except Exception as failure:
            cls.guest.shutdown()
            raise unittest.SkipTest(f"no container could boot here: {failure}")

    @classmethod
    def tearDownClass(cls):
        cls.guest.shutdown()
