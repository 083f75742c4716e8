#!/usr/bin/env python3
"""The native side of the page-memory floor: the program's main process beside
the trivial page's host (bench_first_paint --trivial-page), each 10 s after its
start in a fresh home, by what holds the resident pages: thread stacks, malloc
arenas, the main heap, other anonymous maps, and the libraries mapped (those the
trivial host does not map listed apart), counting only the pages no other
process of its tree (the web and network processes) holds, as the memory
benchmark's resident figure counts each page once. Run as root (pagemap's frame
numbers), under a display and a session bus
with an unlocked keyring, as bench/floor_pages.sh does:
  bench/floor_native.py [build-dir]
"""
import os, re, signal, struct, subprocess, sys, tempfile, time

build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "build")
RANGE = re.compile(r"^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \d+\s*(.*)$")


PAGE = os.sysconf("SC_PAGE_SIZE")


def frames_of(pid, start, end):
    """The frame numbers of the range's resident pages."""
    with open(f"/proc/{pid}/pagemap", "rb") as f:
        f.seek(start // PAGE * 8)
        raw = f.read((end - start) // PAGE * 8)
    out = []
    for (v,) in struct.iter_unpack("<Q", raw):
        if v >> 63 & 1:
            out.append(v & ((1 << 55) - 1))
    return out


def maps(pid):
    """(start, end, perms, name, rss_kb, anon_kb, frames) per mapping with something resident."""
    out, cur = [], None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            m = RANGE.match(line)
            if m:
                cur = [int(m[1], 16), int(m[2], 16), m[3], m[4].strip(), 0, 0, []]
                out.append(cur)
            elif line.startswith("Rss:"):
                cur[4] = int(line.split()[1])
            elif line.startswith("Anonymous:"):
                cur[5] = int(line.split()[1])
    for m in out:
        if m[4]:
            m[6] = frames_of(pid, m[0], m[1])
    return out


def children(root):
    parent = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open(f"/proc/{name}/stat") as f:
                    parent[int(name)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                pass
    tree, grew = {root}, True
    while grew:
        grew = False
        for pid, pp in parent.items():
            if pp in tree and pid not in tree:
                tree.add(pid)
                grew = True
    return tree - {root}


def own_only(ms, others):
    """Each mapping's Rss and anonymous kB reduced to the pages no other process holds."""
    for m in ms:
        if m[6]:
            mine = sum(1 for fr in m[6] if fr not in others) * PAGE // 1024
            share = mine / m[4] if m[4] else 0
            m[4], m[5] = mine, int(m[5] * share)
    return ms


big = []  # the larger of the other anonymous maps: (kB resident, bytes, permissions)


def classify(ms):
    """Kilobytes resident by kind, and by library."""
    kinds, libs = {}, {}
    big.clear()
    for i, (start, end, perms, name, rss, anon, _) in enumerate(ms):
        size = end - start
        if name.startswith("/"):
            libs[name] = libs.get(name, 0) + rss
            kind = "file-backed"
            if anon:
                kinds["file-backed, written (relocations, data)"] = kinds.get("file-backed, written (relocations, data)", 0) + anon
                rss -= anon
        elif name == "[heap]":
            kind = "main heap (brk)"
        elif name.startswith("["):
            kind = name
        else:
            prev = ms[i - 1] if i else None
            nxt = ms[i + 1] if i + 1 < len(ms) else None
            guard_below = prev and prev[1] == start and prev[2] == "---p" and prev[1] - prev[0] <= 65536
            reserve_above = nxt and nxt[0] == end and nxt[2] == "---p"
            if guard_below and 1 << 20 <= size <= 16 << 20:
                kind = "thread stacks"
            elif reserve_above and (start % (64 << 20)) == 0:
                kind = "malloc arenas"
            elif start % (64 << 20) == 0 and size == 64 << 20:
                kind = "malloc arenas"
            else:
                kind = "other anonymous"
        kinds[kind] = kinds.get(kind, 0) + rss
        if kind == "other anonymous" and rss >= 256:
            big.append((rss, end - start, perms))
    return kinds, libs


def threads(pid):
    names = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{tid}/comm") as f:
            n = f.read().strip()
        names[n] = names.get(n, 0) + 1
    return names


def run(argv):
    home = tempfile.mkdtemp(prefix="qc-floor-native-")
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=f"{home}/.config", XDG_DATA_HOME=f"{home}/.local/share",
               XDG_CACHE_HOME=f"{home}/.cache", XDG_STATE_HOME=f"{home}/.local/state")
    p = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    time.sleep(10)
    others = set()
    for child in children(p.pid):
        try:
            for m in maps(child):
                others.update(m[6])
        except OSError:
            pass
    ms, t = own_only(maps(p.pid), others), threads(p.pid)
    os.killpg(p.pid, signal.SIGTERM)
    p.wait(5)
    subprocess.run(["rm", "-rf", home])
    return ms, t


def report(label, ms, t):
    kinds, libs = classify(ms)
    print(f"== {label}, held by it alone: {sum(m[4] for m in ms) / 1024:.1f} MiB resident, {sum(m[5] for m in ms) / 1024:.1f} MiB anonymous, "
          f"{sum(t.values())} threads")
    for k, v in sorted(kinds.items(), key=lambda kv: -kv[1]):
        print(f"   {v / 1024:8.2f} MiB  {k}")
    if big:
        print("   other anonymous maps of 256 kB or more: " + ", ".join(f"{r} kB of {n >> 10} kB {p}" for r, n, p in sorted(big, reverse=True)))
    print("   threads: " + ", ".join(f"{n}×{c}" if c > 1 else n for n, c in sorted(t.items())))
    return libs


floor = run([os.path.join(build, "bench", "bench_first_paint"), "--trivial-page"])
program = run([os.environ.get("QC_BENCH_PROGRAM", os.path.join(build, "quillory-companion"))])
floor_libs = report("trivial page's host", *floor)
libs = report("program's main process", *program)
print("   libraries the trivial host does not map (resident in the program):")
only = {k: v for k, v in libs.items() if k not in floor_libs}
for k, v in sorted(only.items(), key=lambda kv: -kv[1])[:15]:
    print(f"   {v / 1024:8.2f} MiB  {k}")
print(f"   {sum(only.values()) / 1024:8.2f} MiB  in all ({len(only)} files)")
print("   libraries both map, resident more in the program:")
both = sorted(((libs[k] - floor_libs[k], k) for k in libs if k in floor_libs), reverse=True)[:8]
for d, k in both:
    print(f"   {d / 1024:+8.2f} MiB  {k}")
