#!/usr/bin/env bash
# The Windows desktop program under Wine, on a private X server with Wine's virtual desktop:
#   tests/windows/desktop.sh TARNWELL_EXE FAKE_EDGE_EXE TRAY_PROBE_EXE
# Edge is the stand-in fake_edge.exe (found through the App Paths entry, as Windows finds msedge.exe), the
# default browser another copy of it (the http handler); tray_probe.exe clicks the icon, picks menu entries
# with the keys and works the pickers as a user would. Checks the tray icon, the start toast, the pages'
# window and its address, show and hide, the second launch, the menu's update check, the pickers, the
# fallback to the default browser and "Encerrar" ending with status 0. Screenshots of the menu and of a
# toast go to build-windows/desktop-shots/. Prints one line per check and "wine desktop: N checks, F
# failed"; exit 77 (skipped) without Wine or Xvfb, unless TARNWELL_REQUIRE_SERVICES=1.
set -uo pipefail
exe=${1:?usage: desktop.sh TARNWELL_EXE FAKE_EDGE_EXE TRAY_PROBE_EXE}
edge_src=${2:?}
probe=${3:?}

skip() {
  if [ "${TARNWELL_REQUIRE_SERVICES:-}" = 1 ]; then
    echo "wine desktop: $1 (required with TARNWELL_REQUIRE_SERVICES=1)" >&2
    exit 1
  fi
  echo "wine desktop: skipped: $1" >&2
  exit 77
}
wine=${TARNWELL_WINE64:-/usr/lib/wine/wine64}
[ -x "$wine" ] || skip "no wine64 at $wine"
command -v Xvfb >/dev/null || skip "no Xvfb"
command -v curl >/dev/null || skip "no curl"

build=$(cd "$(dirname "$exe")/../.." && pwd)
export WINEPREFIX=${TARNWELL_DESKTOP_WINEPREFIX:-$build/wine-desktop}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
wineserver=$(dirname "$wine")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)
shots=$build/desktop-shots
mkdir -p "$shots"

work=$(mktemp -d /tmp/tarnwell-wine-desktop-XXXXXX)
xpid=
cleanup() {
  "$wineserver" -k >/dev/null 2>&1 || true
  [ -z "$xpid" ] || kill "$xpid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# A display of our own: Xvfb picks a free number and says which.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp >/dev/null 2>&1 &
xpid=$!
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || skip "Xvfb did not start"
export DISPLAY=:$(head -1 "$work/display")
"$wineserver" -p 600 >/dev/null 2>&1 || true
"$wine" wineboot --init >/dev/null 2>&1 || true
# Wine's virtual desktop hosts the notification area (explorer.exe's own tray window).
"$wine" explorer /desktop=tarnwell,1280x900 >/dev/null 2>&1 &

# shellcheck source=tests/windows/checks.sh
. "$(dirname "$0")/checks.sh"
# waitfor SECONDS COMMAND…: true once the command succeeds.
waitfor() {
  local n=$(($1 * 10))
  shift
  for _ in $(seq "$n"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
probe() { "$wine" "$probe" "$@" 2>/dev/null | tr -d '\r'; }
shot() { command -v import >/dev/null && import -display "$DISPLAY" -window root "$shots/$1.png" 2>/dev/null; }

data=$work/data
mkdir -p "$data/local" "$work/tmp" "$work/dbs" "$work/edge" "$work/browser"
for kv in "APPDATA=$data" "LOCALAPPDATA=$data/local" "TEMP=$work/tmp" "TMP=$work/tmp"; do
  "$wine" reg add 'HKCU\Volatile Environment' /v "${kv%%=*}" /d "$(winpath "${kv#*=}")" /f >/dev/null 2>&1
done
mkdir -p "$data/Tarnwell"
cat >"$data/Tarnwell/config.yaml" <<'YAML'
app:
    log_level: info
    check_updates: false
YAML

# Edge where Windows records it, the default browser as the http handler: each a copy of the stand-in,
# which appends its command line (and "closed" when its window closes) to <its path>.log.
edge=$work/edge/msedge.exe
browser=$work/browser/browser.exe
cp "$edge_src" "$edge"
cp "$edge_src" "$browser"
app_paths='HKCU\Software\Microsoft\Windows\CurrentVersion\App Paths\msedge.exe'
"$wine" reg add "$app_paths" /ve /d "$(winpath "$edge")" /f >/dev/null 2>&1
# (Wine's HKEY_CLASSES_ROOT is the machine's classes alone, so the handler goes there, in this prefix.)
"$wine" reg add 'HKLM\Software\Classes\http\shell\open\command' /ve /d "\"$(winpath "$browser")\" \"%1\"" /f \
  >/dev/null 2>&1

pid=
starts=0
# start ARGS…: the program in the background, its output in $out (a file per start).
start() {
  starts=$((starts + 1))
  out=$work/tarnwell-$starts.out
  "$wine" "$exe" "$@" >"$out" 2>&1 &
  pid=$!
}
# ended SECONDS: sets $status to the exit status of the program started last, or "running".
ended() {
  local n=$(($1 * 10))
  status=running
  for _ in $(seq "$n"); do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid"
      status=$?
      return
    fi
    sleep 0.1
  done
}
edge_log=$edge.log
lines() { [ -f "$1" ] && wc -l <"$1" || echo 0; }
has_tray_window() { [ "$(probe find)" = "tray window found" ]; }
edge_lines_at_least() { [ "$(lines "$edge_log")" -ge "$1" ]; }
edge_closed() { grep -q '^closed' "$edge_log" 2>/dev/null && [ "$(grep -c '^closed' "$edge_log")" -ge "$1" ]; }
toast_seen() { grep -qF "toast message=\"$1" "$out"; }

# --- started minimized: the icon, the toast, no window ---------------------------------------------------
start --minimized
if waitfor 40 has_tray_window; then pass "--minimized: the tray window is there"; else flunk "--minimized: no tray window" "$(cat "$out")"; fi
same "the notification area holds one icon" "1" "$(probe tray)"
if waitfor 5 toast_seen "Em execução na bandeja do sistema. Clique no ícone para abrir."; then
  pass "the start toast"
else
  flunk "the start toast" "$(cat "$out")"
fi
sleep 1
shot toast
same "no pages window at a minimized start" "0" "$(lines "$edge_log")"

# --- a left click opens the pages in Edge's app window -------------------------------------------------
probe click
if waitfor 10 edge_lines_at_least 1; then pass "a click starts Edge"; else flunk "a click starts Edge"; fi
line=$(head -1 "$edge_log" 2>/dev/null | tr -d '\r')
url=$(grep -o -- '--app=http://127\.0\.0\.1:[0-9]*/?token=[0-9a-f]*' <<<"$line" | cut -d= -f2-)
if [ -n "$url" ]; then pass "Edge in app mode on the pages' address with the token"; else flunk "app mode address" "$line"; fi
want_profile="--user-data-dir=\"$(winpath "$data/local")\\Tarnwell\\edge-profile\""
if grep -qF -- "$want_profile" <<<"$line"; then pass "a profile folder of its own"; else flunk "profile folder" "want: $want_profile"$'\n'"got:  $line"; fi
if grep -qF -- '--window-size=1280,860' <<<"$line"; then pass "1280 x 860"; else flunk "window size" "$line"; fi
token=${url##*token=}
port=$(sed 's/.*:\([0-9]*\)\/.*/\1/' <<<"$url")
leaks=$( { cat "$out"; find "$data" -type f -name '*.log' -exec cat {} + 2>/dev/null; } | grep -c "${token:-no-token}")
same "the token is in no log" "0" "$leaks"

# --- a second click hides it, a third brings it back ---------------------------------------------------
probe click
if waitfor 10 edge_closed 1; then pass "a second click closes the window"; else flunk "a second click closes the window"; fi
probe click
if waitfor 10 edge_lines_at_least 3; then pass "a third click opens it again"; else flunk "a third click"; fi

# --- a second launch hands over and ends; the first copy opens its pages ---------------------------------
probe click
waitfor 10 edge_closed 2
first=$pid
first_out=$out
before=$(lines "$edge_log")
start
ended 30
same "a second launch ends at once with status 0" "0" "$status"
if waitfor 10 edge_lines_at_least $((before + 1)); then pass "and the first copy brings its pages forward"; else flunk "the pages after a second launch"; fi
pid=$first
out=$first_out
same "no second tray icon" "1" "$(probe tray)"

# --- the menu: "Verificar atualizações…" ----------------------------------------------------------------
(probe menu 2500 >/dev/null &)
sleep 1.5
shot menu
sleep 1.5
toasts=$(grep -c 'toast message=' "$out")
probe choose 2
more_toasts() { [ "$(grep -c 'toast message=' "$out")" -gt "$toasts" ]; }
if waitfor 20 more_toasts; then
  pass "the update entry toasts what it found: $(grep 'toast message=' "$out" | tail -1 | sed 's/.*toast message=//')"
else
  flunk "the update entry's toast" "$(tail -5 "$out")"
fi

# --- the pickers, through the pages' bridge --------------------------------------------------------------
call() {
  curl -s --max-time 60 -X POST -H "X-Tarnwell-Token: $token" -H 'Content-Type: application/json' \
    --data "{\"method\":\"tarnwell/internal/gui.BackupService.$1\",\"args\":[$2]}" "http://127.0.0.1:$port/call"
}
json() { python3 -c 'import json,sys; print(json.dumps(sys.argv[1]))' "$1"; }
printf 'x' >"$work/dbs/base Produção.fdb"
db=$(winpath "$work/dbs/base Produção.fdb")
call PickDatabaseFile "$(json "$db")" >"$work/pick1" &
cp1=$!
seen=$(probe dialog "Selecionar base Firebird" cancel)
wait $cp1
same "the database picker opens with the file's name filled in" "dialog open; name box: [base Produção.fdb]" "$seen"
same "cancelling it answers an empty path" '""' "$(cat "$work/pick1")"
call PickDatabaseFile "$(json "$(winpath "$work/dbs")")" >"$work/pick2" &
cp2=$!
probe dialog "Selecionar base Firebird" choose "$db" >/dev/null
wait $cp2
same "choosing a file answers its path" "$db" "$(python3 -c 'import json,sys; print(json.load(sys.stdin))' <"$work/pick2")"
call PickBackupFolder "$(json "$(winpath "$work")")" >"$work/pick3" &
cp3=$!
seen=$(probe dialog "Selecionar pasta de backup" cancel)
wait $cp3
same "the folder picker opens" "dialog open" "${seen%%;*}"
same "and cancelling it answers an empty path" '""' "$(cat "$work/pick3")"

# --- "Encerrar" ------------------------------------------------------------------------------------------
probe choose 3
ended 30
same "\"Encerrar\" ends the program with status 0" "0" "$status"
if waitfor 5 edge_closed 3; then pass "and closes the pages' window"; else flunk "the pages' window stays open"; fi
same "and takes its icon away" "0" "$(probe tray)"

# --- without Edge: the default browser --------------------------------------------------------------------
"$wine" reg delete "$app_paths" /f >/dev/null 2>&1
start
browser_started() { [ "$(lines "$browser.log")" -ge 1 ]; }
if waitfor 40 browser_started; then
  if grep -q '"http://127\.0\.0\.1:[0-9]*/?token=[0-9a-f]*"' "$browser.log"; then
    pass "without Edge the pages open in the default browser"
  else
    flunk "the default browser's address" "$(cat "$browser.log")"
  fi
else
  flunk "without Edge the default browser is not started" "$(cat "$out")"
fi
waitfor 10 has_tray_window
probe quit
ended 30
same "and quits with status 0" "0" "$status"

echo "wine desktop: $checks checks, $failed failed"
[ "$failed" -eq 0 ]
