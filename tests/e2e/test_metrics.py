"""The metrics file, read by the real thing: Debian's prometheus-node-exporter
with its textfile collector, on loopback in a network namespace of its own,
scraped over HTTP while the agent runs against the stand-in."""

import os
import shutil
import subprocess
import time
import unittest

from harness import IS_ROOT, NOBODY, TOKEN, AgentTest

EXPORTER = "/usr/bin/prometheus-node-exporter"
PROMTOOL = "/usr/bin/promtool"


class NodeExporter:
    """The node exporter reading directory, alone in a network namespace."""

    def __init__(self, test, directory):
        self.process = subprocess.Popen(
            ["unshare", "--net", "sh", "-c",
             "ip link set lo up && exec " + EXPORTER + " --web.listen-address=127.0.0.1:9100 "
             "--collector.disable-defaults --collector.textfile "
             f"--collector.textfile.directory={directory}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        test.addCleanup(self.stop)

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)

    def scrape(self):
        """The samples of /metrics, by name with labels; {} while it does not answer."""
        done = subprocess.run(["nsenter", "-t", str(self.process.pid), "-n", "curl", "-s", "--max-time", "5",
                               "http://127.0.0.1:9100/metrics"], capture_output=True, text=True)
        samples = {}
        for line in done.stdout.splitlines():
            if line and not line.startswith("#"):
                name, value = line.rsplit(" ", 1)
                samples[name] = float(value)
        return samples


def read_text(path):
    with open(path, encoding="utf-8") as file:
        return file.read()


def lint(path):
    """What Prometheus' own linter says of a metrics file: its status and words."""
    with open(path, "rb") as file:
        done = subprocess.run([PROMTOOL, "check", "metrics"], stdin=file, capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


@unittest.skipUnless(IS_ROOT and os.path.exists(EXPORTER) and os.path.exists(PROMTOOL) and shutil.which("nsenter"),
                     "needs root, and Debian's prometheus-node-exporter and promtool")
class Metrics(AgentTest):
    def test_the_node_exporter_reads_whole_then_partial_then_the_agent_down(self):
        textfiles = os.path.join(self.root, "textfiles")
        os.makedirs(textfiles)
        os.chown(textfiles, NOBODY, NOBODY)
        exporter = NodeExporter(self, textfiles)
        metrics = os.path.join(textfiles, "tavrel-wl.prom")
        server = self.server()
        self.write_config(f"url = {server.url()}\ntoken = {TOKEN}\nmetricas = {metrics}\n")
        self.start_agent()
        whole = 'tavrel_wl_access{state="whole"}'
        scraped = {}

        def shows(name, value):
            nonlocal scraped
            scraped = exporter.scrape()
            return scraped.get(name) == value

        self.assertTrue(self.wait_for(lambda: shows(whole, 1), 20), scraped)
        # The exporter parsed the file, and what it holds is the verdict.
        textfile = 'node_textfile_scrape_error'
        self.assertEqual(scraped[textfile], 0)
        self.assertEqual(scraped["tavrel_wl_agent_up"], 1)
        self.assertEqual(scraped["tavrel_wl_connected"], 1)
        self.assertEqual(scraped['tavrel_wl_family_standing{family="ipv4",standing="granted"}'], 1)
        self.assertEqual(scraped['tavrel_wl_pushes_total{family="ipv4",result="ok"}'], 1)
        self.assertGreater(scraped['tavrel_wl_entry_expiry_timestamp_seconds{family="ipv6"}'], time.time())
        self.assertEqual(scraped['tavrel_wl_info{version="1.1.0"}'], 1)
        info = os.stat(metrics)
        self.assertEqual((oct(info.st_mode & 0o777), info.st_uid), ("0o644", NOBODY))
        # Prometheus' linter finds nothing to say of it.
        self.assertEqual(lint(metrics), (0, ""))
        # No label names the host's address, the server or the token.
        text = read_text(metrics)
        for secret in ("127.0.0.1", "::1", TOKEN, str(server.port)):
            self.assertNotIn(secret, text)
        print("\n-- whole --\n" + text)

        # A push by hand with IPv4 refused: the agent takes it up and shows it.
        self.write_config(f"url = {server.url('/update.php?status4=403&body=recusado')}\ntoken = {TOKEN}\n"
                          f"metricas = {metrics}\n")
        self.assertEqual(self.run_program("once")[0], 0)
        self.assertTrue(self.wait_for(lambda: shows('tavrel_wl_access{state="partial"}', 1), 15), scraped)
        self.assertEqual(scraped['tavrel_wl_family_standing{family="ipv4",standing="failed"}'], 1)
        self.assertEqual(scraped['tavrel_wl_family_standing{family="ipv6",standing="granted"}'], 1)
        self.assertEqual(scraped[textfile], 0)
        print("-- partial --\n" + read_text(metrics))

        self.stop_agent()
        self.assertTrue(self.wait_for(lambda: shows("tavrel_wl_agent_up", 0), 10), scraped)
        self.assertEqual(scraped[textfile], 0)
        print("-- stopped --\n" + read_text(metrics))

    def test_an_agent_started_disconnected_keeps_its_file(self):
        """What tells a disconnected host from a stopped agent: agent_up 1 and connected 0."""
        textfiles = os.path.join(self.root, "textfiles")
        os.makedirs(textfiles)
        os.chown(textfiles, NOBODY, NOBODY)
        metrics = os.path.join(textfiles, "tavrel-wl.prom")
        server = self.server()
        self.write_config(f"url = {server.url()}\ntoken = {TOKEN}\nmetricas = {metrics}\n")
        self.write_state({"enabled": False})
        self.agent = self.start_program("run")
        self.assertTrue(self.wait_for(lambda: os.path.exists(metrics), 20), self.log())
        text = read_text(metrics)
        self.assertIn("\ntavrel_wl_agent_up 1\n", text)
        self.assertIn("\ntavrel_wl_connected 0\n", text)
        self.assertIn('\ntavrel_wl_access{state="disconnected"} 1\n', text)
        self.assertEqual(lint(metrics), (0, ""))
        self.assertEqual(server.requests(), [])
        # Connecting is taken up, and the file follows it.
        self.assertEqual(self.run_program("connect")[0], 0)
        self.assertTrue(self.wait_for(lambda: "\ntavrel_wl_connected 1\n" in read_text(metrics), 20), self.log())
        self.stop_agent()
        self.assertIn("\ntavrel_wl_agent_up 0\n", read_text(metrics))

    def test_check_tells_what_the_running_agent_could_not_write(self):
        locked = os.path.join(self.root, "locked")
        os.makedirs(locked)  # root's: the agent, which runs as another user, cannot write there
        server = self.server()
        self.write_config(f"url = {server.url()}\ntoken = {TOKEN}\nmetricas = {locked}/tavrel-wl.prom\n")
        self.start_agent()
        self.assertTrue(self.wait_for(lambda: "channel_fault" in self.read("state.json"), 30), self.read("agent.log"))
        out = self.run_program("check")[1]
        fault = [line for line in out.splitlines() if line.startswith("falha do agente: ")]
        self.assertEqual(len(fault), 1, out)
        self.assertTrue(fault[0].startswith(f"falha do agente: aviso: métricas: não gravadas: open {locked}/"
                                            "tavrel-wl.prom.tmp: permission denied"), fault)
        self.assertEqual(len([line for line in self.log() if "métricas: não gravadas" in line]), 1)

    def test_two_lists_files_are_told_apart_by_the_node_exporter(self):
        textfiles = os.path.join(self.root, "textfiles")
        os.makedirs(textfiles)
        os.chown(textfiles, NOBODY, NOBODY)
        exporter = NodeExporter(self, textfiles)
        home, work = self.server(), self.server()
        self.write_config(f"url = {home.url()}\ntoken = {TOKEN}\nmetricas = {textfiles}/tavrel-wl.prom\n")
        named = os.path.join(os.path.dirname(self.config_file), "trabalho.ini")
        with open(named, "w", encoding="utf-8") as file:
            file.write(f"url = {work.url('/update.php?status4=403&body=recusado')}\ntoken = {TOKEN}\n"
                       f"metricas = {textfiles}/tavrel-wl-trabalho.prom\n")
        os.chmod(named, 0o600)
        self.assertEqual(self.run_program("connect")[0], 0)
        self.assertEqual(self.run_program("connect", "--lista", "trabalho")[0], 0)
        for name in ("tavrel-wl.prom", "tavrel-wl-trabalho.prom"):
            self.assertEqual(lint(os.path.join(textfiles, name)), (0, ""), name)
        scraped = {}

        def both():
            nonlocal scraped
            scraped = exporter.scrape()
            return 'tavrel_wl_access{lista="trabalho",state="partial"}' in scraped

        self.assertTrue(self.wait_for(both, 20), scraped)
        # Both lists, each its own series, and the exporter read both files whole.
        self.assertEqual(scraped["node_textfile_scrape_error"], 0)
        self.assertEqual(scraped['tavrel_wl_access{state="whole"}'], 1)
        self.assertEqual(scraped['tavrel_wl_access{lista="trabalho",state="partial"}'], 1)
        self.assertEqual(scraped['tavrel_wl_family_standing{family="ipv4",lista="trabalho",standing="failed"}'], 1)
        self.assertEqual(scraped['tavrel_wl_consecutive_failed_pushes{lista="trabalho"}'], 1)
        self.assertEqual(scraped["tavrel_wl_consecutive_failed_pushes"], 0)
        for name in ("tavrel-wl.prom", "tavrel-wl-trabalho.prom"):
            self.assertIn(f'node_textfile_mtime_seconds{{file="{textfiles}/{name}"}}', scraped)


if __name__ == "__main__":
    unittest.main()
