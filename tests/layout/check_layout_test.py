"""The layout check on small graphs with one planted fault each: it must name the fault, and a
sound graph must pass."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layout  # noqa: E402

SRC = "/src"


def target(name, dir, sources=(), links=(), type="STATIC_LIBRARY"):
    return {"name": name, "type": type, "dir": dir, "sources": [f"{SRC}/{s}" for s in sources],
            "links": list(links)}


def sound_targets():
    return [
        target("orvane_base", "base", ["base/error.cc"], ["Threads::Threads"]),
        target("orvane_runtime", "runtime", ["runtime/mutex.cc"], ["orvane_base"]),
        target("orvane_backend", "backend", ["backend/data.cc"], ["orvane_runtime"]),
        target("orvane_backend_wire", "backend/wire", ["backend/wire/adapter.cc"], ["orvane_backend::@(0x1)"]),
        target("backend_wire_test", "backend/wire", ["backend/wire/adapter_test.cc"],
               ["orvane_backend_wire", "GTest::gtest"], type="EXECUTABLE"),
        target("orvane_quillet", "pkg", ["pkg/plugin.cc"], ["orvane_backend"]),
        target("orvane_tools_flame", "tools/flame", ["tools/flame/flame.cc"], ["orvane_base"]),
        target("flame_fuzz", "fuzz", ["fuzz/flame_fuzz.cc", "tools/flame/flame.cc"], ["orvane_base"],
               type="EXECUTABLE"),
    ]


FILES = {
    "base/error.cc": '#include "base/error.h"\n',
    "base/error.h": "#pragma once\n#include <string>\n",
    "runtime/mutex.cc": '#include "runtime/mutex.h"\n#include "base/error.h"\n',
    "runtime/mutex.h": '#pragma once\n#include "base/no_destructor.h"\n',
    "backend/data.cc": '#include "backend/data.h"\n#include "runtime/mutex.h"\n',
    "backend/data.h": '#pragma once\n#include "base/error.h"\n',
    "backend/wire/adapter.cc": '#include "backend/wire/adapter.h"\n#include "genproto/x.pb.h"\n',
    "backend/wire/adapter.h": '#pragma once\n#include "backend/data.h"\n',
    "backend/wire/adapter_test.cc": '#include "backend/wire/adapter.h"\n#include <gtest/gtest.h>\n',
    "pkg/plugin.cc": '#include "backend/data.h"\n',
    "tools/flame/flame.cc": '#include "tools/flame/flame.h"\n#include "base/error.h"\n',
    "tools/flame/flame.h": "#pragma once\n",
    "fuzz/flame_fuzz.cc": '#include "tools/flame/flame.h"\n',
}


def faults(targets, files=FILES, edit=None):
    files = dict(files)
    if edit:
        files.update(edit)
    graph = check_layout.Graph({"source_dir": SRC, "not_kit": "^orvane_(tools_|quillet|[a-z_]*testing$)",
                                "aliases": {}, "targets": targets})
    graph.header_files = sorted(f for f in files if f.endswith(".h"))
    return check_layout.find_faults(graph, files.get)


class LayoutCheckTest(unittest.TestCase):
    def test_sound_graph_passes(self):
        self.assertEqual(faults(sound_targets()), [])

    def test_cycle_between_libraries(self):
        targets = sound_targets()
        targets[0]["links"].append("orvane_runtime")  # base -> runtime -> base
        found = faults(targets)
        self.assertEqual(len(found), 1, found)
        self.assertIn("library cycle", found[0])
        self.assertIn("orvane_base", found[0])
        self.assertIn("orvane_runtime", found[0])

    def test_longer_cycle_reported_once(self):
        targets = sound_targets()
        targets[0]["links"].append("orvane_backend")  # base -> backend -> runtime -> base
        found = [f for f in faults(targets) if "cycle" in f]
        self.assertEqual(len(found), 1, found)
        for lib in ("orvane_base", "orvane_runtime", "orvane_backend"):
            self.assertIn(lib, found[0])

    def test_undeclared_includes(self):
        # Each row: a file given a new include, and the target and library the fault must name.
        cases = [
            ("base/error.cc", '#include "runtime/mutex.h"\n', "orvane_base", "orvane_runtime"),
            # A header counts for its folder's library.
            ("backend/data.h", '#include "backend/wire/adapter.h"\n', "orvane_backend", "orvane_backend_wire"),
            # A test counts for its own target's links.
            ("backend/wire/adapter_test.cc", '#include "pkg/plugin.h"\n', "backend_wire_test", "orvane_quillet"),
            # Compiling one unit of a folder does not excuse an include of another folder.
            ("fuzz/flame_fuzz.cc", '#include "backend/data.h"\n', "flame_fuzz", "orvane_backend"),
        ]
        for path, line, name, lib in cases:
            with self.subTest(path=path):
                found = faults(sound_targets(), edit={path: FILES[path] + line})
                self.assertEqual(len(found), 1, found)
                self.assertIn(path, found[0])
                self.assertIn(f"{name} does not link {lib}", found[0])

    def test_transitive_link_is_enough(self):
        # The wire adapter reaches runtime through orvane_backend.
        found = faults(sound_targets(), edit={"backend/wire/adapter.cc": '#include "runtime/mutex.h"\n'})
        self.assertEqual(found, [])

    def test_two_libraries_in_one_folder(self):
        targets = sound_targets() + [target("orvane_backend_extra", "backend", ["backend/extra.cc"])]
        found = faults(targets)
        self.assertTrue(any("folder backend builds 2 libraries" in f for f in found), found)

    def test_kit_folder_links_the_sample(self):
        targets = sound_targets()
        targets[4]["links"].append("orvane_quillet")  # the wire test links the sample plugin
        found = faults(targets)
        self.assertEqual(len(found), 1, found)
        self.assertIn("backend_wire_test", found[0])
        self.assertIn("orvane_quillet", found[0])

    def test_testing_fixtures_may_be_linked(self):
        targets = sound_targets() + [target("orvane_backend_testing", "backend/testing",
                                            ["backend/testing/fixture.cc"], ["orvane_backend"])]
        targets[4]["links"].append("orvane_backend_testing")
        self.assertEqual(faults(targets, edit={"backend/testing/fixture.cc": '#include "backend/data.h"\n'}), [])


if __name__ == "__main__":
    unittest.main()
