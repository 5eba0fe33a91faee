"""Checks the shape of the tree against the build's graph (<build>/layout_graph.json, written by
cmake/LayoutGraph.cmake):

  - a folder builds at most one static library;
  - no cycle between the libraries;
  - no target in a folder of a kit library links the sample plugin, a tool or the example
    (libraries matching the graph's "not_kit" pattern, but for the testing/ fixtures);
  - every quoted #include of a file in a library's folder is of a library that the including
    target links, directly or through the libraries it links. A header, listed by no target,
    belongs to the library of its folder.

usage: check_layout.py <build>/layout_graph.json      (exit 1 with one line per fault)
"""

import json
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCE_SUFFIXES = (".cc", ".h")


class Graph:
    def __init__(self, doc):
        self.source_dir = doc["source_dir"]
        self.aliases = doc.get("aliases", {})
        self.not_kit = re.compile(doc.get("not_kit", "^$"))
        self.targets = {t["name"]: t for t in doc["targets"]}
        # Static libraries by folder ("" is the top folder).
        self.folder_libs = {}
        for t in doc["targets"]:
            if t["type"] == "STATIC_LIBRARY":
                self.folder_libs.setdefault(t["dir"], []).append(t["name"])

    def resolve(self, item):
        # Link items made in another folder carry a "::@(id)" suffix; aliases name their target.
        item = item.split("::@")[0]
        return self.aliases.get(item, item)

    def kit_links(self, name):
        """The kit targets that `name` links directly."""
        out = []
        for item in self.targets[name]["links"]:
            dep = self.resolve(item)
            if dep in self.targets and dep != name:
                out.append(dep)
        return out

    def closure(self, name):
        """`name` and every kit target it links, directly or not."""
        seen, stack = set(), [name]
        while stack:
            n = stack.pop()
            if n in seen:
                continue
            seen.add(n)
            stack.extend(self.kit_links(n))
        return seen

    def library_of_path(self, path):
        """The library of the folder that holds `path` (relative to the tree), by the longest
        folder that has one; None outside every library's folder."""
        best = None
        for folder, libs in self.folder_libs.items():
            if folder and (path == folder or path.startswith(folder + "/")):
                if best is None or len(folder) > len(best):
                    best = folder
        return self.folder_libs[best][0] if best is not None else None


def find_faults(graph, read_file):
    """The faults of the tree, as lines; `read_file(path relative to the tree)` gives a file's
    text (None when it does not exist)."""
    faults = []
    for folder, libs in sorted(graph.folder_libs.items()):
        if len(libs) > 1:
            faults.append(f"folder {folder or '.'} builds {len(libs)} libraries: {' '.join(sorted(libs))}")

    libraries = sorted(n for libs in graph.folder_libs.values() for n in libs)
    # Cycles: a depth-first walk over the library graph; a back edge closes a cycle.
    state, path, reported = {}, [], set()

    def walk(n):
        state[n] = "open"
        path.append(n)
        for dep in graph.kit_links(n):
            if graph.targets[dep]["type"] != "STATIC_LIBRARY":
                continue
            if state.get(dep) == "open":
                cycle = path[path.index(dep):] + [dep]
                key = frozenset(cycle)
                if key not in reported:
                    reported.add(key)
                    faults.append("library cycle: " + " -> ".join(cycle))
            elif dep not in state:
                walk(dep)
        path.pop()
        state[n] = "done"

    for lib in libraries:
        if lib not in state:
            walk(lib)

    # The kit's own folders link nothing of the sample, the tools or the example.
    for name, t in sorted(graph.targets.items()):
        folder_lib = graph.library_of_path(t["dir"] + "/")
        if not folder_lib or graph.not_kit.search(folder_lib):
            continue
        for dep in sorted(graph.closure(name) - {name}):
            if graph.not_kit.search(dep) and not dep.endswith("testing"):
                faults.append(f"{name} (in {t['dir']}, a folder of the kit) links {dep}, which is not part of the kit")

    # Which target each file of the tree is compiled for; headers fall to their folder's library.
    owners = {}
    for name, t in graph.targets.items():
        for src in t["sources"]:
            rel = os.path.relpath(src, graph.source_dir)
            if rel.startswith("..") or not rel.endswith(SOURCE_SUFFIXES):
                continue  # generated into the build tree
            owners.setdefault(rel, []).append(name)
    for rel in graph.header_files if hasattr(graph, "header_files") else []:
        if rel not in owners:
            lib = graph.library_of_path(rel)
            if lib:
                owners[rel] = [lib]

    # An executable that compiles a source of another library's folder itself (a fuzz target built
    # from one unit) may include that folder's headers without linking its library.
    compiled_folders = {}
    for rel, names in owners.items():
        lib = graph.library_of_path(rel)
        for name in names:
            t = graph.targets[name]
            if lib and t["type"] == "EXECUTABLE" and lib != graph.library_of_path(t["dir"] + "/"):
                compiled_folders.setdefault(name, set()).add(lib)

    for rel, names in sorted(owners.items()):
        text = read_file(rel)
        if text is None:
            continue
        for included in INCLUDE.findall(text):
            lib = graph.library_of_path(included)
            if lib is None:
                continue
            for name in names:
                if lib not in graph.closure(name) and lib not in compiled_folders.get(name, ()):
                    faults.append(f"{rel} (target {name}) includes {included}, but {name} does not link {lib}")
    return faults


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[1]) as f:
        graph = Graph(json.load(f))
    headers = []
    for folder in graph.folder_libs:
        if not folder:
            continue
        for root, dirs, files in os.walk(os.path.join(graph.source_dir, folder)):
            headers.extend(os.path.relpath(os.path.join(root, f), graph.source_dir)
                           for f in files if f.endswith(".h"))
    graph.header_files = sorted(set(headers))

    def read_file(rel):
        try:
            with open(os.path.join(graph.source_dir, rel), encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return None

    faults = find_faults(graph, read_file)
    for line in faults:
        print(line)
    if faults:
        print(f"{len(faults)} layout fault(s); the graph is {argv[1]}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
