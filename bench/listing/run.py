#!/usr/bin/python3
"""Listing a destination that many servers write to: `tarnwell copies DEST --json` (lists the bucket and
reads every manifest) against `aws s3 ls --recursive` (lists only) on the same prefix of the local
s3rver, rounds interleaved; medians. The prefix holds N copies and their manifests, made once and kept.
Needs the S3 test service: scripts/test-services start s3 && source build/test-services/env
Usage: bench/listing/run.py [BUILD_DIR] [--copies N] [--rounds N]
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

PREFIX = "bench-listing"


def timed(argv, env):
    t = time.monotonic()
    p = subprocess.run(argv, env=env, capture_output=True)
    wall = time.monotonic() - t
    if p.returncode not in (0, 1):
        sys.exit("%s failed (%d): %s" % (argv[0], p.returncode, p.stderr.decode()[-2000:]))
    return wall, p.stdout


def manifest(host, job, stamp, key, body):
    return {
        "format": "tarnwell-copy", "version": 1, "program_version": "bench", "run_id": "%s-%s" % (host, stamp),
        "job_id": job, "job_name": job, "customer": "", "host": host,
        "database": {"host": "localhost", "port": 3050, "path": "/dados/%s.fdb" % job},
        "started_at": "%s-%s-%sT%s:%s:%sZ" % (stamp[:4], stamp[4:6], stamp[6:8], stamp[9:11], stamp[11:13], stamp[13:15]),
        "finished_at": "", "schedule": "0 2 * * *", "gbak_major": 3, "route": "network", "fbk_size": len(body) * 4,
        "stored_size": len(body), "archive": "gzip", "sha256": hashlib.sha256(body).hexdigest(),
        "tables": {"CLIENTES": 10}, "restore_test": "ok", "key": key,
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default="build")
    ap.add_argument("--copies", type=int, default=5000)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    tarnwell = os.path.abspath(os.path.join(args.build, "cmd/tarnwell/tarnwell"))
    endpoint = os.environ.get("TARNWELL_TEST_S3_DIRECT")
    if not endpoint:
        sys.exit("start the S3 service and source build/test-services/env first")
    bucket = os.environ["TARNWELL_TEST_S3_BUCKET"]
    env = dict(os.environ, AWS_ACCESS_KEY_ID=os.environ["TARNWELL_TEST_S3_ACCESS_KEY"],
               AWS_SECRET_ACCESS_KEY=os.environ["TARNWELL_TEST_S3_SECRET_KEY"], AWS_SESSION_TOKEN="",
               AWS_DEFAULT_REGION="us-east-1", AWS_EC2_METADATA_DISABLED="true", AWS_CONFIG_FILE="/dev/null",
               AWS_SHARED_CREDENTIALS_FILE="/dev/null")
    aws = ["/usr/bin/aws", "--endpoint-url", endpoint]
    prefix = "%s-%d" % (PREFIX, args.copies)

    # The data: 50 servers, one job each, a copy a day with its manifest; uploaded once by `aws s3 sync`.
    have = subprocess.run(aws + ["s3", "ls", "--recursive", "s3://%s/%s/" % (bucket, prefix)], env=env,
                          capture_output=True).stdout.count(b"\n")
    if have != 2 * args.copies:
        with tempfile.TemporaryDirectory(prefix="tarnwell-bench-listing-") as src:
            for i in range(args.copies):
                host, day = "srv-%02d" % (i % 50), i // 50
                stamp = time.strftime("%Y%m%d_020000", time.gmtime(1700000000 + day * 86400))
                key = "%s/erp/Erp_%s.fbk.gz" % (host, stamp)
                body = ("copia %d " % i).encode() * 20
                os.makedirs(os.path.join(src, host, "erp"), exist_ok=True)
                with open(os.path.join(src, key), "wb") as f:
                    f.write(body)
                with open(os.path.join(src, key + ".tarnwell.json"), "w") as f:
                    json.dump(manifest(host, "erp", stamp, key, body), f)
            subprocess.check_call(aws + ["s3", "sync", "--only-show-errors", src, "s3://%s/%s/" % (bucket, prefix)], env=env)

    with tempfile.TemporaryDirectory(prefix="tarnwell-bench-data-") as data:
        env_t = dict(env, TARNWELL_DATA_DIR=data, XDG_CACHE_HOME=os.path.join(data, "cache"))
        with open(os.path.join(data, "config.yaml"), "w") as f:
            f.write("app: {secret_store: file}\ncloud_profiles:\n  - {id: balde, name: Balde, provider: minio, "
                    "endpoint: '%s', region: us-east-1, bucket: %s, prefix: %s, path_style: true, "
                    "access_key_ref: cloud/balde/access_key, secret_ref: cloud/balde/secret_key}\n"
                    % (endpoint, bucket, prefix))
        for ref, var in (("cloud/balde/access_key", "TARNWELL_TEST_S3_ACCESS_KEY"), ("cloud/balde/secret_key", "TARNWELL_TEST_S3_SECRET_KEY")):
            subprocess.run([tarnwell, "secret", "set", ref], input=os.environ[var].encode(), env=env_t, check=True,
                           capture_output=True)
        mine, ref = [], []
        for _ in range(args.rounds):
            w, out = timed([tarnwell, "copies", "balde", "--json"], env_t)
            listed = json.loads(out)
            assert len(listed) == args.copies and all(c["state"] == "confere" for c in listed), "tarnwell copies: wrong list"
            mine.append(w)
            w, out = timed(aws + ["s3", "ls", "--recursive", "s3://%s/%s/" % (bucket, prefix)], env)
            assert out.count(b"\n") == 2 * args.copies, "aws s3 ls: wrong list"
            ref.append(w)
    o, r = statistics.median(mine), statistics.median(ref)
    print("| What | Ours | Reference | Ratio |")
    print("|---|---|---|---|")
    print("| %d copies and their manifests (50 servers), s3rver on loopback: list and read every manifest | "
          "`tarnwell copies --json` %.2f s | `aws s3 ls --recursive` (lists only) %.2f s | %.2f |" % (args.copies, o, r, r / o))


if __name__ == "__main__":
    main()
