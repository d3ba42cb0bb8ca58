#!/usr/bin/env python3
"""Fails when a file of the library includes from a layer above its own.

    include_layers.py SRC_DIR

The library's layers, lowest first: base <- codec <- package, report <-
operations <- analysis. A file may include from its own layer and from those
below it; package and report, side by side, not from each other. Includes
are written with the layer's folder ("codec/framing.hpp"), so that the
layer of every include can be read off its text.
"""
import os
import re
import sys

RANKS = {"base": 0, "codec": 1, "package": 2, "report": 2, "operations": 3, "analysis": 4}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def problems(src):
    found = []
    for layer in sorted(os.listdir(src)):
        folder = os.path.join(src, layer)
        if not os.path.isdir(folder):
            continue
        if layer not in RANKS:
            found.append(f"{layer}/: a folder that is no layer ({', '.join(RANKS)})")
            continue
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8") as f:
                text = f.read()
            for included in INCLUDE.findall(text):
                target = included.split("/")[0] if "/" in included else None
                where = f"{layer}/{name}: #include \"{included}\""
                if target is None:
                    found.append(f"{where}: name the layer's folder")
                elif target not in RANKS:
                    found.append(f"{where}: {target}/ is no layer of the library")
                elif RANKS[target] > RANKS[layer]:
                    found.append(f"{where}: {target}/ is a layer above {layer}/")
                elif RANKS[target] == RANKS[layer] and target != layer:
                    found.append(f"{where}: {target}/ and {layer}/ are side by side")
    return found


if __name__ == "__main__":
    found = problems(sys.argv[1])
    for line in found:
        print(line)
    sys.exit(1 if found else 0)
