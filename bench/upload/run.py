#!/usr/bin/python3
"""Uploads under a destination's limit, 256 MiB to the local s3rver (and to a folder):
  with max_upload_kbps 8192 (8 MiB/s, KB of 1024 bytes): the measured time against the time the limit
  implies (256 MiB / 8 MiB/s = 32 s); the goal is 0.9 to 1.1;
  without a limit: the same upload against a build from before the limit existed (the same program,
  upload_bench plain, built in both trees), rounds interleaved; the goal is a ratio of about 1. The
  profile's own path with limit 0 (upload_bench s3 ... 0) is timed beside them.
Every stored copy is checked outside the timing: its size by HeadObject, its bytes (SHA-256) once.
Needs the S3 test service: scripts/test-services start s3 && source build/test-services/env
Usage: bench/upload/run.py [BUILD_DIR] [--before BUILD_DIR] [--rounds N] [--kbps N] [--no-folder]
  BUILD_DIR   configured with -DTARNWELL_BENCH=ON, upload_bench built
  --before    a build of the tree before the limit with this folder copied in and upload_bench built:
              git archive OLD | tar -x -C DIR; cp -r bench/upload DIR/bench/;
              cmake -S DIR -B DIR/build -G Ninja -DTARNWELL_BENCH=ON; cmake --build DIR/build --target upload_bench
"""
import argparse
import hashlib
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

MiB = 1 << 20
SIZE = 256 * MiB


def timed(argv, env):
    t = time.monotonic()
    p = subprocess.run(argv, env=env, capture_output=True)
    wall = time.monotonic() - t
    if p.returncode != 0:
        sys.exit("%s failed: %s" % (" ".join(argv[:2]), p.stderr.decode() or p.stdout.decode()))
    return wall


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(4 * MiB):
            h.update(chunk)
    return h.hexdigest()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default="build")
    ap.add_argument("--before")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--kbps", type=int, default=8192)
    ap.add_argument("--no-folder", action="store_true")
    ap.add_argument("--pairs", type=int, default=3, help="unlimited uploads of each build per round")
    args = ap.parse_args()
    upload = os.path.abspath(os.path.join(args.build, "bench/upload/upload_bench"))
    before = os.path.abspath(os.path.join(args.before, "bench/upload/upload_bench")) if args.before else None
    endpoint = os.environ.get("TARNWELL_TEST_S3_DIRECT")
    if not endpoint:
        sys.exit("start the S3 service and source build/test-services/env first")
    bucket = os.environ["TARNWELL_TEST_S3_BUCKET"]
    ak, sk = os.environ["TARNWELL_TEST_S3_ACCESS_KEY"], os.environ["TARNWELL_TEST_S3_SECRET_KEY"]
    env = dict(os.environ, AWS_ACCESS_KEY_ID=ak, AWS_SECRET_ACCESS_KEY=sk, AWS_SESSION_TOKEN="",
               AWS_DEFAULT_REGION="us-east-1", AWS_EC2_METADATA_DISABLED="true", AWS_CONFIG_FILE="/dev/null",
               AWS_SHARED_CREDENTIALS_FILE="/dev/null")
    aws = ["/usr/bin/aws", "--endpoint-url", endpoint]
    implied = SIZE / (args.kbps * 1024)

    def stored(key, tmp, whole):
        head = json.loads(subprocess.check_output(aws + ["s3api", "head-object", "--bucket", bucket, "--key", key],
                                                  env=env))
        assert head["ContentLength"] == SIZE, (key, head)
        if whole:
            back = os.path.join(tmp, "back.bin")
            subprocess.check_call(aws + ["s3", "cp", "--only-show-errors", "s3://%s/%s" % (bucket, key), back], env=env)
            assert sha256(back) == want, key + ": the stored bytes differ"
            os.remove(back)
        subprocess.check_call(aws + ["s3", "rm", "--only-show-errors", "s3://%s/%s" % (bucket, key)], env=env)

    figures = {k: [] for k in ("limited", "folder", "free", "now", "before")}
    with tempfile.TemporaryDirectory(prefix="tarnwell-bench-") as tmp:
        src = os.path.join(tmp, "src.bin")
        with open(src, "wb") as f:
            for _ in range(SIZE // MiB):
                f.write(os.urandom(MiB))
        want = sha256(src)
        folder = os.path.join(tmp, "dest")
        for i in range(args.rounds):
            first = i == 0
            key = "bench/upload-limited-%d.bin" % i
            figures["limited"].append(timed([upload, "s3", endpoint, bucket, key, src, str(args.kbps)], env))
            stored(key, tmp, first)
            if not args.no_folder:
                os.sync()
                figures["folder"].append(timed([upload, "folder", folder, src, str(args.kbps)], env))
                copy = os.path.join(folder, "bench/upload.bin")
                assert os.path.getsize(copy) == SIZE and (not first or sha256(copy) == want), "folder copy differs"
                os.remove(copy)
            # Short uploads move more with the machine's load: more of them, and which build goes first
            # alternates, so a server that warms up favours neither.
            for j in range(args.pairs):
                key = "bench/upload-free-%d-%d.bin" % (i, j)
                figures["free"].append(timed([upload, "s3", endpoint, bucket, key, src, "0"], env))
                stored(key, tmp, first and j == 0)
                runs = [("now", upload)] + ([("before", before)] if before else [])
                for name, prog in (runs if (i * args.pairs + j) % 2 == 0 else runs[::-1]):
                    key = "bench/upload-%s-%d-%d.bin" % (name, i, j)
                    figures[name].append(timed([prog, "plain", endpoint, bucket, key, src], env))
                    stored(key, tmp, first and j == 0)

    med = {k: statistics.median(v) for k, v in figures.items() if v}
    rate = "%d KB/s (%.1f MiB/s)" % (args.kbps, args.kbps / 1024)
    print("| What | Measured (median) | Against | Ratio | Goal |")
    print("|---|---|---|---|---|")
    print("| S3 upload, 256 MiB, limit %s, s3rver on loopback | %.2f s | %.2f s implied by the limit | %.3f | 0.9–1.1 |"
          % (rate, med["limited"], implied, med["limited"] / implied))
    if "folder" in med:
        print("| Folder save, 256 MiB, limit %s (write, flush, read back) | %.2f s | %.2f s implied | %.3f | 0.9–1.1 |"
              % (rate, med["folder"], implied, med["folder"] / implied))
    if "before" in med:
        print("| S3 upload, 256 MiB, no limit: `upload_bench plain` of this build and of the build before | "
              "%.2f s | %.2f s before | %.3f | about 1 |" % (med["now"], med["before"], med["now"] / med["before"]))
        print("| S3 upload, 256 MiB, the profile's limit 0 (`upload_bench`) | %.2f s | %.2f s before | %.3f | about 1 |"
              % (med["free"], med["before"], med["free"] / med["before"]))
    else:
        print("| S3 upload, 256 MiB, no limit (`upload_bench s3` with limit 0 / `plain`) | %.2f s / %.2f s | | | |"
              % (med["free"], med["now"]))
    print()
    print("Rounds (seconds): " + "; ".join(
        "%s %s" % (k, ", ".join("%.2f" % x for x in v)) for k, v in figures.items() if v))


if __name__ == "__main__":
    main()
