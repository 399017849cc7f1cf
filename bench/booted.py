"""A guest under a real systemd for the benchmarks that need one: booted,
with this build's package, the stand-in server and its CA in place, and shut
down when the benchmark ends. The build tree is the benchmark's last
argument; the rest is found beside this file. Imported before the container
tests' modules, which read where things are as they load."""

import contextlib
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "container"))
os.environ.setdefault("STANDIN_SERVER", os.path.join(HERE, "..", "tools", "standin", "server.py"))
os.environ.setdefault("MAKE_CERTS", os.path.join(HERE, "..", "tools", "standin", "make-certs.sh"))
os.environ["TAVREL_WL_BUILD_DIR"] = os.path.abspath(sys.argv[-1])

from guest import Guest, cannot_boot  # noqa: E402
import test_lifecycle as lifecycle  # noqa: E402


@contextlib.contextmanager
def booted_guest():
    """The guest, prepared as the container tests prepare theirs."""
    why = cannot_boot()
    if why:
        sys.exit(why)
    guest = Guest()
    try:
        guest.boot()
        lifecycle.prepare_guest(guest)  # this build's package in the share, the stand-in, the CA
        yield guest
    finally:
        guest.shutdown()
