# A mail server (aiosmtpd, tests/smtpserver/smtpd.py) on 127.0.0.1 with STARTTLS, TLS and plain ports, all
# asking for a login; its certificate is self-signed, made here, and given to the tests as their CA.
smtp_start() {
  local dir=$TARNWELL_SERVICES_DIR/smtp
  local port=${TARNWELL_TEST_SMTP_PORT:-2587}
  local tport=${TARNWELL_TEST_SMTP_TLS_PORT:-2465}
  local pport=${TARNWELL_TEST_SMTP_PLAIN_PORT:-2525}
  smtp_stop
  if ! /usr/bin/python3 -c 'import aiosmtpd' 2>/dev/null; then
    local sudo_cmd=()
    [ "$(id -u)" = 0 ] || sudo_cmd=(sudo)
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends python3-aiosmtpd
  fi
  rm -rf "$dir" && mkdir -p "$dir/mail"
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=localhost \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout "$dir/key.pem" -out "$dir/cert.pem" >/dev/null 2>&1
  # The password reaches the server in a file: arguments are visible to every local user.
  (umask 077 && printf %s "${TARNWELL_TEST_SMTP_PASSWORD:-tarnwell-smtp-test}" >"$dir/password")
  setsid /usr/bin/python3 "$TARNWELL_TOP/tests/smtpserver/smtpd.py" --starttls-port "$port" --tls-port "$tport" \
    --plain-port "$pport" --cert "$dir/cert.pem" --key "$dir/key.pem" --user relatorios \
    --password-file "$dir/password" --maildir "$dir/mail" --ready "$dir/ready" >"$dir/smtpd.log" 2>&1 </dev/null &
  echo $! >"$dir/smtpd.pid"
  # Ready when it says so; a server that cannot take its ports (another holds them) exits instead.
  local i pid
  pid=$(cat "$dir/smtpd.pid")
  for i in $(seq 1 100); do
    [ -f "$dir/ready" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.2
  done
  if [ ! -f "$dir/ready" ]; then
    echo "smtpd did not start:" >&2
    cat "$dir/smtpd.log" >&2
    return 1
  fi
  {
    echo "export TARNWELL_TEST_SMTP_HOST='127.0.0.1'"
    echo "export TARNWELL_TEST_SMTP_PORT='$port'"
    echo "export TARNWELL_TEST_SMTP_TLS_PORT='$tport'"
    echo "export TARNWELL_TEST_SMTP_PLAIN_PORT='$pport'"
    echo "export TARNWELL_TEST_SMTP_USER='relatorios'"
    echo "export TARNWELL_TEST_SMTP_PASSWORD='$(cat "$dir/password")'"
    echo "export TARNWELL_TEST_SMTP_CA='$dir/cert.pem'"
    echo "export TARNWELL_TEST_SMTP_MAILDIR='$dir/mail'"
  } >>"$TARNWELL_SERVICES_DIR/env"
}

smtp_stop() {
  local dir=$TARNWELL_SERVICES_DIR/smtp
  if [ -f "$dir/smtpd.pid" ]; then
    kill "$(cat "$dir/smtpd.pid")" 2>/dev/null || true
    rm -f "$dir/smtpd.pid"
  fi
}
