#!/usr/bin/env python3
"""Writes every C++ block of the guide into a project that compiles them against the installed kit.

Each ```cpp block must begin with a line "// guide: NAME.cc"; the block is written, as it stands,
to NAME.cc. A block without that line is an error, so that no snippet of the guide goes unchecked.
Usage: extract_guide.py GUIDE.md OUT_DIR
"""
import pathlib
import re
import sys

guide, out = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
text = guide.read_text()
blocks = re.findall(r"^```cpp\n(.*?)^```", text, flags=re.S | re.M)
if not blocks:
    sys.exit(f"{guide}: no C++ blocks")
names = []
for i, block in enumerate(blocks):
    first = block.split("\n", 1)[0]
    m = re.fullmatch(r"// guide: ([A-Za-z0-9_]+\.cc)", first)
    if not m:
        sys.exit(f"{guide}: C++ block {i + 1} does not begin with '// guide: NAME.cc': {first!r}")
    name = m.group(1)
    if name in names:
        sys.exit(f"{guide}: two blocks named {name}")
    names.append(name)
    (out / name).write_text(block)
(out / "CMakeLists.txt").write_text(
    "cmake_minimum_required(VERSION 3.25)\n"
    "project(guide_snippets LANGUAGES C CXX)\n"
    "set(CMAKE_CXX_STANDARD 20)\n"
    "set(CMAKE_CXX_STANDARD_REQUIRED ON)\n"
    "find_package(OrvanePluginKit CONFIG REQUIRED)\n"
    f"add_library(guide_snippets OBJECT {' '.join(names)})\n"
    "target_compile_options(guide_snippets PRIVATE -Wall -Wextra -Werror -Wno-unused-parameter)\n"
    "target_link_libraries(guide_snippets PRIVATE orvane::plugin_kit)\n")
print(f"{len(names)} guide blocks: {' '.join(names)}")
