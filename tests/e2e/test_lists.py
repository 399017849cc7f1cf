"""Named lists: each with its own configuration, token, data directory and
hook, side by side with the unnamed one, which stays as it was."""

import json
import os
import unittest

from harness import TOKEN, ProgramTest

REFUSED_NAME = ("nome de lista inválido: \"{}\" (de 1 a 32 letras minúsculas sem acento, dígitos, - e _, "
                "começando por letra ou dígito)\n")


def bearer(request):
    return dict(request["headers"])["Authorization"]


def tree(folder):
    """Every path below folder, with its bytes for a file."""
    found = {}
    for parent, dirs, files in os.walk(folder):
        for name in dirs:
            found[os.path.join(parent, name)] = None
        for name in files:
            with open(os.path.join(parent, name), "rb") as file:
                found[os.path.join(parent, name)] = file.read()
    return found


class Lists(ProgramTest):
    def list_config(self, name, text):
        path = os.path.join(self.home, ".config", "tavrel-wl", f"{name}.ini")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as config:
            config.write(text)
        os.chmod(path, 0o600)

    def list_data(self, name):
        return os.path.join(self.data, name)

    def list_files(self, name):
        """The bytes of a list's state and log."""
        found = {}
        for file in ("state.json", "agent.log"):
            with open(os.path.join(self.list_data(name), file), "rb") as text:
                found[file] = text.read()
        return found

    def test_a_bad_name_is_refused_before_anything_is_written(self):
        self.configure("http://localhost:9/update.php")
        before = tree(self.home)
        for name in ("../x", "a b", "a" * 40, "", "-x", "Casa", "casa/x", "ação"):
            for how in ("option", "environment"):
                if how == "environment" and name == "":
                    continue  # an empty variable names no list
                args = ("--lista", name, "connect") if how == "option" else ("connect",)
                env = {"TAVREL_WL_LISTA": name} if how == "environment" else None
                with self.subTest(name=name, how=how):
                    self.assertEqual(self.run_program(*args, env=env), (2, "", REFUSED_NAME.format(name)))
        self.assertEqual(self.run_program("--lista"), (2, "", "--lista precisa de um nome\n"))
        self.assertEqual(tree(self.home), before)

    def test_two_lists_with_their_own_servers_and_tokens_share_nothing(self):
        home_server = self.server("--token", "casa-tok-1", "--list", "casa-lista")
        work_server = self.server("--token", "trabalho-tok-2", "--list", "trabalho-lista")
        calls = os.path.join(self.root, "calls")
        os.makedirs(calls)
        os.chmod(calls, 0o777)  # the hook runs as the user the program runs as
        hook_out = os.path.join(calls, "hook.env")
        hook = self.write_script("hook.sh", f"#!/bin/sh\nenv > {hook_out}\n")
        self.list_config("casa", f"url = {home_server.url()}\ntoken = casa-tok-1\n")
        self.list_config("trabalho", f"url = {work_server.url()}\ntoken = trabalho-tok-2\nhook = {hook}\n")

        self.assertEqual(self.run_program("--lista", "casa", "connect")[0], 0)
        self.assertEqual(self.run_program("--lista=trabalho", "connect")[0], 0)
        self.assertEqual([bearer(r) for r in home_server.requests()], ["Bearer casa-tok-1"] * 2)
        self.assertEqual([bearer(r) for r in work_server.requests()], ["Bearer trabalho-tok-2"] * 2)
        for name, server_list in (("casa", "casa-lista"), ("trabalho", "trabalho-lista")):
            state = json.loads(self.list_files(name)["state.json"])
            self.assertTrue(state["enabled"])
            self.assertEqual(state["v4"]["list"], server_list)
        # The unnamed list has no state: nothing of the named ones went there.
        self.assertFalse(os.path.exists(os.path.join(self.data, "state.json")))
        with open(hook_out, encoding="utf-8") as env:
            variables = dict(line.split("=", 1) for line in env.read().splitlines() if "=" in line)
        self.assertEqual(variables["TAVREL_WL_LISTA"], "trabalho")
        self.assertEqual(variables["TAVREL_WL_LIST"], "trabalho-lista")

        # listas: the unnamed list first, then the named ones by name.
        code, out, _ = self.run_program("listas", "--json")
        self.assertEqual(code, 0)
        shown = json.loads(out)
        self.assertEqual([(entry["name"], entry["enabled"], entry["access"]) for entry in shown],
                         [("", False, "disconnected"), ("casa", True, "whole"), ("trabalho", True, "whole")])
        self.assertTrue(all(entry["earliest_expiry"] > 0 for entry in shown[1:]))
        code, out, _ = self.run_program("listas")
        self.assertEqual([line.split()[:3] for line in out.splitlines()[1:]],
                         [["(sem", "nome)", "desconectado"], ["casa", "conectado", "parado"],
                          ["trabalho", "conectado", "parado"]])

        # One list's token is refused: the other's server hears nothing more,
        # and its state, log and status stay as they were, byte for byte.
        work_server.stop()
        self.servers.remove(work_server)
        work_server = self.server("--token", "another-token", "--port", str(work_server.port))
        home_requests = len(home_server.requests())
        home_files = self.list_files("casa")
        home_status = self.run_program("--lista", "casa", "status", "--json")
        self.assertEqual(self.run_program("--lista", "trabalho", "once")[0], 1)
        self.assertEqual(self.run_program("--lista", "trabalho", "connect")[0], 1)
        self.assertEqual(len(work_server.requests()), 4)
        self.assertEqual(len(home_server.requests()), home_requests)
        self.assertEqual(self.list_files("casa"), home_files)
        self.assertEqual(self.run_program("--lista", "casa", "status", "--json"), home_status)
        self.assertIn("HTTP 403", self.list_files("trabalho")["agent.log"].decode())

    def test_the_list_option_is_taken_wherever_it_stands(self):
        unnamed, named = self.server(), self.server()
        self.configure(unnamed.url())
        self.list_config("casa", f"url = {named.url()}\ntoken = {TOKEN}\n")
        for args in (("once", "--lista", "casa"), ("once", "--lista=casa"), ("--lista", "casa", "once")):
            with self.subTest(args=args):
                self.assertEqual(self.run_program(*args)[0], 0)
        self.assertEqual(len(named.requests()), 6)
        self.assertEqual(unnamed.requests(), [])
        # Said twice it must say the same; a name is never ignored.
        self.assertEqual(self.run_program("--lista", "casa", "status", "--lista", "casa")[0], 0)
        self.assertEqual(self.run_program("--lista", "casa", "once", "--lista", "outra"),
                         (2, "", "--lista dada duas vezes, com nomes diferentes: casa e outra\n"))
        self.assertEqual(self.run_program("once", "--lista"), (2, "", "--lista precisa de um nome\n"))
        self.assertEqual(self.run_program("once", "--lista", "../x"), (2, "", REFUSED_NAME.format("../x")))
        self.assertEqual(len(named.requests()), 6)

    def test_listas_columns_line_up_as_a_terminal_shows_them(self):
        self.configure("http://localhost:9/update.php")
        self.list_config("casa", "url = http://localhost:9/update.php\n")
        code, out, _ = self.run_program("listas")
        self.assertEqual(code, 0)
        header, *rows = out.splitlines()
        starts = [header.index(title) for title in ("ESTADO", "AGENTE", "ACESSO", "EXPIRA")]
        for row in rows:
            # A column begins after a run of blanks, at the header's own column.
            begins = [i for i in range(1, len(row)) if row[i] != " " and row[i - 1] == " "]
            self.assertEqual(begins[-4:], starts, row)
            self.assertTrue(row.endswith("—"), row)

    def test_listas_shows_only_the_lists_this_user_can_read(self):
        self.configure("http://localhost:9/update.php")
        self.list_config("casa", "url = http://localhost:9/update.php\n")
        # Another's list: a configuration and a state this user may not read.
        self.list_config("alheia", "url = http://localhost:9/update.php\n")
        os.makedirs(self.list_data("alheia"))
        with open(os.path.join(self.list_data("alheia"), "state.json"), "w", encoding="utf-8") as state:
            state.write('{"enabled": true}')
        for path in (os.path.join(self.home, ".config", "tavrel-wl", "alheia.ini"),
                     os.path.join(self.list_data("alheia"), "state.json")):
            os.chmod(path, 0)
        code, out, _ = self.run_program("listas", "--json")
        self.assertEqual(code, 0)
        self.assertEqual([entry["name"] for entry in json.loads(out)], ["", "casa"])
        self.assertNotIn("alheia", self.run_program("listas")[1])

    def test_a_named_lists_status_and_check_read_its_own_files(self):
        self.configure("http://localhost:9/update.php")
        code, out, _ = self.run_program("--lista", "vazia", "status")
        self.assertEqual(code, 0)
        self.assertIn("desconectado", out)
        self.assertEqual(out.splitlines()[1], "lista:   vazia")
        self.assertNotIn("lista:", self.run_program("status")[1])
        code, out, _ = self.run_program("--lista", "vazia", "check")
        self.assertIn(os.path.join(self.home, ".config", "tavrel-wl", "vazia.ini"), out)
        self.assertNotIn(TOKEN, out)


if __name__ == "__main__":
    unittest.main()
