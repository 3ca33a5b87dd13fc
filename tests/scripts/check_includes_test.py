#!/usr/bin/env python3
"""scripts/check-includes against small source trees: what it must let through and what it must
refuse, with the file:line and include it names. Usage: check_includes_test.py PATH_TO_SCRIPT"""
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SCRIPT = None

# Every tree starts from this one, which keeps the declared order.
CLEAN = {
    "main.cpp": '#include "app/app.hpp"\n',
    "app/app.cpp": '#include "app/app.hpp"\n#include "routes/table.hpp"\n#include "util/log.hpp"\n',
    "routes/table.cpp": '#include "http/router.hpp"\n#include "settings/guard.hpp"\n',
    "settings/guard.hpp": '#include "http/types.hpp"\n#include "state/app_state.hpp"\n',
    "http/types.hpp": '#include <string>\n#include "state/app_state.hpp"\n',
    "cloud/pairing.hpp": '#include "state/app_state.hpp"\n#include "util/result.hpp"\n',
    "native/runtime.cpp": '#include "util/json.hpp"\n',
    "state/app_state.hpp": '#include "util/result.hpp"\n',
    "util/log.cpp": '#include "util/log.hpp"\n// #include "routes/table.hpp" in a comment is no include\n',
}


def run(tree):
    with tempfile.TemporaryDirectory() as root:
        src = Path(root) / "src"
        for name, text in {**CLEAN, **tree}.items():
            (src / name).parent.mkdir(parents=True, exist_ok=True)
            (src / name).write_text(text)
        done = subprocess.run([sys.executable, SCRIPT, str(src)], capture_output=True, text=True,
                              cwd=root)
        return done.returncode, done.stdout


class CheckIncludes(unittest.TestCase):
    def test_a_tree_in_the_declared_order_passes(self):
        self.assertEqual(run({}), (0, ""))

    def test_refusals_name_the_file_line_and_include(self):
        cases = [
            ("upward", {"http/server.cpp": '#include "http/server.hpp"\n#include "app/app.hpp"\n'},
             'src/http/server.cpp:2: #include "app/app.hpp"'),
            ("two levels up", {"util/env.cpp": '#include "settings/paths.hpp"\n'},
             'src/util/env.cpp:1: #include "settings/paths.hpp"'),
            ("same level, not allowed", {"native/x.cpp": '#include "http/types.hpp"\n'},
             'src/native/x.cpp:1: #include "http/types.hpp"'),
            ("same level, the wrong way", {"state/x.cpp": '#  include "http/types.hpp"\n'},
             'src/state/x.cpp:1: #  include "http/types.hpp"'),
            ("undeclared folder included", {"routes/x.cpp": '#include "extra/thing.hpp"\n'},
             'src/routes/x.cpp:1: #include "extra/thing.hpp"'),
            ("undeclared folder including", {"extra/x.cpp": '#include "util/log.hpp"\n'},
             'src/extra/x.cpp:1: #include "util/log.hpp"'),
            ("entry names an undeclared folder", {"main.cpp": '#include "extra/thing.hpp"\n'},
             'src/main.cpp:1: #include "extra/thing.hpp"'),
        ]
        for name, tree, expected in cases:
            with self.subTest(name):
                code, out = run(tree)
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)

    def test_a_cycle_is_reported_with_the_includes_that_close_it(self):
        code, out = run({"state/app_state.cpp": '#include "cloud/pairing.hpp"\n'})
        self.assertEqual(code, 1, out)
        self.assertIn("cycle between folders: cloud -> state -> cloud", out)
        self.assertIn('src/cloud/pairing.hpp:1: #include "state/app_state.hpp"', out)
        self.assertIn('src/state/app_state.cpp:1: #include "cloud/pairing.hpp"', out)


if __name__ == "__main__":
    SCRIPT = str(Path(sys.argv.pop(1)).resolve())
    unittest.main()
