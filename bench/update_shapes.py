#!/usr/bin/env python3
"""The update benchmark's release 2 shapes, and what its peers need of them.

make SHAPE RELEASE1_TREE TREE NEW_JSON
    Writes into TREE (a full copy of release 1, made by the caller) the changed
    files of SHAPE, and into NEW_JSON the changed paths and the new bytes, as
    [path, start, length] ranges in release 2's files:
      overwrite-1   one 4 MiB block rewritten in each of five packs, ten small
                    files rewritten (about 1% of the client)
      overwrite-10  three blocks in each of fifteen packs, 300 small files
      insert        1 MiB inserted at 1 MiB into five packs, ten small files
      change-64k    64 KiB rewritten inside one 4 MiB block of each of five
                    packs, at an offset on no power-of-two grain, ten small
                    files
curl NEW_JSON RELEASE2_JSON BASE_URL CA OUT
    Writes a curl configuration fetching exactly the new bytes of the targets.
zsync NEW_JSON RELEASE2_JSON TREE LIVE HTTP_BASE ZSYNC_DIR ZSYNC_URL SCRATCH OUT
    Runs zsyncmake for every changed file into ZSYNC_DIR and writes the shell
    script OUT that updates each from its live copy with zsync -i.
summary RESULTS
    Prints the medians of every shape and contender as a Markdown table.
"""
import json
import os
import random
import statistics
import sys
import urllib.parse

BLOCK = 4194304
MIB = 1048576


def packs_of(tree):
    return sorted(os.path.relpath(os.path.join(d, n), tree).replace(os.sep, "/")
                  for d, _, names in os.walk(tree) for n in names if n.endswith(".pf"))


def small_of(tree):
    return sorted(os.path.relpath(os.path.join(d, n), tree).replace(os.sep, "/")
                  for d, _, names in os.walk(tree) for n in names if n.endswith(".dds"))


def replace(tree, path, data):
    full = os.path.join(tree, path)
    with open(full + ".new", "wb") as f:
        f.write(data)
    os.replace(full + ".new", full)


def make(shape, release1, tree, out):
    rng = random.Random(28)
    packs, small = packs_of(release1), small_of(release1)
    new = []
    if shape == "overwrite-1":
        changes = [(p, [b]) for p, b in zip(packs[:: len(packs) // 5][:5], [0, 7, 3, 14, 9])]
        small = small[:10]
    elif shape == "overwrite-10":
        changes = [(p, [(3 * i) % 15, (3 * i + 5) % 15, (3 * i + 10) % 15]) for i, p in enumerate(packs[::2][:15])]
        small = small[::10][:300]
    elif shape == "insert":
        changes = None
        small = small[:10]
    elif shape == "change-64k":
        changes = None
        small = small[:10]
    else:
        raise SystemExit(f"unknown shape {shape}")
    if changes is not None:
        for path, blocks in changes:
            data = bytearray(open(os.path.join(release1, path), "rb").read())
            for b in sorted(blocks):
                data[b * BLOCK:(b + 1) * BLOCK] = rng.randbytes(BLOCK)
                new.append([path, b * BLOCK, BLOCK])
            replace(tree, path, bytes(data))
        changed = [p for p, _ in changes]
    elif shape == "insert":
        changed = packs[:: len(packs) // 5][:5]
        for path in changed:
            data = open(os.path.join(release1, path), "rb").read()
            replace(tree, path, data[:MIB] + rng.randbytes(MIB) + data[MIB:])
            new.append([path, MIB, MIB])
    else:
        changed = packs[:: len(packs) // 5][:5]
        for i, path in enumerate(changed):
            data = bytearray(open(os.path.join(release1, path), "rb").read())
            # Inside block 2i+1, straddling whatever piece grain the release uses.
            start = (2 * i + 1) * BLOCK + MIB + 12345
            data[start:start + 65536] = rng.randbytes(65536)
            replace(tree, path, bytes(data))
            new.append([path, start, 65536])
    for path in small:
        size = os.path.getsize(os.path.join(release1, path))
        replace(tree, path, rng.randbytes(size))
        new.append([path, 0, size])
    changed += small
    json.dump({"changed": changed, "new": new}, open(out, "w"))
    print(f"{shape}: {len(changed)} changed files, {sum(n[2] for n in new)} new bytes")


def target_urls(release2, base):
    urls = {}
    for row in json.load(open(release2, encoding="utf-8"))["Files"]:
        dirs, _, name = row["Path"].rpartition("/")
        target = "client/" + (dirs + "/" if dirs else "") + row["Sha256"] + "." + name
        urls[row["Path"]] = base + "/" + urllib.parse.quote(target, safe="/")
    return urls


def curl(new_json, release2, base, ca, out):
    urls = target_urls(release2, base)
    blocks = []
    for path, start, length in json.load(open(new_json))["new"]:
        # `next` starts a transfer afresh: each carries all of its options.
        blocks.append(f'silent\nshow-error\nfail\ncacert = "{ca}"\nurl = "{urls[path]}"\n'
                      f'range = "{start}-{start + length - 1}"\noutput = "/dev/null"\n')
    open(out, "w").write("next\n".join(blocks))


def zsync(new_json, release2, tree, live, http_base, zsync_dir, zsync_url, scratch, out):
    urls = target_urls(release2, http_base)
    lines = ["set -e", f'rm -rf "{scratch}"', f'mkdir -p "{scratch}"', f'cd "{scratch}"']
    for i, path in enumerate(json.load(open(new_json))["changed"]):
        control = os.path.join(zsync_dir, path + ".zsync")
        os.makedirs(os.path.dirname(control), exist_ok=True)
        if not os.path.exists(control):
            if os.system(f'zsyncmake -u "{urls[path]}" -o "{control}" "{os.path.join(tree, path)}"') != 0:
                raise SystemExit(f"zsyncmake failed for {path}")
        url = zsync_url + "/" + urllib.parse.quote(path, safe="/") + ".zsync"
        lines.append(f'zsync -q -i "{os.path.join(live, path)}" -o "{scratch}/{i}" "{url}" >/dev/null')
    lines.append(f'cd / && rm -rf "{scratch}"')
    open(out, "w").write("\n".join(lines) + "\n")


def summary(results):
    rows = {}
    order = []
    for line in open(results):
        shape, tool, wall, cpu, rss, wire, connections = line.rstrip("\n").split("\t")
        key = (shape, tool)
        if key not in rows:
            rows[key] = []
            order.append(key)
        rows[key].append((float(wall), float(cpu), float(rss), wire, connections))
    print("| release 2 | tool | bytes on the wire | connections | wall s | CPU s | peak RSS MiB |")
    print("|---|---|---|---|---|---|---|")
    for shape, tool in order:
        runs = rows[(shape, tool)]
        wire = next((r[3] for r in runs if r[3] != "-"), "-")
        wire = f"{int(wire):,}" if wire != "-" else ""
        print(f"| {shape} | {tool} | {wire} | {runs[0][4]} | {statistics.median(r[0] for r in runs):.2f} | "
              f"{statistics.median(r[1] for r in runs):.2f} | {statistics.median(r[2] for r in runs) / 1024:.1f} |")


if __name__ == "__main__":
    command, args = sys.argv[1], sys.argv[2:]
    {"make": make, "curl": curl, "zsync": zsync, "summary": summary}[command](*args)
