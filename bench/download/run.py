#!/usr/bin/python3
"""S3 download of 512 MiB from the local s3rver: S3Destination::Download (download_bench) against
`aws s3 cp` from the same server into the same folder, rounds interleaved; medians, and each program's
peak resident memory (wait4). Both outputs are checked against the uploaded bytes.
Needs the S3 test service: scripts/test-services start s3 && source build/test-services/env
Usage: bench/download/run.py [BUILD_DIR] [--rounds N] [--sweep]
  --sweep  also times every workers x window pair (one line each), to choose the defaults
"""
import argparse
import hashlib
import os
import statistics
import subprocess
import sys
import tempfile
import time

MiB = 1 << 20
SIZE = 512 * MiB
KEY = "bench/download-512.bin"


def timed(argv, env):
    """Wall seconds and peak resident memory (MiB) of one child process.

    The peak comes from GNU time: a child forked straight from this Python process would count Python's own
    pages, copied at the fork, in its maximum resident size."""
    os.sync()  # the previous round's written pages do not land in this one's time
    t = time.monotonic()
    p = subprocess.run(["/usr/bin/time", "-f", "%M"] + argv, env=env, capture_output=True)
    wall = time.monotonic() - t
    if p.returncode != 0:
        sys.exit("%s failed: %s" % (argv[0], p.stderr.decode() or p.stdout.decode()))
    return wall, int(p.stderr.decode().strip().splitlines()[-1]) / 1024


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(4 * MiB):
            h.update(chunk)
    return h.hexdigest()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default="build")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--sweep", action="store_true")
    args = ap.parse_args()
    bench = os.path.abspath(os.path.join(args.build, "bench/download/download_bench"))
    endpoint = os.environ.get("TARNWELL_TEST_S3_DIRECT")
    if not endpoint:
        sys.exit("start the S3 service and source build/test-services/env first")
    bucket = os.environ["TARNWELL_TEST_S3_BUCKET"]
    env = dict(os.environ, AWS_ACCESS_KEY_ID=os.environ["TARNWELL_TEST_S3_ACCESS_KEY"],
               AWS_SECRET_ACCESS_KEY=os.environ["TARNWELL_TEST_S3_SECRET_KEY"], AWS_SESSION_TOKEN="",
               AWS_DEFAULT_REGION="us-east-1", AWS_EC2_METADATA_DISABLED="true", AWS_CONFIG_FILE="/dev/null",
               AWS_SHARED_CREDENTIALS_FILE="/dev/null")
    aws = ["/usr/bin/aws", "--endpoint-url", endpoint]
    with tempfile.TemporaryDirectory(prefix="tarnwell-bench-") as tmp:
        src = os.path.join(tmp, "src.bin")
        with open(src, "wb") as f:
            for _ in range(SIZE // MiB):
                f.write(os.urandom(MiB))
        want = sha256(src)
        subprocess.check_call(aws + ["s3", "cp", "--only-show-errors", src, "s3://%s/%s" % (bucket, KEY)], env=env)
        os.remove(src)
        out = os.path.join(tmp, "out.bin")

        def ours(*shape):
            r = timed([bench, endpoint, bucket, KEY, out, *map(str, shape)], env)
            assert os.path.getsize(out) == SIZE and sha256(out) == want, "download_bench: wrong bytes"
            os.remove(out)
            return r

        def cli():
            r = timed(aws + ["s3", "cp", "--only-show-errors", "s3://%s/%s" % (bucket, KEY), out], env)
            assert os.path.getsize(out) == SIZE and sha256(out) == want, "aws s3 cp: wrong bytes"
            os.remove(out)
            return r

        if args.sweep:
            print("| workers | window | seconds (median of 2) | peak memory |")
            print("|---:|---:|---:|---:|")
            for workers in (1, 2, 4, 8):
                for window in (4, 8, 16, 32):
                    runs = [ours(workers, window) for _ in range(2)]
                    print("| %d | %d MiB | %.2f | %.0f MiB |" % (workers, window, statistics.median(w for w, _ in runs),
                                                                  max(m for _, m in runs)), flush=True)
            print()
        mine, ref = [], []
        for _ in range(args.rounds):
            mine.append(ours())
            ref.append(cli())
        subprocess.check_call(aws + ["s3", "rm", "--only-show-errors", "s3://%s/%s" % (bucket, KEY)], env=env)
    o, r = statistics.median(w for w, _ in mine), statistics.median(w for w, _ in ref)
    print("| What | Ours | Reference | Ratio | Peak memory |")
    print("|---|---|---|---|---|")
    print("| S3 download, 512 MiB, s3rver on loopback | %.2f s | `aws s3 cp` %.2f s | %.2f | ours %.0f MiB, aws %.0f MiB |"
          % (o, r, o / r, max(m for _, m in mine), max(m for _, m in ref)))
    print()
    print("Rounds (ours / aws, seconds): " + ", ".join("%.2f / %.2f" % (a[0], b[0]) for a, b in zip(mine, ref)))


if __name__ == "__main__":
    main()
