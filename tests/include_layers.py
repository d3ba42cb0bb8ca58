#!/usr/bin/env python3
"""Fails when a file of the library, or of the tool, includes from a layer
above its own.

    include_layers.py SRC_DIR [TOOLS_DIR]

The library's layers, lowest first: base <- codec <- package, report <-
operations <- analysis <- c (the interface for C, over all of them). The tool's rooms: core <- render <- traces,
pictures, page, demo <- commands, with main.cpp and the files beside it on
top. A file may include from its own layer and from those below it; layers
side by side (package and report; pictures and page) not from each other.
Includes are written with the layer's folder ("codec/framing.hpp"), so
that the layer of every include can be read off its text.

The public headers that declare the analyses (and the umbrella header that
brings in everything) belong to the analysis layer: no layer below it
includes them, in either spelling (<vorn_package/analysis.hpp>).
"""
import os
import re
import sys

RANKS = {"base": 0, "codec": 1, "package": 2, "report": 2, "operations": 3, "analysis": 4, "c": 5}
TOOL_RANKS = {"core": 0, "render": 1, "traces": 2, "pictures": 2, "page": 2, "demo": 2, "commands": 3}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
PUBLIC_INCLUDE = re.compile(r'^\s*#\s*include\s+<vorn_package/([^>]+)>', re.M)
# Public headers of a layer above base: the rest declare what every layer shares.
PUBLIC_LAYERS = {"vorn_package.hpp": "analysis", "analysis.hpp": "analysis", "memory.hpp": "analysis",
                 "history.hpp": "analysis", "vorn_package.h": "c",
                 "result_fields.hpp": "analysis", "timeline.hpp": "analysis", "verify.hpp": "analysis",
                 "tensors.hpp": "operations"}


def problems(src, ranks=RANKS, public=True):
    found = []
    for layer in sorted(os.listdir(src)):
        folder = os.path.join(src, layer)
        if not os.path.isdir(folder):
            continue
        if layer not in ranks:
            found.append(f"{layer}/: a folder that is no layer ({', '.join(ranks)})")
            continue
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            if not name.endswith((".cpp", ".hpp", ".in")):
                continue
            with open(path, encoding="utf-8") as f:
                text = f.read()
            for header in PUBLIC_INCLUDE.findall(text) if public else []:
                target = PUBLIC_LAYERS.get(header)
                if target and RANKS[target] > RANKS[layer]:
                    found.append(f"{layer}/{name}: #include <vorn_package/{header}>: of the {target} layer, "
                                 f"above {layer}/")
            for included in INCLUDE.findall(text):
                if included.endswith(".pb.h"):
                    continue  # generated beside the build, by protoc
                target = included.split("/")[0] if "/" in included else None
                where = f"{layer}/{name}: #include \"{included}\""
                if target is None:
                    found.append(f"{where}: name the layer's folder")
                elif target not in ranks:
                    found.append(f"{where}: {target}/ is no layer")
                elif ranks[target] > ranks[layer]:
                    found.append(f"{where}: {target}/ is a layer above {layer}/")
                elif ranks[target] == ranks[layer] and target != layer:
                    found.append(f"{where}: {target}/ and {layer}/ are side by side")
    return found


if __name__ == "__main__":
    found = problems(sys.argv[1])
    if len(sys.argv) > 2:
        found += problems(sys.argv[2], TOOL_RANKS, public=False)
    for line in found:
        print(line)
    sys.exit(1 if found else 0)
