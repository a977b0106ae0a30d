#!/usr/bin/env python3
# One Markdown table row's cells for the compare scripts: measure.py RUNS CMD... ::: CMD... ::: ...
# For each command, "wall / CPU / peak" medians of RUNS runs (wall and CPU in ms, peak resident memory
# in MB), the commands taking turns run by run so that a change
# in the machine's load touches all alike, after one warm-up round; "failed" for a command that fails,
# "n/a" for one that is not installed.
# Wall and CPU time come from the child's own resource usage. The peak comes from GNU time
# (/usr/bin/time, Debian package `time`) run between us and the command: a child forked from this
# script starts with the script's own resident pages counted in its peak, which would hide any peak
# below the interpreter's (about 14 MB); GNU time's child starts from a small process.
import os, shutil, statistics, subprocess, sys, tempfile, time

runs, words = int(sys.argv[1]), sys.argv[2:]
cmds, cur = [], []
for w in words + [":::"]:
    if w == ":::":
        cmds.append(cur)
        cur = []
    else:
        cur.append(w)


peak_file = tempfile.NamedTemporaryFile(prefix="measure-peak-", delete=False).name


def once(cmd):
    start = time.perf_counter()
    child = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", peak_file] + cmd, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    if status != 0:
        return None
    with open(peak_file) as f:
        peak_kb = int(f.read().split()[-1])
    return wall * 1000, (usage.ru_utime + usage.ru_stime) * 1000, peak_kb / 1024


state = ["n/a" if shutil.which(c[0]) is None else "ok" for c in cmds]
results = [[] for _ in cmds]
for r in range(runs + 1):  # the first round warms up
    for i, c in enumerate(cmds):
        if state[i] != "ok":
            continue
        got = once(c)
        if got is None:
            state[i] = "failed"
        elif r > 0:
            results[i].append(got)
os.unlink(peak_file)
cells = []
for i in range(len(cmds)):
    if state[i] != "ok":
        cells.append(state[i])
    else:
        wall, cpu, peak = (statistics.median(x[k] for x in results[i]) for k in range(3))
        cells.append("%.0f / %.0f / %.1f" % (wall, cpu, peak))
print(" | ".join(cells))
