"""Command words, the usage line and exit statuses."""

import os
import unittest

from harness import ProgramTest

USAGE = "uso: tavrel-wl [--lista NOME] connect|disconnect|status [--json]|check [--json]|once|run|install|uninstall|listas [--json]|version\n"


class Dispatch(ProgramTest):
    def test_no_command_word_prints_the_usage(self):
        self.assertEqual(self.run_program(), (2, "", USAGE))
        self.assertFalse(os.path.exists(self.data))

    def test_version_in_any_case_and_with_further_arguments(self):
        for args in (["version"], ["VERSION"], ["Version"], ["version", "extra", "--json"]):
            self.assertEqual(self.run_program(*args), (0, "1.1.0\n", ""), args)
        self.assertFalse(os.path.exists(self.data))

    def test_help_and_version_in_their_usual_spellings(self):
        for word in ["help", "--help", "-h", "HELP", "--HELP"]:
            code, out, err = self.run_program(word)
            self.assertEqual((code, err), (0, ""), word)
            lines = out.splitlines()
            self.assertEqual(lines[0] + "\n", USAGE)
            self.assertIn("  status      mostra o estado (--json: uma linha JSON para scripts)", lines)
            # Ten commands, and the option that names a list.
            self.assertEqual(len([line for line in lines if line.startswith("  ")]), 11)
            self.assertTrue(any(line.startswith("  --lista NOME  ") for line in lines))
            self.assertEqual(lines[-1], "O manual completo: man tavrel-wl")
        self.assertEqual(self.run_program("--version"), (0, "1.1.0\n", ""))
        self.assertFalse(os.path.exists(self.data))

    def test_words_that_are_no_commands(self):
        for word in ["frobnicate", "FROB", "", "-help", "--h", "helpme", "-v", "runner", "statuses", " status",
                     "vers"]:
            self.assertEqual(self.run_program(word), (2, "", f"comando desconhecido: {word}\n"), word)
        self.assertFalse(os.path.exists(self.data))

    def test_unicode_lower_casing_of_the_word(self):
        # The Kelvin sign lowers to k; nothing else in these words changes.
        self.assertEqual(self.run_program("STATUS", "--json")[0], 0)
        self.assertEqual(self.run_program("\u212aVERSION")[2], "comando desconhecido: \u212aVERSION\n")


if __name__ == "__main__":
    unittest.main()
