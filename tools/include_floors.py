#!/usr/bin/env python3
"""Checks that the sources under src/ include only sideways or down.

Every file sits on a floor (its folder; the longest listed prefix wins). An include from a file to
one on a higher floor is reported, and so is any cycle among the folders (two folders including
each other, directly or through others) or among files counted as units (a header and its .cpp
together). Includes that name no file under src/ (generated protocol headers, libraries) are left
out.

  tools/include_floors.py [SRC_DIR]        report; exit status 1 when anything was found
  tools/include_floors.py --graph [SRC]    also print the folder-to-folder include counts
"""
import os
import re
import sys

# Low to high. A folder's files may include files of its own floor or of lower ones.
FLOORS = [
    "common",
    "log",
    "agent/sample",
    "agent/catalog",
    "agent/config",
    "agent/host",
    "agent/cgroup",
    "agent/discovery/zk",
    "agent/discovery",
    "agent/rpc",
    "agent/heartbeat",
    "agent/klog",
    "agent/plugins",
    "agent/collectors",
    "agent/delivery",
    "agent/collection",
    "agent/policy",
    "agent/status",  # what the agent tells about itself: facts, history, page, the check
    "agent/http",
    "agent/oneshot",  # the one-shot commands main.cpp runs instead of the daemon
    "agent/agent",  # the composition root: agent.h and agent.cpp
    "main.cpp",
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def floor_of(rel):
    best = None
    for f in FLOORS:
        if rel == f or rel.startswith(f + "/") or os.path.splitext(rel)[0] == f:
            if best is None or len(f) > len(best):
                best = f
    return best


def read_includes(src):
    """{file relative to src: [included files relative to src]}, only includes that resolve."""
    files = {}
    for root, _, names in os.walk(src):
        for n in names:
            if n.endswith((".h", ".cpp", ".hpp", ".cc")):
                files[os.path.relpath(os.path.join(root, n), src)] = []
    for rel in files:
        here = os.path.dirname(rel)
        with open(os.path.join(src, rel), encoding="utf-8", errors="replace") as fh:
            for line in fh:
                m = INCLUDE.match(line)
                if not m:
                    continue
                name = m.group(1)
                # The compiler looks beside the including file first, then in src/.
                for cand in (os.path.normpath(os.path.join(here, name)), os.path.normpath(name)):
                    if cand in files:
                        files[rel].append(cand)
                        break
    return files


def cycles(nodes, edges):
    """Strongly connected components with more than one node (Tarjan, iterative)."""
    index, low, on, stack, out = {}, {}, set(), [], []
    counter = [0]
    for start in sorted(nodes):
        if start in index:
            continue
        work = [(start, iter(sorted(edges.get(start, ()))))]
        index[start] = low[start] = counter[0]
        counter[0] += 1
        stack.append(start)
        on.add(start)
        while work:
            v, it = work[-1]
            nxt = next(it, None)
            if nxt is not None:
                if nxt not in index:
                    index[nxt] = low[nxt] = counter[0]
                    counter[0] += 1
                    stack.append(nxt)
                    on.add(nxt)
                    work.append((nxt, iter(sorted(edges.get(nxt, ())))))
                elif nxt in on:
                    low[v] = min(low[v], index[nxt])
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[v])
            if low[v] == index[v]:
                comp = []
                while True:
                    w = stack.pop()
                    on.discard(w)
                    comp.append(w)
                    if w == v:
                        break
                if len(comp) > 1:
                    out.append(sorted(comp))
    return out


def unit_of(rel):
    return os.path.splitext(rel)[0]


def main(argv):
    graph = "--graph" in argv
    args = [a for a in argv if a != "--graph"]
    src = args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    files = read_includes(src)
    rank = {f: i for i, f in enumerate(FLOORS)}
    problems = 0

    unplaced = sorted(f for f in files if floor_of(f) is None)
    for f in unplaced:
        print(f"no floor: {f}")
        problems += 1

    folder_edges, unit_edges, counts = {}, {}, {}
    for rel, incs in sorted(files.items()):
        a = floor_of(rel)
        for inc in incs:
            b = floor_of(inc)
            if a is None or b is None:
                continue
            if a != b:
                folder_edges.setdefault(a, set()).add(b)
                counts[(a, b)] = counts.get((a, b), 0) + 1
            if unit_of(rel) != unit_of(inc):
                unit_edges.setdefault(unit_of(rel), set()).add(unit_of(inc))
            if rank[b] > rank[a]:
                print(f"upward: {rel} ({a}) includes {inc} ({b})")
                problems += 1

    for comp in cycles(set(FLOORS), folder_edges):
        print("folder cycle: " + " <-> ".join(comp))
        problems += 1
    for comp in cycles({unit_of(f) for f in files}, unit_edges):
        print("file cycle: " + " <-> ".join(comp))
        problems += 1

    if graph:
        for (a, b), n in sorted(counts.items(), key=lambda kv: (rank[kv[0][0]], rank[kv[0][1]])):
            print(f"{a} -> {b}: {n}")
    if problems == 0:
        print(f"{len(files)} files, every include points sideways or down, no cycle")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
