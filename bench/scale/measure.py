#!/usr/bin/env python3
"""Whole runs at two database sizes: `tarnwell run` (gzip, a local folder, with and without the restore test)
against the standard tools chained by hand on the same database, rounds interleaved over both sizes and both
sides. Prints a Markdown table of medians: seconds, seconds per GB of database and of .fbk, how the large
size's time per GB compares with the small one's, and peak memory three ways for ours: GNU time's largest
process of the command, the tarnwell process's own high-water mark (VmHWM, sampled from /proc while it runs)
and the last line of its run log (its own getrusage).

Each --size is SIZE=DIR: DIR is a folder made by bench/whole-run-setup (its `commands` file and data folder).
Usage: bench/scale/measure.py --program PATH --size 1500000=DIR --size 15000000=DIR [--rounds N] [--table OUT]
"""
import argparse
import os
import re
import shlex
import sqlite3
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fastpath"))
from measure import machine, timed, warm  # noqa: E402

GB = 1e9
MiB = 1 << 20


def commands(path):
    """The variables of a whole-run-setup `commands` file, unquoted by the shell that would source it."""
    out = subprocess.run(["bash", "-c", 'source "$1"; for v in run_cmd run_ref run_verify_cmd run_verify_ref; '
                          'do printf "%s\\0" "${!v}"; done', "sh", path], check=True, capture_output=True)
    return dict(zip(("run", "run_ref", "verify", "verify_ref"), out.stdout.decode().split("\0")))


def database(cmd_file):
    text = open(cmd_file).read()
    return re.search(r"(/var/lib/firebird/\S+?\.fdb)", text.replace("\\", "")).group(1)


class HighWater(threading.Thread):
    """The largest VmHWM seen of any process running `program` while the command runs."""

    def __init__(self, program):
        super().__init__(daemon=True)
        self.program, self.stop, self.kib = os.path.realpath(program), threading.Event(), 0

    def pids(self):
        for p in os.listdir("/proc"):
            if p.isdigit():
                try:
                    if os.readlink(f"/proc/{p}/exe") == self.program:
                        yield p
                except OSError:
                    pass

    def run(self):
        pid = None
        while not self.stop.is_set():
            if pid is None:
                pid = next(self.pids(), None)
                if pid is None:
                    time.sleep(0.05)
                    continue
            try:
                with open(f"/proc/{pid}/status") as f:
                    for line in f:
                        if line.startswith("VmHWM:"):
                            self.kib = max(self.kib, int(line.split()[1]))
            except OSError:
                pid = None  # ended; another may start (none does in one run)
            time.sleep(0.02)


def last_run(appdata, job):
    """Status, the .fbk's size and the program's own peak MiB from the newest run of job."""
    db = sqlite3.connect(os.path.join(appdata, "Tarnwell", "runs.db"))
    status, log = db.execute("select status, log from runs where job_id = ? order by started_at desc limit 1",
                             (job,)).fetchone()
    db.close()
    fbk = re.search(r"^arquivo_fbk: .* \((\d+) bytes\)$", log, re.M)
    peak = re.findall(r"^memória do processo \(pico\): (\d+) MiB$", log, re.M)
    return status, int(fbk.group(1)) if fbk else 0, int(peak[-1]) if peak else 0, log


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True, help="the tarnwell program the commands run")
    ap.add_argument("--size", action="append", required=True, help="ROWS=DIR of bench/whole-run-setup")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--table")
    a = ap.parse_args()
    started = time.strftime("%Y-%m-%d %H:%M", time.gmtime())
    start_info = machine()

    sizes = []
    for spec in a.size:
        rows, d = spec.split("=", 1)
        cmds = commands(os.path.join(d, "commands"))
        db = database(os.path.join(d, "commands"))
        sizes.append({"rows": int(rows), "dir": d, "cmds": cmds, "db": db, "db_size": os.path.getsize(db)})

    stages = (("run", "run_ref", "bench", "whole run (gbak, gzip, local save)",
               "gbak -b + pigz -9 -p 2 + cp + sha256sum"),
              ("verify", "verify_ref", "bench-verify", "whole run with the restore test (gbak, gzip, restore test, local save)",
               "gbak -b + pigz -9 -p 2 + gbak -c + cp + sha256sum"))
    # results[(rows, key)] = list of (secs, cpu, peak KiB of the command, tarnwell VmHWM KiB, log peak MiB)
    results, fbk_size, loads = {}, {}, []
    cases = [(s, st) for s in sizes for st in stages]
    for r in range(a.rounds):
        loads.append(os.getloadavg()[0])
        order = cases if r % 2 == 0 else list(reversed(cases))
        for s, (ours, ref, job, _, _) in order:
            pair = (ours, ref) if r % 2 == 0 else (ref, ours)
            for key in pair:
                os.sync()  # the last command's written pages do not land in this one's time
                warm(s["db"])
                hw = HighWater(a.program)
                if key == ours:
                    hw.start()
                secs, peak, cpu = timed(["sh", "-c", s["cmds"][key]])
                hw.stop.set()
                own = log_peak = 0
                if key == ours:
                    hw.join()
                    status, fbk, log_peak, log = last_run(os.path.join(s["dir"], "appdata"), job)
                    if status != "success":
                        sys.exit(f"{job} at {s['rows']} rows: {status}\n{log}")
                    fbk_size[s["rows"]] = fbk
                    own = hw.kib
                results.setdefault((s["rows"], key), []).append((secs, cpu, peak, own, log_peak))
                print(f"  round {r + 1}: {s['rows']} rows {key} {secs:.2f}s, CPU {cpu:.1f}s, largest {peak / 1024:.1f} MiB"
                      + (f", tarnwell {own / 1024:.1f} MiB, its log {log_peak} MiB" if key == ours else ""),
                      file=sys.stderr)
    loads.append(os.getloadavg()[0])

    med = lambda rows, key, i=0: statistics.median(v[i] for v in results[(rows, key)])  # noqa: E731
    small = sizes[0]
    out = [f"Run of {started} UTC on {start_info}; load average {', '.join(f'{x:.1f}' for x in loads)} at the "
           f"start of each round and at the end; median of {a.rounds} rounds per figure.", "",
           "| stage | database | .fbk | command | median s | s per GB of database | s per GB of .fbk | "
           "per GB vs the smallest | CPU s | largest process MiB | tarnwell alone MiB (VmHWM / run log) | "
           "time vs reference |",
           "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for ours, ref, _, name, ref_label in stages:
        for s in sizes:
            rows, dbs, fbk = s["rows"], s["db_size"], fbk_size.get(s["rows"], 0)
            for i, (key, label) in enumerate(((ours, "tarnwell run"), (ref, ref_label))):
                t = med(rows, key)
                per_db = t / (dbs / GB)
                base = med(small["rows"], key) / (small["db_size"] / GB)
                vs = "" if s is small else f"{per_db / base:.2f}×"
                own = ""
                if key == ours:
                    own = (f"{max(v[3] for v in results[(rows, key)]) / 1024:.1f} / "
                           f"{max(v[4] for v in results[(rows, key)])}")
                ratio = f"{t / med(rows, ref):.2f}×" if key == ours else "reference"
                out.append(f"| {name if s is small and i == 0 else ''} | {dbs / 1e6:,.0f} MB ({rows:,} orders) | "
                           f"{fbk / 1e6:,.0f} MB | {label} | {t:.2f} | {per_db:.2f} | {t / (fbk / GB):.2f} | {vs} | "
                           f"{med(rows, key, 1):.1f} | {max(v[2] for v in results[(rows, key)]) / 1024:.1f} | {own} | "
                           f"{ratio} |")
    out += ["", "Each round, seconds: " + "; ".join(
        f"{rows:,} {key} " + " ".join(f"{v[0]:.1f}" for v in vals) for (rows, key), vals in results.items())]
    text = "\n".join(out)
    if a.table:
        with open(a.table, "w") as f:
            f.write(text + "\n")
    print(text)


if __name__ == "__main__":
    main()
