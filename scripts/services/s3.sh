# An S3-compatible server (s3rver, pinned in tests/s3server) on 127.0.0.1 with the bucket "backups", and the
# signature-checking proxy in front of it. Tests talk to the proxy; benchmarks may talk to s3rver directly.
s3_start() {
  local dir=$TARNWELL_SERVICES_DIR/s3
  local home=$TARNWELL_TOP/tests/s3server
  local port=${TARNWELL_TEST_S3_PORT:-9000}
  local pport=${TARNWELL_TEST_S3_PROXY_PORT:-9001}
  s3_stop
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    local sudo_cmd=()
    [ "$(id -u)" = 0 ] || sudo_cmd=(sudo)
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends nodejs npm
  fi
  if [ ! -f "$home/node_modules/s3rver/package.json" ]; then
    (cd "$home" && npm ci --no-audit --no-fund --loglevel=error)
  fi
  rm -rf "$dir" && mkdir -p "$dir/data"
  # Node 20 needs the legacy provider: s3rver encrypts listing continuation tokens with DES.
  setsid node --openssl-legacy-provider "$home/node_modules/s3rver/bin/s3rver.js" -d "$dir/data" \
    -a 127.0.0.1 -p "$port" --service-endpoint localhost --configure-bucket backups \
    >"$dir/s3rver.log" 2>&1 </dev/null &
  echo $! >"$dir/s3rver.pid"
  : >"$dir/requests.jsonl"
  setsid /usr/bin/python3 "$home/sigproxy.py" --listen "127.0.0.1:$pport" --upstream "127.0.0.1:$port" \
    --key S3RVER:S3RVER --log "$dir/requests.jsonl" --page-size 7 --data-dir "$dir/data" \
    >"$dir/proxy.log" 2>&1 </dev/null &
  echo $! >"$dir/proxy.pid"
  local i
  for i in $(seq 1 100); do
    if curl -s -o /dev/null "http://127.0.0.1:$port/" && curl -s -o /dev/null "http://127.0.0.1:$pport/"; then
      break
    fi
    sleep 0.2
  done
  curl -s -o /dev/null "http://127.0.0.1:$port/" || { echo "s3rver did not start:" >&2; cat "$dir/s3rver.log" >&2; return 1; }
  curl -s -o /dev/null "http://127.0.0.1:$pport/" || { echo "proxy did not start:" >&2; cat "$dir/proxy.log" >&2; return 1; }
  {
    echo "export TARNWELL_TEST_S3_ENDPOINT='http://127.0.0.1:$pport'"
    echo "export TARNWELL_TEST_S3_DIRECT='http://127.0.0.1:$port'"
    echo "export TARNWELL_TEST_S3_BUCKET='backups'"
    echo "export TARNWELL_TEST_S3_ACCESS_KEY='S3RVER'"
    echo "export TARNWELL_TEST_S3_SECRET_KEY='S3RVER'"
    echo "export TARNWELL_TEST_S3_REQUEST_LOG='$dir/requests.jsonl'"
    echo "export TARNWELL_TEST_S3_PAGE_SIZE='7'"
    echo "export TARNWELL_TEST_S3_HOME='$home'"
  } >>"$TARNWELL_SERVICES_DIR/env"
}

s3_stop() {
  local dir=$TARNWELL_SERVICES_DIR/s3 f
  for f in "$dir/proxy.pid" "$dir/s3rver.pid"; do
    if [ -f "$f" ]; then
      kill "$(cat "$f")" 2>/dev/null || true
      rm -f "$f"
    fi
  done
}
