#!/usr/bin/env python3
"""Times the compression stages and a whole backup run against the standard tools doing the same work
on the same data, in one run. (Saving and uploading are timed by bench/storage/run.py.)

Rounds alternate ours and the reference, so load that comes and goes hits both alike. Each figure is the
median of the rounds; peak memory is the largest resident set among the processes of one command (the
kernel's ru_maxrss of the waited-for children). Prints a Markdown table and writes it to --table.
"""
import argparse
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MiB = 1024 * 1024


CPU = {}  # label of the last command -> CPU seconds, filled by timed()


def timed(argv, env=None, stdout=None):
    """Runs argv once; returns (seconds, peak KiB, CPU seconds). A failing command stops the benchmark.

    GNU time reports the peak: measured from Python's own wait, the child would count the memory of the
    Python process it was forked from."""
    with tempfile.NamedTemporaryFile("r") as rep:
        start = time.monotonic()
        proc = subprocess.run(["/usr/bin/time", "-o", rep.name, "-f", "%M %U %S"] + argv, env=env,
                              stdout=stdout or subprocess.DEVNULL, stderr=subprocess.PIPE)
        secs = time.monotonic() - start
        if proc.returncode != 0:
            sys.exit(f"{' '.join(argv)}: exit {proc.returncode}\n{proc.stderr.decode(errors='replace')}")
        peak, user, system = rep.read().split()[-3:]
    return secs, int(peak), float(user) + float(system)


def warm(path):
    with open(path, "rb") as f:
        while f.read(8 * MiB):
            pass


class Stage:
    def __init__(self, name, size, goal):
        self.name, self.size, self.goal = name, size, goal
        self.rows = []  # (label, [seconds], [peak KiB], [CPU seconds], note)

    def add(self, label, secs, peaks, cpus, note=""):
        self.rows.append((label, secs, peaks, cpus, note))

    def note(self, i, text):
        self.rows[i] = self.rows[i][:4] + (text,)


def fresh(path, argv, env=None):
    """A case that removes its own output (untimed) before each round."""
    def run():
        rm(path)
        return timed(argv, env=env)
    return run


def measure(stage, rounds, cases, before=None):
    """cases: list of (label, argv or callable, note). Alternates the order every round."""
    results = {label: ([], [], []) for label, _, _ in cases}
    for r in range(rounds):
        order = cases if r % 2 == 0 else list(reversed(cases))
        for label, cmd, _ in order:
            if before:
                before()
            secs, peak, cpu = cmd() if callable(cmd) else timed(cmd)
            for i, v in enumerate((secs, peak, cpu)):
                results[label][i].append(v)
            print(f"  {stage.name} round {r + 1}: {label} {secs:.2f}s, CPU {cpu:.2f}s, {peak / 1024:.1f} MiB",
                  file=sys.stderr)
    for label, _, note in cases:
        stage.add(label, *results[label], note)


def rm(*paths):
    for p in paths:
        if os.path.isdir(p):
            shutil.rmtree(p)
        elif os.path.exists(p):
            os.remove(p)


def to_file(argv, path):
    def run():
        with open(path, "wb") as out:
            return timed(argv, stdout=out)
    return run


def machine():
    mem = 0
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                mem = int(line.split()[1]) * 1024
    model = ""
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    load = os.getloadavg()
    return (f"{os.cpu_count()} cores ({model}), {mem / (1024 ** 3):.1f} GiB memory, "
            f"{platform.system()} {platform.release()}, load average {load[0]:.1f} at the start")


def table(stages, rounds, started):
    out = [f"Run of {started} UTC on {machine()}; median of {rounds} rounds per figure.", "",
           "| stage | data | command | median s | MB/s | CPU s | peak MiB | time vs reference | goal | note |",
           "|---|---|---|---|---|---|---|---|---|---|"]
    for st in stages:
        if not st.rows:
            continue
        ref = statistics.median(st.rows[-1][1]) if st.rows else None
        for i, (label, secs, peaks, cpus, note) in enumerate(st.rows):
            med = statistics.median(secs)
            mbs = st.size / med / 1e6 if st.size else 0
            ratio = "reference" if i == len(st.rows) - 1 else f"{med / ref:.2f}×"
            out.append(f"| {st.name if i == 0 else ''} | {st.size / 1e6:,.0f} MB | {label} | {med:.2f} | "
                       f"{mbs:.1f} | {statistics.median(cpus):.1f} | {max(peaks) / 1024:.1f} | {ratio} | {st.goal if i == 0 else ''} | {note} |")
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True, help="the fastpath_bench program")
    ap.add_argument("--fbk", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--stages", default="gzip,zip,run")
    ap.add_argument("--run-cmd", help="shell command of a whole `tarnwell run` (gzip, local folder)")
    ap.add_argument("--run-ref", help="shell command of gbak -b | pigz -9 -p 2, cp and sha256sum")
    ap.add_argument("--gbak-cmd", help="a whole `tarnwell run` without compression or restore test")
    ap.add_argument("--gbak-ref", help="gbak -b over the network into a file")
    ap.add_argument("--verify-cmd", help="a whole `tarnwell run` with the restore test (gzip, local folder)")
    ap.add_argument("--verify-before", help="the same by an earlier build of the program")
    ap.add_argument("--verify-ref", help="the reference with gbak -c of the .fbk added")
    ap.add_argument("--verify-s3-cmd", help="a whole `tarnwell run` with the restore test (gzip, S3 server)")
    ap.add_argument("--verify-s3-before", help="the same by an earlier build of the program")
    ap.add_argument("--verify-s3-ref", help="the reference with gbak -c, and aws s3 cp in place of cp")
    ap.add_argument("--restore-db", help="the live database of --fbk: times the restore test alone (stage "
                    "restore-test) against gbak -c of the same .fbk into the same medium, by hand")
    ap.add_argument("--table", required=True)
    a = ap.parse_args()
    started = time.strftime("%Y-%m-%d %H:%M", time.gmtime())
    want = set(a.stages.split(","))
    w = a.work
    os.makedirs(w, exist_ok=True)
    stages = []
    fbk_size = os.path.getsize(a.fbk)

    if "gzip" in want:
        warm(a.fbk)
        st = Stage("gzip of the .fbk", fbk_size, "≥ 1.8× faster than gzip -9, size within 1%, gzip -t clean; "
                   "not slower than pigz -9 -p 2")
        ours, one = f"{w}/ours.fbk.gz", f"{w}/one.fbk.gz"
        ref_gz, ref_pigz = f"{w}/gzip.fbk.gz", f"{w}/pigz.fbk.gz"
        measure(st, a.rounds, [
            ("CompressGzip (all cores)", [a.tool, "gzip", a.fbk, ours], ""),
            ("CompressGzip, one thread", [a.tool, "gzip1", a.fbk, one], "for scale"),
            ("pigz -9 -p 2", to_file(["pigz", "-9", "-p", "2", "-c", a.fbk], ref_pigz), "second reference"),
            ("gzip -9", to_file(["gzip", "-9", "-c", a.fbk], ref_gz), ""),
        ])
        sizes = {p: os.path.getsize(p) for p in (ours, one, ref_gz, ref_pigz)}
        ok = subprocess.run(["gzip", "-t", ours]).returncode == 0
        pigz_med = statistics.median(st.rows[2][1])
        ours_med = statistics.median(st.rows[0][1])
        st.note(0, f"{sizes[ours]:,} bytes = {sizes[ours] / sizes[ref_gz]:.4f} of gzip -9's; gzip -t "
                   f"{'clean' if ok else 'FAILED'}; {ours_med / pigz_med:.2f}× the time of pigz")
        st.note(1, f"{sizes[one]:,} bytes")
        st.note(2, f"second reference; {sizes[ref_pigz]:,} bytes")
        st.note(3, f"{sizes[ref_gz]:,} bytes")
        rm(ours, one, ref_gz, ref_pigz)
        stages.append(st)

    if "zip" in want:
        warm(a.fbk)
        st = Stage("ZIP AES-256 of the .fbk", fbk_size, "not slower than 7z")
        ours, ref = f"{w}/ours.fbk.zip", f"{w}/7z.fbk.zip"
        pw = "bench-Senha-123"
        env = dict(os.environ, TARNWELL_BENCH_PASSWORD=pw)
        # 7z takes the password on its command line: a throw-away one, for the benchmark only.
        measure(st, a.rounds, [
            ("CompressZipAES (libzip, level 5)", fresh(ours, [a.tool, "zip", a.fbk, ours], env=env), ""),
            # 7z adds to an archive that exists, so each round starts without one.
            ("7z a -tzip -mem=AES256 -mx=5",
             fresh(ref, ["7z", "a", "-tzip", "-mem=AES256", "-mx=5", f"-p{pw}", ref, a.fbk]), ""),
        ])
        st.note(0, f"{os.path.getsize(ours):,} bytes")
        st.note(1, f"{os.path.getsize(ref):,} bytes")
        rm(ours, ref)
        stages.append(st)

    if "run" in want and a.run_cmd and a.run_ref:
        st = Stage("whole run (gbak, gzip, local save)", fbk_size, "≤ 1.05×; peak memory < 64 MB")
        measure(st, a.rounds, [
            ("tarnwell run", ["sh", "-c", a.run_cmd], "peak: the largest process (tarnwell or gbak)"),
            ("gbak -b + pigz -9 -p 2 + cp + sha256sum", ["sh", "-c", a.run_ref], ""),
        ])
        stages.append(st)

    if "run" in want and a.gbak_cmd and a.gbak_ref:
        st = Stage("gbak stage (no compression, no restore test, local save)", fbk_size,
                   "≤ 0.5× of gbak -b over the network")
        measure(st, a.rounds, [
            ("tarnwell run (the server writes the backup)", ["sh", "-c", a.gbak_cmd],
             "service manager on this machine; includes the save"),
            ("gbak -b over TCP", ["sh", "-c", a.gbak_ref], ""),
        ])
        stages.append(st)

    if "run-verify" in want:
        for where, cmd, before, ref, ref_label, goal in (
                ("local save", a.verify_cmd, a.verify_before, a.verify_ref,
                 "gbak -b + pigz -9 -p 2 + gbak -c + cp + sha256sum", "≤ 0.70×"),
                ("S3 upload", a.verify_s3_cmd, a.verify_s3_before, a.verify_s3_ref,
                 "gbak -b + pigz -9 -p 2 + gbak -c + aws s3 cp", "≤ 0.75×")):
            if not (cmd and ref):
                continue
            st = Stage(f"whole run with the restore test (gbak, gzip, restore test, {where})", fbk_size, goal)
            cases = [("tarnwell run", ["sh", "-c", cmd], "the store runs beside the restore test")]
            if before:
                cases.append(("tarnwell run, earlier build", ["sh", "-c", before], "the store after the restore test"))
            cases.append((ref_label, ["sh", "-c", ref], ""))
            measure(st, a.rounds, cases)
            stages.append(st)

    if "restore-test" in want and a.restore_db:
        warm(a.fbk)
        probe = subprocess.run([a.tool, "restore-test", a.fbk, a.restore_db], capture_output=True, text=True)
        if probe.returncode != 0:
            sys.exit(f"restore-test: exit {probe.returncode}\n{probe.stderr}")
        medium = probe.stdout.strip()
        # By hand into the folder the restore test chose: memory when it chose memory, else this work folder.
        into = tempfile.mkdtemp(dir="/dev/shm" if "memória" in medium.split("(")[0] else w)
        lock = tempfile.mkdtemp(dir=w)
        db = f"{into}/verify.fdb"
        ref = (f"FIREBIRD_LOCK={lock} gbak -c -v {a.fbk} {db} >/dev/null && rm {db}")
        st = Stage("the restore test alone, on the finished .fbk", fbk_size, "")
        measure(st, a.rounds, [
            ("restore test (RestoreTest)", [a.tool, "restore-test", a.fbk, a.restore_db], medium),
            ("gbak -c -v by hand, same medium", ["sh", "-c", ref], into.rsplit("/", 1)[0]),
        ])
        rm(into, lock)
        stages.append(st)

    text = table(stages, a.rounds, started)
    with open(a.table, "w") as f:
        f.write(text + "\n")
    print(text)


if __name__ == "__main__":
    main()
