"""The sources' layering: main -> cli -> service -> agent -> update -> files, each folder
including headers of its own layer or of those below it only. The headers at
the top of src/ (the error shape, the version) belong to every layer."""

import os
import re
import unittest

SRC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src")
LAYERS = ["files", "update", "agent", "service", "cli"]  # from the bottom up
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def upward_includes(root):
    """(file, header) for every include of a header from a layer above the file's own."""
    found = []
    for layer in LAYERS:
        rank = LAYERS.index(layer)
        for folder, _, names in os.walk(os.path.join(root, layer)):
            for name in names:
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8") as source:
                    for header in INCLUDE.findall(source.read()):
                        top = header.split("/")[0]
                        if top in LAYERS and LAYERS.index(top) > rank:
                            found.append((os.path.relpath(path, root), header))
    return found


class Layers(unittest.TestCase):
    def test_no_file_includes_a_header_of_a_layer_above_its_own(self):
        self.assertEqual(upward_includes(SRC), [])

    def test_the_check_sees_an_upward_include(self):
        import tempfile
        with tempfile.TemporaryDirectory() as root:
            for layer, text in [("update", '#include "agent/agent_loop.h"\n'),
                                ("files", '#include "update/push_cycle.h"\n'),
                                ("agent", '#include "cli/console.h"\n#include "update/push_cycle.h"\n')]:
                os.makedirs(os.path.join(root, layer))
                with open(os.path.join(root, layer, "x.cpp"), "w", encoding="utf-8") as source:
                    source.write(text)
            self.assertEqual(sorted(upward_includes(root)), [
                ("agent/x.cpp", "cli/console.h"),
                ("files/x.cpp", "update/push_cycle.h"),
                ("update/x.cpp", "agent/agent_loop.h")])


if __name__ == "__main__":
    unittest.main()
