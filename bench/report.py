#!/usr/bin/env python3
"""Helpers of bench/run.sh and bench/scale.sh: free loopback ports, and the figures tables
from the raw files."""
import json
import os
import re
import socket
import statistics
import sys

PERIOD_MS = 20.0


def ports():
    socks = []
    out = []
    for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM, socket.SOCK_DGRAM):
        s = socket.socket(socket.AF_INET, kind)
        s.bind(("127.0.0.1", 0))
        socks.append(s)
        out.append(str(s.getsockname()[1]))
    for s in socks:
        s.close()
    print(" ".join(out))


def pct(values, p):
    if not values:
        return float("nan")
    v = sorted(values)
    return v[min(len(v) - 1, int(p * (len(v) - 1) + 0.5))]


# perf trace:  "  1234.567 (19.876 ms): ZANTHCtrl/4242 futex(...) = -1 ETIMEDOUT (...)"
# A sleep that outlasts the buffer shows as "... [continued]: futex())" with its duration.
PERF = re.compile(r"^\s*([\d.]+) \(\s*([\d.]+) ms\): [^/]*/(\d+) +(?:\.\.\. \[continued\]: )?(\w+)\((.*)\)\s+= (.*)$")
# strace -ttt -T with several -p: "4242  1734520000.123456 futex(...) = -1 ETIMEDOUT (...) <0.019876>"
STRACE = re.compile(r"^(\d+)\s+([\d.]+) (\w+)\((.*)\) += (.*) <([\d.]+)>$")
# ...or, when the two threads interleave, "4242  1734520000.143332 <... futex resumed>) = ..." at its end.
STRACE_RESUMED = re.compile(r"^(\d+)\s+([\d.]+) <\.\.\. (\w+) resumed>.*\) += (.*) <([\d.]+)>$")


def wake_times(path, tracer):
    """Per thread, the times (ms) at which a timed sleep ended: the start of the next pass."""
    ends = {}
    with open(path, errors="replace") as f:
        for line in f:
            if tracer == "perf":
                m = PERF.match(line)
                if not m:
                    continue
                start, dur, tid, call, _args, ret = m.groups()
                end = float(start) + float(dur)
            else:
                m = STRACE.match(line)
                r = None if m else STRACE_RESUMED.match(line)
                if m:
                    tid, start, call, _args, ret, dur = m.groups()
                    end = (float(start) + float(dur)) * 1000.0
                elif r:
                    tid, stamp, call, ret, _dur = r.groups()
                    end = float(stamp) * 1000.0
                else:
                    continue
            # The scan thread sleeps in a timed condition wait (futex that times out); the
            # engine in a plain sleep. A futex that returns 0 was a lock hand-over, not a pass.
            if call == "futex" and "ETIMEDOUT" not in ret:
                continue
            if call not in ("futex", "clock_nanosleep"):
                continue
            ends.setdefault(int(tid), []).append(end)
    return ends


def period_stats(ends):
    periods = [b - a for a, b in zip(ends, ends[1:])]
    if not periods:
        return None
    dev = [abs(p - PERIOD_MS) for p in periods]
    return {
        "n": len(periods),
        "median": statistics.median(periods),
        "p99": pct(periods, 0.99),
        "p99dev": pct(dev, 0.99),
        "maxdev": max(dev),
        "mean": statistics.fmean(periods),
    }


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def table(work, presses, secs):
    rows = []

    def row(what, figure, goal="", ok=None):
        verdict = "" if ok is None else ("met" if ok else "MISSED")
        rows.append((what, figure, goal, verdict))

    # ---- press to screen
    press = {}
    for line in read(os.path.join(work, "press.txt")).splitlines():
        parts = line.split()
        if parts and parts[0] in ("floor", "ctrl"):
            press[parts[0]] = [float(x) for x in parts[1:]]
        elif parts and parts[0] == "screen_bytes":
            press[parts[0]] = int(parts[1])
        elif parts and parts[0] == "idle_screens":
            press[parts[0]] = (int(parts[1]), float(parts[2]))
    if "floor" in press and "ctrl" in press:
        fn, fmed, fp99, fmax, flost = press["floor"]
        cn, cmed, cp99, cmax, clost = press["ctrl"]
        row("Broker floor, median / p99 / max", f"{fmed/1000:.3f} / {fp99/1000:.3f} / {fmax/1000:.3f} ms ({int(fn)} presses)")
        row("Press to screen, median", f"{cmed/1000:.3f} ms (+{(cmed-fmed)/1000:.3f})", "floor + 2 ms", cmed - fmed <= 2000)
        row("Press to screen, p99", f"{cp99/1000:.3f} ms (+{(cp99-fp99)/1000:.3f})", "floor p99 + 10 ms", cp99 - fp99 <= 10000)
        row("Press to screen, max; presses; lost", f"{cmax/1000:.3f} ms; {int(cn)}; {int(clost)}")
    else:
        row("Press to screen", "not measured (see press.txt)")

    # ---- scan and engine pass timing
    meta = read(os.path.join(work, "trace.meta")).split()
    tids = read(os.path.join(work, "tids.txt")).split()
    if meta and len(tids) == 2:
        tracer = meta[0]
        wall_ms = (float(meta[2]) - float(meta[1])) * 1000.0
        ends = wake_times(os.path.join(work, "trace.txt"), tracer)
        for name, tid in (("ADC scan", int(tids[0])), ("Engine pass", int(tids[1]))):
            st = period_stats(ends.get(tid, []))
            if not st:
                row(f"{name} period", f"no trace of thread {tid}")
                continue
            fig = f"median {st['median']:.3f}, p99 {st['p99']:.3f}, max dev {st['maxdev']:.3f} ms ({st['n']} passes)"
            if name == "ADC scan":
                row(f"{name} period ({tracer})", fig, "p99 dev <= 1 ms", st["p99dev"] <= 1.0)
                row(f"{name} p99 dev, mean period", f"{st['p99dev']:.3f} ms, {st['mean']:.3f} ms")
            else:
                row(f"{name} period ({tracer})", fig)
                row(f"{name} p99 dev, mean period", f"{st['p99dev']:.3f} ms, {st['mean']:.3f} ms")
        for kind, what in (("relative", "P minus pass time, as the scan"), ("absolute", "fixed deadlines")):
            try:
                with open(os.path.join(work, f"ticker-{kind}.txt")) as f:
                    st = period_stats([float(x) for x in f if x.strip()])
            except OSError:
                st = None
            if st:
                row(f"Reference 20 ms loop, {what}",
                    f"median {st['median']:.3f}, p99 {st['p99']:.3f}, p99 dev {st['p99dev']:.3f}, "
                    f"max dev {st['maxdev']:.3f}, mean {st['mean']:.3f} ms")
        lib = read(os.path.join(work, "libstats.txt"))
        m = re.search(r"Loop Rate (\d+) usec, (\d+) loops", lib)
        if m and int(m.group(2)):
            row("Scan loops (service tool 2,S)", f"{m.group(2)} in {wall_ms/1000:.1f} s: mean {wall_ms/int(m.group(2)):.3f} ms")
        eng = read(os.path.join(work, "engstats.txt"))
        m = re.search(r"Elapsed MS (\d+), Thread Loops (\d+), Loop Min (\d+), Max (\d+)", eng)
        if m and int(m.group(2)):
            row("Engine loops (service tool 11,S)",
                f"{m.group(2)}: mean {int(m.group(1))/int(m.group(2)):.3f} ms, min {m.group(3)}, max {m.group(4)} ms")
    else:
        row("Scan timing", "not measured")

    # ---- idle cost
    cmeta = read(os.path.join(work, "cpu.meta")).split()
    if cmeta:
        clk = float(cmeta[0])
        span = float(cmeta[2]) - float(cmeta[1])
        def snap(name):
            out = {}
            for l in read(os.path.join(work, name)).splitlines():
                f = l.split()
                if len(f) >= 2:
                    out[f[0]] = (float(f[1]), float(f[2]) if len(f) > 2 else 0.0)
            return out

        a = snap("cpu0.txt")
        b = snap("cpu1.txt")
        total = (b["all"][0] - a["all"][0]) / clk / span * 100.0
        row("Idle CPU, whole process", f"{total:.2f} % of one core over {span:.0f} s", "< 1 %", total < 1.0)
        names = {}
        for line in read(os.path.join(work, "threads.txt")).splitlines():
            m = re.search(r"(\w+): Subsystem thread created, TID=(\d+)", line)
            if m:
                names[m.group(2)] = m.group(1)
            elif line.endswith(" main"):
                names[line.split()[0]] = "main"
        per = []
        for tid in b:
            if tid == "all" or tid not in a:
                continue
            share = (b[tid][0] - a[tid][0]) / clk / span * 100.0
            wakes = (b[tid][1] - a[tid][1]) / span
            per.append((share, wakes, names.get(tid, "net " + tid)))
        per.sort(reverse=True)
        row("  by thread: % of a core (wake-ups/s)",
            ", ".join(f"{n} {s:.2f} ({w:.0f})" for s, w, n in per if s > 0 or w >= 1) or "all 0")
        if "idle_screens" in press:
            n, held = press["idle_screens"]
            row("Screens published unasked to the idle client", f"{n} in {held:.0f} s")
    mem = read(os.path.join(work, "mem.txt"))
    m = re.search(r"VmHWM:\s*(\d+) kB", mem)
    if m:
        mb = int(m.group(1)) / 1024.0
        row("Peak resident memory (VmHWM)", f"{mb:.1f} MB", "< 20 MB", mb < 20.0)

    # ---- work cost
    try:
        with open(os.path.join(work, "work.json")) as f:
            bm = json.load(f)
        labels = {b.get("run_name", b["name"]): b["label"] for b in bm.get("benchmarks", []) if b.get("label")}
        for b in bm.get("benchmarks", []):
            if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
                continue
            if b.get("run_type") != "aggregate" and any(x.get("run_type") == "aggregate" for x in bm["benchmarks"]):
                continue
            b.setdefault("label", labels.get(b.get("run_name", ""), ""))
            name = b["name"].split("/")[0].replace("_median", "")
            unit = b.get("time_unit", "ns")
            label = f" [{b['label']}]" if b.get("label") else ""
            row(f"Work: {name}", f"{b['cpu_time']:.0f} {unit} CPU (median of 5){label}")
    except (OSError, ValueError):
        row("Work cost", "not measured")

    loads = [l.split() for l in read(os.path.join(work, "load.txt")).splitlines() if l.strip()]
    if loads:
        row("Load average (1 min) at start / after each phase", " / ".join(f"{l[0]} {l[1]}" for l in loads))
    # dev = |period - 20 ms|
    out = ["| Figure | Value | Goal | |", "|---|---|---|---|"]
    out += [f"| {r[0]} | {r[1]} | {r[2]} | {r[3]} |" for r in rows]
    text = "\n".join(out)
    print(text)
    with open(os.path.join(work, "table.md"), "w") as f:
        f.write(text + "\n")


def scale_table(work):
    """bench/scale.sh: scan periods in simulated time and controller CPU per time scale, then
    the end-to-end path per scale."""
    out = ["| Time scale | Scan period in simulated time | Controller CPU, stack at rest |", "|---|---|---|"]
    dirs = sorted((d for d in os.listdir(work) if re.fullmatch(r"x[\d.]+", d)), key=lambda d: float(d[1:]))
    for d in dirs:
        meta = read(os.path.join(work, d, "meta.txt")).split()
        if len(meta) < 8:
            continue
        x, tracer, tid = float(meta[0]), meta[1], int(meta[2])
        c0, c1, t0, t1, clk = float(meta[3]), float(meta[4]), float(meta[5]), float(meta[6]), float(meta[7])
        ends = wake_times(os.path.join(work, d, "trace.txt"), tracer).get(tid, [])
        st = period_stats([e * x for e in ends])  # real ms times the scale: simulated ms
        cpu = (c1 - c0) / clk / (t1 - t0) * 100.0
        fig = "no trace"
        if st:
            fig = (f"median {st['median']:.2f}, mean {st['mean']:.3f}, p99 dev {st['p99dev']:.2f}, max dev "
                   f"{st['maxdev']:.2f} ms ({st['n']} passes, {tracer})")
        out.append(f"| x{x:g} | {fig} | {cpu:.1f} % of one core |")
    out += ["", "| Time scale | End-to-end path (quit and vent, good car to pup002) | Real time | Controller CPU |",
            "|---|---|---|---|"]
    dirs = sorted((d for d in os.listdir(work) if re.fullmatch(r"e2e-\d+-x[\d.]+", d)), key=lambda d: int(d.split("-")[1]))
    for d in dirs:
        meta = read(os.path.join(work, d, "meta.txt")).split()
        if len(meta) < 5:
            continue
        x, rc, t0, t1, clk = float(meta[0]), int(meta[1]), float(meta[2]), float(meta[3]), float(meta[4])
        samples = {}
        for line in read(os.path.join(work, d, "cpu.txt")).splitlines():
            f = line.split()
            if len(f) == 3:
                samples.setdefault(f[1], []).append((float(f[0]), float(f[2])))
        cpu = "n/a"
        if samples:
            s = max(samples.values(), key=len)
            if len(s) > 1 and s[-1][0] > s[0][0]:
                cpu = f"{(s[-1][1] - s[0][1]) / clk / (s[-1][0] - s[0][0]) * 100.0:.1f} % of one core"
        out.append(f"| x{x:g} | {'passed' if rc == 0 else 'FAILED'} | {t1 - t0:.0f} s | {cpu} |")
    text = "\n".join(out)
    print(text)
    with open(os.path.join(work, "table.md"), "w") as f:
        f.write(text + "\n")


if __name__ == "__main__":
    if sys.argv[1] == "ports":
        ports()
    elif sys.argv[1] == "table":
        table(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif sys.argv[1] == "scale":
        scale_table(sys.argv[2])
