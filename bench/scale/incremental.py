#!/usr/bin/env python3
"""A level-1 incremental run after 1% of the orders changed, against a full gbak -b of the same database.

On the generated database of ROWS orders: a data folder of its own (the `file` secret store, a local folder
destination) with one incremental job (levels 0 and 1, gzip, no restore test); a level 0 made first
(untimed), then an UPDATE of 1% of the orders (--change random: rand() per row, spread over nearly every
page of the table; newest: the last 1% by id, as when recent orders are the ones that change), then rounds alternating our
level-1 run (`tarnwell run`: nbackup -B 1, gzip, save; by hand the highest level the copies carry, so each
round is a level 1 of the same level 0) and `gbak -b` over TCP into a file. Prints a Markdown table:
medians of time, sizes (the raw .nbk and the stored .nbk.gz against the .fbk), and the ratios.
Usage: bench/scale/incremental.py --program PATH --rows ROWS --work DIR [--change random|newest] [--rounds N]
       [--table OUT]
Needs TARNWELL_TEST_FB_* in the environment. Changes the database: its orders are updated.
"""
import argparse
import os
import re
import shutil
import sqlite3
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fastpath"))
from measure import machine, timed, warm  # noqa: E402


def isql(conn, sql, env):
    p = subprocess.run(["isql-fb", "-q", "-bail", conn], input=sql.encode(), env=env, capture_output=True)
    if p.returncode != 0:
        sys.exit(f"isql: {p.stdout.decode()}{p.stderr.decode()}")
    return p.stdout.decode()


def newest(appdata):
    db = sqlite3.connect(os.path.join(appdata, "Tarnwell", "runs.db"))
    status, level, size, log = db.execute(
        "select status, level, size, log from runs order by started_at desc limit 1").fetchone()
    db.close()
    nbk = re.search(r"^arquivo_nbk: .* \((\d+) bytes\)$", log, re.M)
    return status, level, size, int(nbk.group(1)) if nbk else 0, log


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--rows", type=int, required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--change", choices=("random", "newest"), default="random")
    ap.add_argument("--table")
    a = ap.parse_args()
    started = time.strftime("%Y-%m-%d %H:%M", time.gmtime())
    start_info = machine()
    host = os.environ.get("TARNWELL_TEST_FB_HOST", "127.0.0.1")
    port = os.environ.get("TARNWELL_TEST_FB_PORT", "3050")
    user = os.environ.get("TARNWELL_TEST_FB_USER", "SYSDBA")
    pw = os.environ["TARNWELL_TEST_FB_PASSWORD"]
    db = f"/var/lib/firebird/3.0/data/tarnwell-bench-{a.rows}.fdb"
    conn = f"{host}/{port}:{db}"
    w = os.path.abspath(a.work)
    shutil.rmtree(w, ignore_errors=True)
    appdata, dest, ref = f"{w}/appdata", f"{w}/dest", f"{w}/ref"
    for d in (f"{appdata}/Tarnwell", f"{w}/staging", dest, ref):
        os.makedirs(d)
    with open(f"{appdata}/Tarnwell/config.yaml", "w") as f:
        f.write(f"""app:
  staging_dir: {w}/staging
  check_updates: false
  secret_store: file
firebird_profiles:
  - id: bench
    name: bench
    host: {host}
    port: {port}
    database: {db}
    user: {user}
    password_ref: fb/bench/password
cloud_profiles:
  - id: pasta
    name: pasta
    provider: local
    base_path: {dest}
backup_jobs:
  - id: incr
    name: incr
    firebird_profile_id: bench
    cloud_profile_id: pasta
    enabled: true
    path_template: "incr/{{timestamp}}.fbk"
    compress: true
    kind: incremental
    levels:
      - {{level: 0, schedule: "0 0 1 1 *"}}
      - {{level: 1, schedule: "0 0 1 1 *"}}
    retention_count: 100
""")
    env = dict(os.environ, APPDATA=appdata)
    env.pop("ISC_PASSWORD", None)
    # The password reaches the store on standard input, never on a command line.
    subprocess.run([a.program, "--secret-store", "file", "secret", "set", "fb/bench/password"], env=env,
                   input=pw.encode(), check=True, capture_output=True)
    run = ["setsid", "--wait", a.program, "run", "incr"]
    isc = dict(os.environ, ISC_USER=user, ISC_PASSWORD=pw)

    def ours():
        secs, peak, cpu = timed(run, env=env)
        status, level, size, nbk, log = newest(appdata)
        if status != "success":
            sys.exit(f"incr: {status}\n{log}")
        return secs, peak, cpu, level, size, nbk

    print("  level 0 (untimed)", file=sys.stderr)
    warm(db)
    _, _, _, level, size0, nbk0 = ours()
    if level != 0:
        sys.exit(f"the first run made level {level}, not 0")
    total = int(isql(conn, "set heading off;\nselect count(*) from orders;\n", isc))
    where = "rand() < 0.01" if a.change == "random" else f"id >= {total - total // 100}"
    out = isql(conn, f"set count on;\nupdate orders set qty = qty + 1, status = 'alterado' where {where};\ncommit;\n",
               isc)
    changed = int(re.search(r"Records affected: (\d+)", out).group(1))
    print(f"  changed {changed:,} of {total:,} orders", file=sys.stderr)

    res = {"ours": [], "gbak": []}
    fbk = f"{ref}/x.fbk"
    for r in range(a.rounds):
        for key in (("ours", "gbak") if r % 2 == 0 else ("gbak", "ours")):
            os.sync()
            warm(db)
            if key == "ours":
                secs, peak, cpu, level, size, nbk = ours()
                if level != 1:
                    sys.exit(f"round {r + 1} made level {level}, not 1")
                res[key].append((secs, cpu, peak, size, nbk))
            else:
                if os.path.exists(fbk):
                    os.remove(fbk)
                secs, peak, cpu = timed(["setsid", "--wait", "gbak", "-b", conn, fbk], env=isc)
                res[key].append((secs, cpu, peak, os.path.getsize(fbk), os.path.getsize(fbk)))
            print(f"  round {r + 1}: {key} {secs:.2f}s, {res[key][-1][3]:,} bytes", file=sys.stderr)
    os.remove(fbk)

    med = lambda k, i: statistics.median(v[i] for v in res[k])  # noqa: E731
    t1, tg = med("ours", 0), med("gbak", 0)
    s1, n1, sg = med("ours", 3), med("ours", 4), med("gbak", 3)
    text = "\n".join([
        f"Run of {started} UTC on {start_info}; database {os.path.getsize(db) / 1e9:.2f} GB "
        f"({total:,} orders), {changed:,} orders ({changed / total:.2%}, {a.change}) changed by one UPDATE after the level 0 "
        f"(level 0: {nbk0 / 1e9:.2f} GB of .nbk, {size0 / 1e9:.2f} GB stored); median of {a.rounds} rounds.", "",
        "| command | median s | CPU s | peak MiB | raw size | stored size | time vs gbak -b | size vs the .fbk | goal |",
        "|---|---|---|---|---|---|---|---|---|",
        f"| tarnwell run, level 1 (nbackup -B 1, gzip, local save) | {t1:.2f} | {med('ours', 1):.1f} | "
        f"{max(v[2] for v in res['ours']) / 1024:.1f} | {n1 / 1e6:,.0f} MB (.nbk) | {s1 / 1e6:,.0f} MB (.nbk.gz) | "
        f"{t1 / tg:.1%} | {n1 / sg:.1%} raw, {s1 / sg:.1%} stored | ≤ 10% of both |",
        f"| gbak -b over TCP | {tg:.2f} | {med('gbak', 1):.1f} | {max(v[2] for v in res['gbak']) / 1024:.1f} | "
        f"{sg / 1e6:,.0f} MB (.fbk) | | reference | reference | |",
        "", "Each round, seconds: ours " + " ".join(f"{v[0]:.1f}" for v in res["ours"]) +
        "; gbak -b " + " ".join(f"{v[0]:.1f}" for v in res["gbak"])])
    if a.table:
        with open(a.table, "w") as f:
            f.write(text + "\n")
    print(text)


if __name__ == "__main__":
    main()
