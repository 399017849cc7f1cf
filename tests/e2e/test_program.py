"""The running agent and its own program file: removed, it ends; replaced by
something that cannot run, it stays on the program it runs; as root, it never
runs a file that another user could have put there."""

import os
import shutil
import signal
import subprocess
import time
import unittest

from harness import IS_ROOT, NOBODY, PROGRAM, AgentTest, messages


class ProgramFile(AgentTest):
    def own_copy(self, owner=NOBODY):
        """The program copied into a directory of its own; its path."""
        folder = os.path.join(self.root, "bin")
        os.makedirs(folder)
        program = os.path.join(folder, "tavrel-wl")
        shutil.copy(PROGRAM, program)
        if IS_ROOT:
            for path in (folder, program):
                os.chown(path, owner, owner)
        return program

    def start_copy(self, program, env=None):
        self.write_state({"enabled": True})
        self.hand_over()
        command = self.command(["run"])
        command[command.index(PROGRAM)] = program
        self.agent = subprocess.Popen(command, env=self.environment(None, env), stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE)

    def replace(self, program, content, keep_open=False):
        """Puts content in the program's place in one step, as an upgrade
        does; with keep_open, the new file stays open for writing."""
        fresh = program + ".new"
        writer = open(fresh, "wb")
        writer.write(content)
        writer.flush()
        os.chmod(fresh, 0o755)
        if IS_ROOT:
            os.chown(fresh, NOBODY, NOBODY)
        os.rename(fresh, program)
        if keep_open:
            return writer
        writer.close()
        return None

    def wait_for_line(self, text, timeout):
        self.assertTrue(self.wait_for(lambda: any(text in line for line in self.log()), timeout),
                        f"not logged within {timeout} s: {text}\n" + "\n".join(self.log()))

    def test_a_removed_program_ends_its_agent(self):
        server = self.server()
        self.configure(server.url())
        program = self.own_copy()
        self.start_copy(program)
        # The push ended (both requests answered and logged), not only begun.
        self.wait_for_line("push v6 OK", 15)
        os.unlink(program)
        removed = time.time()
        seen = len(server.requests())
        # Gone at two ticks in a row: 20 s, with what a busy machine adds.
        code, out, err = self.finish(self.agent, timeout=60)
        print(f"\nremoval to exit: {time.time() - removed:.1f} s")
        self.assertEqual((code, out, err), (0, "", ""))
        self.assertEqual(self.log()[-1], "INFO   programa removido: encerrando o agente")
        self.assertEqual(self.heartbeat(), 0)
        self.assertEqual(len(server.requests()), seen)

    def test_a_new_program_that_cannot_run_leaves_the_agent_on_the_running_one(self):
        server = self.server()
        self.configure(server.url())
        program = self.own_copy()
        self.start_copy(program)
        self.wait_for_pushes(server, 1, 15)
        pid = self.agent.pid

        self.replace(program, b"\x7fELF garbage, no program\n")
        self.wait_for_line(f"programa atualizado, mas não executado (exec {program}: exec format error)", 30)
        with open(PROGRAM, "rb") as real:
            writer = self.replace(program, real.read(), keep_open=True)
        self.wait_for_line(f"programa atualizado, mas não executado (exec {program}: text file busy)", 30)
        beat = self.heartbeat()
        self.assertTrue(self.wait_for(lambda: self.heartbeat() > beat, 30), "the agent stopped beating")
        self.assertIsNone(self.agent.poll())
        # Once the new file is complete, the agent runs it, as the same process.
        writer.close()
        self.assertTrue(self.wait_for(lambda: self.log().count("INFO   agente iniciado v1.1.0") == 2, 30), self.log())
        self.assertIsNone(self.agent.poll())
        self.assertEqual(self.agent.pid, pid)
        self.assertEqual(self.log().count(f"INFO   programa atualizado ({program}): reiniciando o agente"), 2)

    @unittest.skipUnless(IS_ROOT, "root's agent")
    def test_as_root_a_program_another_user_can_replace_is_not_run(self):
        program = self.own_copy(owner=NOBODY)
        data = os.path.join(self.root, "root-data")
        marker = os.path.join(self.root, "ran")
        env = {"TAVREL_WL_DIR": data}
        # Disconnected: root's agent reads no configuration of the real /etc.
        os.makedirs(data, mode=0o700)
        with open(os.path.join(data, "state.json"), "w", encoding="utf-8") as state:
            state.write('{"enabled": false}')
        agent = subprocess.Popen([program, "run"], env=self.environment(None, env), stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
        self.addCleanup(lambda: agent.poll() is None and agent.kill())
        log = os.path.join(data, "agent.log")
        self.assertTrue(self.wait_for(lambda: os.path.exists(log), 10))
        self.replace(program, f"#!/bin/sh\ntouch {marker}\n".encode())
        read = lambda: messages(open(log, encoding="utf-8").read())
        expected = (f"WARN   programa atualizado em caminho inseguro: {os.path.dirname(program)} pertence ao usuário "
                    "nobody; reinicie o serviço")
        # Refused at the tick that found it: it is never run, then or later.
        self.assertTrue(self.wait_for(lambda: expected in read(), 30), read())
        self.assertFalse(os.path.exists(marker))
        agent.send_signal(signal.SIGTERM)
        self.assertEqual(agent.wait(timeout=10), 0)
        agent.stdout.close()
        agent.stderr.close()
        self.assertEqual(read()[-1], "INFO   agente encerrando")


if __name__ == "__main__":
    unittest.main()
