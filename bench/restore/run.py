#!/usr/bin/python3
"""Restore of a recorded run: `tarnwell restore RUN_ID --to PATH` against the same work by hand (cp of the
stored copy out of the destination folder, unpack, `gbak -c` into a new database file through the embedded
engine, rename), rounds interleaved; medians of wall time, CPU (user + system, children included) and peak
resident memory (GNU time: the largest process of the command).

The stored copies are made once by `tarnwell run` from a private data folder (its own config.yaml, the
`file` secret store, a local folder destination): one gzip, and with --zip one ZIP AES.
Needs the Firebird test server (TARNWELL_TEST_FB_* in the environment) and its benchmark database.
Usage: bench/restore/run.py --db DATABASE --work DIR [--build build] [--rounds N] [--zip] [--table OUT.md]
"""
import argparse
import os
import re
import secrets
import shlex
import shutil
import sqlite3
import statistics
import subprocess
import sys
import time

MiB = 1 << 20


def sh(cmd, env=None, stdin=None):
    p = subprocess.run(cmd, env=env, input=stdin, capture_output=True)
    if p.returncode != 0:
        sys.exit("%s failed (%d): %s%s" % (cmd[0], p.returncode, p.stdout.decode(), p.stderr.decode()))
    return p.stdout.decode()


def read_once(path):
    """Reads a file so that every command starts with it in the page cache."""
    with open(path, "rb") as f:
        while f.read(8 * MiB):
            pass


def timed(argv, env):
    """Wall, CPU seconds and peak MiB of one command, and its standard output."""
    os.sync()  # the previous round's written pages do not land in this one's time
    t = time.monotonic()
    p = subprocess.run(["/usr/bin/time", "-f", "TIME %U %S %M"] + argv, env=env, capture_output=True)
    wall = time.monotonic() - t
    err = p.stderr.decode()
    if p.returncode != 0:
        sys.exit("%s failed: %s%s" % (argv[0], p.stdout.decode(), err))
    u, s, m = re.findall(r"^TIME (\S+) (\S+) (\d+)$", err, re.M)[-1]
    return wall, float(u) + float(s), int(m) / 1024, p.stdout.decode()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--db", required=True, help="the benchmark database on the test server")
    ap.add_argument("--work", required=True, help="scratch folder (emptied first; needs about 4x the .fbk)")
    ap.add_argument("--build", default="build")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--zip", action="store_true", help="also a ZIP AES copy")
    ap.add_argument("--table", help="also write the table here")
    a = ap.parse_args()
    prog = os.path.abspath(os.path.join(a.build, "cmd/tarnwell/tarnwell"))
    pw = os.environ.get("TARNWELL_TEST_FB_PASSWORD")
    if not pw:
        sys.exit("source build/test-services/env first (TARNWELL_TEST_FB_PASSWORD)")
    host = os.environ.get("TARNWELL_TEST_FB_HOST", "127.0.0.1")
    port = os.environ.get("TARNWELL_TEST_FB_PORT", "3050")
    user = os.environ.get("TARNWELL_TEST_FB_USER", "SYSDBA")

    w = os.path.abspath(a.work)
    shutil.rmtree(w, ignore_errors=True)
    data, dest, out = f"{w}/data", f"{w}/dest", f"{w}/out"
    cache, scratch, lock = f"{w}/cache", f"{w}/scratch", f"{w}/ref-lock"
    for d in (data, f"{w}/staging", dest, out, cache, scratch, lock):
        os.makedirs(d, mode=0o700)
    jobs = ["gz"] + (["zip"] if a.zip else [])
    yaml = f"""app:
  staging_dir: {w}/staging
  check_updates: false
  secret_store: file
firebird_profiles:
  - id: bench
    name: bench
    host: {host}
    port: {port}
    database: {a.db}
    user: {user}
    password_ref: fb/bench/password
cloud_profiles:
  - id: pasta
    name: pasta
    provider: local
    base_path: {dest}
backup_jobs:
"""
    for j in jobs:
        yaml += f"""  - id: {j}
    name: {j}
    firebird_profile_id: bench
    cloud_profile_id: pasta
    enabled: true
    path_template: "{j}/{{timestamp}}.fbk"
    compress: true
"""
        if j == "zip":
            yaml += "    archive_password_ref: job/zip/archive_password\n"
    with open(f"{data}/config.yaml", "w") as f:
        f.write(yaml)
    # Our cache (the fetched copy and its unpacked .fbk) sits on the same disk as the reference's scratch.
    env = dict(os.environ, TARNWELL_DATA_DIR=data, XDG_CACHE_HOME=cache)
    env.pop("ISC_PASSWORD", None)
    # Secrets reach the store on standard input, never on a command line.
    sh([prog, "--secret-store", "file", "secret", "set", "fb/bench/password"], env, pw.encode())
    zip_pw = secrets.token_hex(16)  # a throw-away one, for the benchmark only
    if a.zip:
        sh([prog, "--secret-store", "file", "secret", "set", "job/zip/archive_password"], env, zip_pw.encode())

    runs = {}
    for j in jobs:
        t = time.monotonic()
        got = sh([prog, "run", j], env)
        m = re.search(r"^run (\S+) success (\S+)$", got, re.M)
        if not m:
            sys.exit("tarnwell run %s: no successful run in its output:\n%s" % (j, got))
        runs[j] = (m.group(1), os.path.join(dest, m.group(2)))
        print("== %s: run %s, %s, %d bytes, %.1f s" % (j, m.group(1), m.group(2), os.path.getsize(runs[j][1]),
                                                     time.monotonic() - t), file=sys.stderr, flush=True)

    db = sqlite3.connect(f"{data}/runs.db")

    def sections(run_id):
        """The durations per section of a restore's log, as the program wrote them."""
        (log,) = db.execute("SELECT log FROM runs WHERE id=?", (run_id,)).fetchone()
        found, name = {}, None
        for line in log.splitlines():
            if m := re.search(r"--- (.+) ---", line):
                name = m.group(1)
            elif m := re.search(r"duração(?: total)?: (\S+)", line):
                found["total" if "total" in line else name] = m.group(1)
        return found

    gbak_env = dict(os.environ, FIREBIRD_LOCK=lock, ISC_PASSWORD="")
    rows = []
    logs, ref_steps = {}, {}
    for j in jobs:
        run_id, stored = runs[j]
        ours_db, ref_db = f"{out}/ours.fdb", f"{out}/ref.fdb"
        if j == "gz":
            unpack = "pigz -dc %s > %s" % (shlex.quote(f"{scratch}/x.fbk.gz"), shlex.quote(f"{scratch}/x.fbk"))
            ref_name = "cp + pigz -dc + gbak -c + mv"
            arch = f"{scratch}/x.fbk.gz"
        else:
            # 7z takes the password on its command line: the throw-away one above.
            unpack = "7z e -so -p%s %s > %s" % (zip_pw, shlex.quote(f"{scratch}/x.fbk.zip"),
                                                shlex.quote(f"{scratch}/x.fbk"))
            ref_name = "cp + 7z e + gbak -c + mv"
            arch = f"{scratch}/x.fbk.zip"
        # gbak as the program calls it: embedded engine, -c -v, its lock files in a private folder; the
        # verbose lines are read (here: to a file) as the program reads them.
        # Each step's end is noted (bash's clock, no extra process) to set beside our log's sections.
        stamps = shlex.quote(f"{w}/ref-stamps")
        ref = " && ".join([
            "echo $EPOCHREALTIME > %s" % stamps,
            "cp %s %s" % (shlex.quote(stored), shlex.quote(arch)),
            "echo $EPOCHREALTIME >> %s" % stamps,
            unpack,
            "rm %s" % shlex.quote(arch),
            "echo $EPOCHREALTIME >> %s" % stamps,
            "gbak -c -v -user %s %s %s > %s" % (shlex.quote(user), shlex.quote(f"{scratch}/x.fbk"),
                                                shlex.quote(f"{out}/.ref.tmp"), shlex.quote(f"{scratch}/gbak.log")),
            "echo $EPOCHREALTIME >> %s" % stamps,
            "mv %s %s" % (shlex.quote(f"{out}/.ref.tmp"), shlex.quote(ref_db)),
            "rm -f %s %s" % (shlex.quote(f"{scratch}/x.fbk"), shlex.quote(f"{scratch}/gbak.log")),
        ])
        mine, theirs = [], []
        for _ in range(a.rounds):
            for path in (ours_db, ref_db):
                if os.path.exists(path):
                    os.remove(path)
            read_once(stored)
            r = timed([prog, "restore", run_id, "--to", ours_db], env)
            m = re.search(r"^restore (\S+) success ", r[3], re.M)
            if not m:
                sys.exit("tarnwell restore: no success in its output:\n" + r[3])
            logs.setdefault(j, []).append(sections(m.group(1)))
            mine.append(r)
            os.remove(ours_db)
            read_once(stored)
            theirs.append(timed(["bash", "-c", ref], gbak_env))
            t = [float(x) for x in open(f"{w}/ref-stamps").read().split()]
            ref_steps.setdefault(j, []).append((t[1] - t[0], t[2] - t[1], t[3] - t[2]))
            print("   %s round: ours %.2f s, reference %.2f s" % (j, mine[-1][0], theirs[-1][0]),
                  file=sys.stderr, flush=True)
        if os.path.exists(ref_db):
            os.remove(ref_db)
        med = lambda xs, i: statistics.median(x[i] for x in xs)
        size = os.path.getsize(stored)
        what = "gzip" if j == "gz" else "ZIP AES-256"
        o, r = med(mine, 0), med(theirs, 0)
        rows.append((f"restore of a {what} copy ({size / 1e6:.0f} MB) from a local folder", "tarnwell restore",
                     o, med(mine, 1), max(x[2] for x in mine), "%.2f×" % (o / r),
                     ", ".join("%.2f / %.2f" % (x[0], y[0]) for x, y in zip(mine, theirs))))
        rows.append(("", ref_name, r, med(theirs, 1), max(x[2] for x in theirs), "reference", ""))

    lines = ["| restore | command | median s | CPU s | peak MiB | time vs reference | rounds (ours / reference, s) |",
             "|---|---|---|---|---|---|---|"]
    for what, cmd, wall, cpu, peak, ratio, rounds in rows:
        lines.append("| %s | %s | %.2f | %.1f | %.1f | %s | %s |" % (what, cmd, wall, cpu, peak, ratio, rounds))
    lines.append("")
    for j in jobs:
        lines.append("Sections of our restore logs (%s), round by round: " % ("gzip" if j == "gz" else "ZIP") +
                     "; ".join(", ".join("%s %s" % kv for kv in s.items()) for s in logs[j]) + ".")
        lines.append("")
        lines.append("Steps of the reference (%s), round by round (cp, unpack, gbak -c; seconds): " %
                     ("gzip" if j == "gz" else "ZIP") +
                     "; ".join("%.3f, %.3f, %.3f" % s for s in ref_steps[j]) + ".")
        lines.append("")
    text = "\n".join(lines)
    print(text)
    if a.table:
        with open(a.table, "w") as f:
            f.write(text)
    shutil.rmtree(w, ignore_errors=True)


if __name__ == "__main__":
    main()
