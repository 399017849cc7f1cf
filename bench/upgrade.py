"""An upgrade from the previous release under a real systemd, measured: the
previous package installed and its service running as root, then this
build's package installed over it. Prints the exposure score of each, how
long dpkg took, and when the agent ran again as the service user with the
data directory handed over and pushed. As root, on a machine where the
container tests boot (tests/container/guest.py):

  python3 bench/upgrade.py PREVIOUS_DEB BUILD_DIR

PREVIOUS_DEB is a package built from the previous release (cpack -G DEB in
its build tree); BUILD_DIR is this build's tree."""

import sys
import time

from booted import booted_guest
from guest import SHARE_IN_GUEST
import test_lifecycle as lifecycle


def exposure(guest):
    text = guest.run("systemd-analyze security tavrel-wl.service | tail -n 1").stdout
    return float(text.split("Overall exposure level for tavrel-wl.service: ")[1].split()[0])


def main():
    with booted_guest() as guest:
        guest.share_file(sys.argv[1], "previous.deb")
        guest.run("install -d -m 0755 /etc/tavrel-wl && "
                  f"printf 'url = https://localhost:{lifecycle.PORT}/update.php\\ntoken = {lifecycle.TOKEN}\\n' "
                  "> /etc/tavrel-wl/config.ini && chmod 600 /etc/tavrel-wl/config.ini")
        guest.run(f"dpkg -i {SHARE_IN_GUEST}/previous.deb >/dev/null && tavrel-wl install >/dev/null")
        lifecycle.wait_for_pushes_after(guest, time.time() - 60, 20)
        pid = guest.run("systemctl show -p MainPID --value tavrel-wl").stdout.strip()
        print(f"previous: agent as {guest.run(f'ps -o user= -p {pid}').stdout.strip()}, "
              f"exposure {exposure(guest)}, data "
              f"{guest.run('stat -c %U:%G /var/lib/tavrel-wl /var/lib/tavrel-wl/state.json').stdout.split()}")

        started = time.time()
        guest.run(f"dpkg -i {SHARE_IN_GUEST}/tavrel-wl.deb >/dev/null")
        upgraded = time.time() - started
        guest.wait_for(f"[ \"$(systemctl show -p MainPID --value tavrel-wl)\" != {pid} ] && "
                       "systemctl is-active -q tavrel-wl", 30)
        running = time.time() - started
        new = guest.run("systemctl show -p MainPID --value tavrel-wl").stdout.strip()
        owners = sorted(set(guest.run("stat -c %U:%G /var/lib/tavrel-wl /var/lib/tavrel-wl/*").stdout.split()))
        # A push by hand, as root: it becomes the service user and the agent takes it as its own.
        guest.run("tavrel-wl once >/dev/null")
        pushed = lifecycle.wait_for_pushes_after(guest, started, 20) - started
        print(f"upgraded: dpkg -i {upgraded:.2f} s, agent running again {running:.2f} s, agent as "
              f"{guest.run(f'ps -o user= -p {new}').stdout.strip()}, exposure {exposure(guest)}, data {owners}, "
              f"config {guest.run('stat -c %U:%G:%a /etc/tavrel-wl/config.ini').stdout.strip()}, "
              f"a push {pushed:.2f} s after dpkg began, state.json "
              f"{guest.run('stat -c %U /var/lib/tavrel-wl/state.json').stdout.strip()}")
        print(guest.run("journalctl -u tavrel-wl -o cat --no-pager | tail -n 6").stdout)


if __name__ == "__main__":
    main()
