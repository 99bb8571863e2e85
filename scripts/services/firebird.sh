# A Firebird 3 server on 127.0.0.1:3050 (started without systemd) with a small demo database.
# The SYSDBA password is TARNWELL_TEST_FB_PASSWORD when set, else the default below. A server found
# running (the demo's, say, while the tests start) is used as it is, with the password it already has.

firebird_default_password=tarnwell-fb-test

firebird_port() { echo 3050; }
firebird_marker=/var/lib/firebird/3.0/.installed-by-tarnwell-scripts

firebird_install() {
  local pass=$1
  local missing=()
  for p in firebird3.0-server firebird3.0-utils; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]} == 0)); then
    # A server we did not install is someone's real one: its SYSDBA password is not ours to reset.
    if [ ! -e "$firebird_marker" ] && [ -z "${TARNWELL_TEST_FB_PASSWORD:-}" ]; then
      echo "firebird: a Firebird server installed outside Tarnwell's scripts is present; set" \
        "TARNWELL_TEST_FB_PASSWORD to its SYSDBA password to use it" >&2
      return 1
    fi
    return 0
  fi
  # Preseeded so the package's configuration asks nothing.
  echo "firebird3.0-server shared/firebird/sysdba_password/new_password password $pass" | debconf-set-selections
  export DEBIAN_FRONTEND=noninteractive
  # Another install may hold the package lock for a while.
  local apt=(apt-get -o DPkg::Lock::Timeout=300 -y -qq --no-install-recommends)
  "${apt[@]}" install "${missing[@]}" >/dev/null ||
    { "${apt[@]}" update && "${apt[@]}" install "${missing[@]}" >/dev/null; }
  touch "$firebird_marker"
}

# Whether something accepts connections on 127.0.0.1:$1.
firebird_answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Waits until something accepts connections on 127.0.0.1:$1 (up to about 20 s).
firebird_wait_port() {
  local i
  for i in $(seq 1 100); do
    if firebird_answers "$1"; then return 0; fi
    sleep 0.2
  done
  echo "firebird: nothing listens on 127.0.0.1:$1" >&2
  return 1
}

# Whether SYSDBA logs in to the server on port $1 with password $2 (given through the environment:
# arguments are visible to every local user).
firebird_password_opens() {
  ISC_USER=SYSDBA ISC_PASSWORD=$2 fbsvcmgr "localhost/$1:service_mgr" info_server_version >/dev/null 2>&1
}

# The SYSDBA password of the server running on port $1, among those the scripts know: the one asked for,
# then those earlier starts wrote (this services folder, the demo's, the tests'), then the default.
firebird_running_password() {
  local candidates=() d f
  [ -n "${TARNWELL_TEST_FB_PASSWORD:-}" ] && candidates+=("$TARNWELL_TEST_FB_PASSWORD")
  for d in "$TARNWELL_SERVICES_DIR" "${TARNWELL_DEMO_DIR:-$TARNWELL_TOP/build/demo-services}" \
    "$TARNWELL_TOP/build/test-services"; do
    for f in "$d/env.d/firebird" "$d/env"; do
      [ -f "$f" ] || continue
      # shellcheck source=/dev/null
      candidates+=("$(unset TARNWELL_TEST_FB_PASSWORD; source "$f"; printf %s "${TARNWELL_TEST_FB_PASSWORD:-}")")
    done
  done
  candidates+=("$firebird_default_password")
  local pass
  for pass in "${candidates[@]}"; do
    if [ -n "$pass" ] && firebird_password_opens "$1" "$pass"; then
      printf %s "$pass"
      return 0
    fi
  done
  return 1
}

# The text as a single-quoted SQL literal.
firebird_sql_quote() { printf "'%s'" "${1//\'/\'\'}"; }

firebird_start() {
  local pass=${TARNWELL_TEST_FB_PASSWORD:-$firebird_default_password}
  local port
  port=$(firebird_port)
  local dir=$TARNWELL_SERVICES_DIR/firebird
  # Asked before installing: the package may start the server it installs, which is then ours.
  local running=0
  firebird_answers "$port" && running=1
  firebird_install "$pass" || return 1

  if ((running)); then
    # Someone's server (the demo's, another run's): restarting it or changing its password would take it
    # from under them. It is used as it is, and the stop leaves it running.
    if ! pass=$(firebird_running_password "$port"); then
      echo "firebird: a server runs on 127.0.0.1:$port and no SYSDBA password known here opens it; set" \
        "TARNWELL_TEST_FB_PASSWORD to its password, or stop it (/etc/init.d/firebird3.0 stop)" >&2
      return 1
    fi
    # shellcheck disable=SC2034  # read by scripts/test-services
    service_found_running=1
    echo "firebird: using the server already running on 127.0.0.1:$port" >&2
  else
    # The password is set with the server stopped, through the embedded engine on the security
    # database: this works whatever password an earlier start left behind.
    /etc/init.d/firebird3.0 stop >/dev/null 2>&1 || true
    echo "create or alter user SYSDBA password $(firebird_sql_quote "$pass");" |
      isql-fb -q -user SYSDBA /var/lib/firebird/3.0/system/security3.fdb
    # The embedded engine ran as root and may have left files the server cannot open.
    mkdir -p /tmp/firebird
    chown -R firebird:firebird /var/lib/firebird/3.0 /tmp/firebird
    /etc/init.d/firebird3.0 start >/dev/null
    firebird_wait_port "$port"
  fi

  # The database is created through the server so its file belongs to the firebird user.
  rm -rf "$dir"
  mkdir -p "$dir"
  chown firebird:firebird "$dir"
  chmod 0770 "$dir"
  if ! runuser -u firebird -- test -w "$dir" 2>/dev/null; then
    # A parent folder the server cannot pass through (a private checkout, for one): use the server's
    # own data folder instead, one subfolder per services folder.
    rm -rf "$dir"
    dir=/var/lib/firebird/3.0/data/tarnwell-$(printf %s "$TARNWELL_SERVICES_DIR" | md5sum | cut -c1-12)
    rm -rf "$dir"
    install -d -o firebird -g firebird -m 0770 "$dir"
    echo "firebird: $TARNWELL_SERVICES_DIR is out of the server's reach; the demo database is in $dir" >&2
  fi
  local db=$dir/demo.fdb
  local q
  q=$(firebird_sql_quote "$pass")
  ISC_USER=SYSDBA ISC_PASSWORD=$pass isql-fb -q -bail <<SQL
create database 'localhost/$port:$db' user 'SYSDBA' password $q page_size 8192 default character set UTF8;
create table customers (id integer not null primary key, name varchar(60) not null, city varchar(40));
create table orders (id integer not null primary key, customer_id integer not null references customers(id),
  placed date not null, total numeric(12,2) not null);
create table notes (id integer not null primary key, body blob sub_type text);
insert into customers values (1, 'Padaria Estrela', 'Recife');
insert into customers values (2, 'Oficina São Jorge', 'Curitiba');
insert into customers values (3, 'Livraria Aurora', 'Belém');
insert into orders values (1, 1, '2026-01-05', 120.50);
insert into orders values (2, 1, '2026-02-11', 75.00);
insert into orders values (3, 3, '2026-03-20', 310.90);
insert into notes values (1, 'entrega às terças');
commit;
SQL

  {
    echo "export TARNWELL_TEST_FB_HOST=127.0.0.1"
    echo "export TARNWELL_TEST_FB_PORT=$port"
    echo "export TARNWELL_TEST_FB_USER=SYSDBA"
    echo "export TARNWELL_TEST_FB_PASSWORD=$(printf %q "$pass")"
    echo "export TARNWELL_TEST_FB_DATABASE=$(printf %q "$db")"
  } >>"$TARNWELL_SERVICES_DIR/env"
}

firebird_stop() {
  [ -x /etc/init.d/firebird3.0 ] || return 0
  /etc/init.d/firebird3.0 stop >/dev/null 2>&1 || true
}
