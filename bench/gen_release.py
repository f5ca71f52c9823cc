#!/usr/bin/env python3
"""Writes a release.json of 30000 rows with block maps (about 8 MiB) to argv[1]."""
import hashlib
import json
import sys

MiB = 1 << 20


def h(text):
    return hashlib.sha256(text.encode()).hexdigest()


files = []
packs = [("Data/Pack01.pf", 20000), ("Data/Pack03.pf", 12000), ("Data/Packs/Pack07.pf", 8000)]
for path, blocks in packs:
    size = blocks * MiB - 12345
    files.append({"Path": path, "Size": size, "Sha256": h(path),
                  "Chunks": {"Schema": 1, "BlockSize": MiB, "Hashes": [h(f"{path}{i}") for i in range(blocks)]}})
for path in ("Data/Pack01.hf", "Data/Pack03.hf", "vto.exe", "VTO Launcher.exe"):
    files.append({"Path": path, "Size": 4096, "Sha256": h(path)})
folders = ["Data/Interface/Skins", "Data/Map/Region", "Data/Effect", "Data/Sound/Voz/Português", "Bin"]
i = 0
while len(files) < 30000:
    path = f"{folders[i % len(folders)]}/Sub{i % 97}/Asset_{i}.dds"
    files.append({"Path": path, "Size": 1000 + i, "Sha256": h(path)})
    i += 1
doc = {"Channel": "tangent-beta", "Version": 42, "Notes": "Bench release \u00e9", "Files": files}
with open(sys.argv[1], "w", encoding="utf-8") as out:
    json.dump(doc, out, ensure_ascii=False, indent=1)
