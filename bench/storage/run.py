#!/usr/bin/python3
"""Storage benchmarks, each against a reference tool in the same run (medians of 3 rounds):
  S3 upload of 512 MiB to the local s3rver   vs  aws s3 cp of the same file to the same server
  local save of 1 GiB (write+hash, flush, read back, verify)  vs  cp + sha256sum of the copy
  history of 10,000 runs (list, prune)       vs  the sqlite3 shell running the same statements
Needs the S3 test service: scripts/test-services start s3 && source build/test-services/env
Usage: bench/storage/run.py [BUILD_DIR]   (build with -DTARNWELL_BENCH=ON first)
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MiB = 1 << 20
ROUNDS = 3


def timed(argv, env=None):
    """Wall seconds and peak resident memory (MiB) of one child process."""
    t = time.monotonic()
    p = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.monotonic() - t
    out, err = p.stdout.read(), p.stderr.read()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("%s failed: %s" % (argv[0], err.decode() or out.decode()))
    return wall, usage.ru_maxrss / 1024, out.decode()


def make_file(path, size):
    with open(path, "wb") as f:
        for _ in range(size // MiB):
            f.write(os.urandom(MiB))


def s3(bench, tmp):
    endpoint = os.environ.get("TARNWELL_TEST_S3_DIRECT")
    if not endpoint:
        sys.exit("start the S3 service and source build/test-services/env first")
    bucket = os.environ["TARNWELL_TEST_S3_BUCKET"]
    ak, sk = os.environ["TARNWELL_TEST_S3_ACCESS_KEY"], os.environ["TARNWELL_TEST_S3_SECRET_KEY"]
    env = dict(os.environ, AWS_ACCESS_KEY_ID=ak, AWS_SECRET_ACCESS_KEY=sk, AWS_DEFAULT_REGION="us-east-1",
               AWS_EC2_METADATA_DISABLED="true", AWS_CONFIG_FILE="/dev/null", AWS_SHARED_CREDENTIALS_FILE="/dev/null")
    src = os.path.join(tmp, "s3.bin")
    make_file(src, 512 * MiB)
    ours, ref = [], []
    for i in range(ROUNDS):
        ours.append(timed([bench, "s3-upload", endpoint, bucket, ak, sk, src, "bench/ours-%d.bin" % i]))
        ref.append(timed(["/usr/bin/aws", "--endpoint-url", endpoint, "s3", "cp", "--only-show-errors", src,
                          "s3://%s/bench/cli-%d.bin" % (bucket, i)], env))
        for key in ("bench/ours-%d.bin" % i, "bench/cli-%d.bin" % i):
            head = json.loads(subprocess.check_output(
                ["/usr/bin/aws", "--endpoint-url", endpoint, "s3api", "head-object", "--bucket", bucket, "--key", key],
                env=env))
            assert head["ContentLength"] == 512 * MiB, head
            subprocess.check_call(["/usr/bin/aws", "--endpoint-url", endpoint, "s3", "rm", "--only-show-errors",
                                   "s3://%s/%s" % (bucket, key)], env=env)
    o, r = statistics.median(w for w, _, _ in ours), statistics.median(w for w, _, _ in ref)
    print("| S3 upload, 512 MiB, s3rver on loopback | %.2f s | `aws s3 cp` %.2f s | %.2f | ours %.0f MiB, aws %.0f MiB |"
          % (o, r, o / r, max(m for _, m, _ in ours), max(m for _, m, _ in ref)))


def local(bench, tmp):
    src = os.path.join(tmp, "local.bin")
    make_file(src, 1024 * MiB)
    ours, ref, refsync = [], [], []
    for _ in range(ROUNDS):
        dst = os.path.join(tmp, "dst")
        ours.append(timed([bench, "local-save", src, dst]))
        shutil.rmtree(dst)
        os.makedirs(dst)
        ref.append(timed(["/bin/sh", "-c", 'cp "$1" "$2/copy" && sha256sum "$2/copy" >/dev/null', "sh", src, dst]))
        os.remove(os.path.join(dst, "copy"))
        refsync.append(timed(["/bin/sh", "-c", 'cp "$1" "$2/copy" && sync "$2/copy" && sha256sum "$2/copy" >/dev/null',
                              "sh", src, dst]))
        shutil.rmtree(dst)
    o = statistics.median(w for w, _, _ in ours)
    r = statistics.median(w for w, _, _ in ref)
    rs = statistics.median(w for w, _, _ in refsync)
    print("| Local save, 1 GiB (write+hash, flush, read back, verify) | %.2f s | `cp` + `sha256sum` %.2f s | %.2f | ours %.0f MiB |"
          % (o, r, o / r, max(m for _, m, _ in ours)))
    print("| Local save, 1 GiB, reference also flushed | %.2f s | `cp` + `sync` + `sha256sum` %.2f s | %.2f | |"
          % (o, rs, o / rs))


def history(bench):
    runs = []
    refs = {"list": [], "prune": []}
    for _ in range(ROUNDS):
        _, _, out = timed([bench, "history", "10000"])
        r = json.loads(out)
        runs.append(r)
        db = os.path.join(r["dir"], "reference.db")
        t = time.monotonic()
        subprocess.check_call(["sqlite3", db, "SELECT id, job_id, started_at, finished_at, status, local_path, "
                               "remote_key, size, checksum, gbak_exit, upload_ms, error, '' FROM runs WHERE "
                               "job_id='job3' ORDER BY started_at DESC LIMIT 50;"], stdout=subprocess.DEVNULL)
        refs["list"].append((time.monotonic() - t) * 1000)
        t = time.monotonic()
        subprocess.check_call(["sqlite3", db, "DELETE FROM runs WHERE id NOT IN (SELECT id FROM runs ORDER BY "
                               "started_at DESC LIMIT 100);"])
        refs["prune"].append((time.monotonic() - t) * 1000)
        shutil.rmtree(r["dir"])
    med = {k: statistics.median(r[k] for r in runs) for k in runs[0] if k.endswith("_ms")}
    print("| History, 10,000 runs (4 KB logs): open | %.1f ms | | | |" % med["open_ms"])
    print("| History: ListRecent (20) / ListRuns (50) / GetRun | %.2f / %.1f / %.2f ms | `sqlite3` shell, same ListRuns query %.1f ms (process start included) | | |"
          % (med["list_recent_ms"], med["list_job_ms"], med["get_run_ms"], statistics.median(refs["list"])))
    print("| History: PruneRuns one over the limit | %.1f ms | | | |" % med["prune_one_ms"])
    print("| History: PruneRuns 10,000 → 100 | %.0f ms | `sqlite3` shell, same DELETE %.0f ms | %.2f | |"
          % (med["prune_to_100_ms"], statistics.median(refs["prune"]),
             med["prune_to_100_ms"] / statistics.median(refs["prune"])))


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    bench = os.path.abspath(os.path.join(build, "bench/storage/storage_bench"))
    os.environ["AWS_EC2_METADATA_DISABLED"] = "true"
    print("| What | Ours | Reference | Ratio | Peak memory |")
    print("|---|---|---|---|---|")
    with tempfile.TemporaryDirectory(prefix="tarnwell-bench-") as tmp:
        s3(bench, tmp)
        local(bench, tmp)
    history(bench)


if __name__ == "__main__":
    main()
