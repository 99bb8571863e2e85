#!/usr/bin/env bash
# The Windows installer under Wine, the way a user or an administrator's script runs it:
#   tests/windows/installer.sh INSTALLER_EXE OBJDUMP
# A fresh Wine prefix of its own under the build folder. Checks: a silent install into a folder named with
# a space and accents (/D=), the installed program (its version, its zones, every DLL it needs), the Apps
# entry, the Start-menu shortcut; an install refused while the program runs from that folder; an upgrade
# over the install; the uninstaller keeping the data folder, then removing it with /REMOVEDATA, and never
# what it did not install.
# Prints one line per check and "wine installer: N checks, F failed"; exit 77 (skipped) without Wine or
# makensis.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
installer=${1:?usage: installer.sh INSTALLER_EXE OBJDUMP}
objdump=${2:?usage: installer.sh INSTALLER_EXE OBJDUMP}

skip() {
  echo "wine installer: skipped: $1" >&2
  exit 77
}
wine=${TARNWELL_WINE64:-/usr/lib/wine/wine64}
[ -x "$wine" ] || skip "no wine64 at $wine"
command -v makensis >/dev/null 2>&1 || skip "no makensis (scripts/setup --windows installs nsis)"
if [ ! -f "$installer" ]; then
  echo "wine installer: no installer at $installer (cmake --build build-windows --target installer)" >&2
  exit 1
fi

# A prefix made anew for every run, so nothing found in it was left by an earlier one. The server is not
# kept running: "wineserver -w" then returns once every Windows process has ended, which is how the
# uninstaller (it hands over to a copy of itself in TEMP and returns at once) is waited for.
build=$(cd "$(dirname "$installer")" && pwd)
export WINEPREFIX=$build/wine-installer
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineserver=$(dirname "$wine")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)
"$wineserver" -k >/dev/null 2>&1 || true
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
"$wine" wineboot --init >/dev/null 2>&1 || true
"$wineserver" -w

work=$(mktemp -d /tmp/tarnwell-wine-installer-XXXXXX)
cleanup() {
  [ -z "${busy_pid:-}" ] || kill "$busy_pid" 2>/dev/null
  "$wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$work" "$WINEPREFIX"
}
trap cleanup EXIT

# shellcheck source=tests/windows/checks.sh
. "$(dirname "$0")/checks.sh"
# holds NAME TEST-ARGS…: passes when `test TEST-ARGS…` does.
holds() {
  local name=$1
  shift
  if test "$@"; then pass "$name"; else flunk "$name" "test $*"; fi
}

# exits NAME WANT LINE [DIR]: LINE is a Windows command line as typed (NSIS reads /D= and _?= only
# unquoted and last, so it goes through cmd rather than Wine's quoting of arguments), run in DIR (the
# installer's folder unless given).
exits() {
  local out rc
  out=$(cd "${4:-$build}" && "$wine" cmd /c "$3" 2>&1)
  rc=$?
  if [ "$rc" = "$2" ]; then pass "$1"; else flunk "$1" "want exit $2, got $rc"$'\n'"$out"; fi
}
unix() { "$wine" winepath -u "$1" 2>/dev/null | tr -d '\r'; }
# A key's values as "name=value" lines (reg export writes UTF-16 with every character kept; reg query's
# output is in the console's code page).
regvalues() {
  rm -f "$work/key.reg"
  "$wine" reg export "$1" "$(printf 'Z:%s' "${work//\//\\}")\\key.reg" /y >/dev/null 2>&1 || return 1
  iconv -f UTF-16 -t UTF-8 "$work/key.reg" | tr -d '\r' |
    sed -n 's/^"\([^"]*\)"=\(.*\)$/\1=\2/p' | sed 's/\\\\/\\/g; s/\\"/"/g'
}
regvalue() { regvalues "$1" | sed -n "s/^$2=//p"; }

version=$(sed -n 's/.*kVersion[^"]*"\([^"]*\)".*/\1/p' "$top/src/version/version.h" | head -1)
same "installer named for the version" "Tarnwell-Setup-$version.exe" "$(basename "$installer")"
uninst_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tarnwell'
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
win_dir='C:\Programas\Tarnwell Ção'
dir=$(unix "$win_dir")
appdata=$(unix "$("$wine" cmd /c echo %APPDATA% 2>/dev/null | tr -d '\r')")
programs="$appdata/Microsoft/Windows/Start Menu/Programs"
if [ -z "$dir" ] || [ ! -d "$appdata" ]; then
  echo "wine installer: no Windows paths from Wine" >&2
  exit 1
fi

# --- a silent install into a folder of one's own ---------------------------------------------------
setup=$(basename "$installer")
exits "silent install with /D= exits 0" 0 "$setup /S /D=$win_dir"
for f in Tarnwell.exe Uninstall.exe tarnwell.ico zoneinfo/America/Sao_Paulo; do
  holds "installed $f" -f "$dir/$f"
done
same "only what was asked in the folder" "Tarnwell.exe Uninstall.exe tarnwell.ico zoneinfo" \
  "$(cd "$dir" && find . -mindepth 1 -maxdepth 1 -printf '%f\n' | sort | xargs)"
same "no build marks among the zones" "" "$(find "$dir/zoneinfo" -name '.*')"
same "the installed program answers its version" "$version" \
  "$("$wine" "$dir/Tarnwell.exe" version 2>/dev/null | tr -d '\r')"
same "the installed program reads the zones beside it" "2026-12-17T03:00:00-03:00" \
  "$(env -u TZDIR "$wine" "$dir/Tarnwell.exe" cron next '0 3 * * *' --tz America/Sao_Paulo \
    --from 2026-12-17T00:00:00Z -n 1 2>&1 | tr -d '\r')"
# Wine's system32 holds a stand-in for every DLL Windows has; what it lacks must be beside the program.
missing=()
while read -r dll; do
  found=$(find "$WINEPREFIX/drive_c/windows/system32" "$dir" -maxdepth 1 -iname "$dll" | head -1)
  [ -n "$found" ] || missing+=("$dll")
done < <("$objdump" -p "$dir/Tarnwell.exe" | sed -n 's/^\s*DLL Name: //p')
same "every DLL the program imports is Windows' own or installed" "" "${missing[*]}"

# The entry in Apps, value by value.
regvalues "$uninst_key" >"$work/values" || true
while IFS='|' read -r name want; do
  same "Apps entry $name" "$want" "$(sed -n "s/^$name=//p" "$work/values")"
done <<EOF
DisplayName|"Tarnwell"
DisplayVersion|"$version"
Publisher|"Kelmora"
InstallLocation|"$win_dir"
UninstallString|""$win_dir\\Uninstall.exe""
QuietUninstallString|""$win_dir\\Uninstall.exe" /S"
DisplayIcon|"$win_dir\\tarnwell.ico"
NoModify|dword:00000001
NoRepair|dword:00000001
EOF
size=$((16#$(sed -n 's/^EstimatedSize=dword://p' "$work/values" | grep . || echo 0)))
actual=$(du -sk "$dir" | cut -f1)
holds "Apps entry EstimatedSize is the folder's size in KB ($size, du $actual)" "$size" -gt $((actual / 2)) -a \
  "$size" -lt $((actual * 2))
lnk="$programs/Tarnwell.lnk"
holds "Start-menu shortcut" -f "$lnk"
# The shortcut names its target in the system's ANSI code page or in UTF-16, as the shell chooses.
same "the shortcut starts the installed program" "yes" "$(python3 - "$lnk" "$win_dir\\Tarnwell.exe" <<'PY'
import sys
data, target = open(sys.argv[1], 'rb').read(), sys.argv[2]
print('yes' if target.encode('utf-16-le') in data or target.encode('cp1252') in data else 'no')
PY
)"

# --- the program running from the folder: nothing is replaced ---------------------------------------
# --headless prints its address (with the page token, which is not shown here) once it is serving.
mkfifo "$work/busy"
"$wine" "$dir/Tarnwell.exe" --headless >"$work/busy" 2>/dev/null &
busy_pid=$!
exec 3<"$work/busy"
if read -r _ <&3; then
  exits "silent install over a running Tarnwell.exe fails (exit 2)" 2 "$setup /S /D=$win_dir"
  # In place (_?=), so that its exit status is the uninstaller's own.
  exits "silent uninstall while it runs fails (exit 2)" 2 "Uninstall.exe /S _?=$win_dir" "$dir"
  holds "and removes nothing" -f "$dir/Tarnwell.exe" -a -f "$dir/Uninstall.exe" -a -f "$dir/tarnwell.ico" \
    -a -d "$dir/zoneinfo" -a -f "$lnk"
  same "nor the Apps entry" "\"Tarnwell\"" "$(regvalue "$uninst_key" DisplayName)"
else
  flunk "Tarnwell.exe --headless started from the install folder"
fi
kill "$busy_pid" 2>/dev/null
wait "$busy_pid" 2>/dev/null
busy_pid=
exec 3<&-
"$wineserver" -w

# --- an upgrade: into the same folder without /D=, the data folder untouched -------------------------
data="$appdata/Tarnwell"
cfg_win=$("$wine" "$dir/Tarnwell.exe" config path 2>/dev/null | tr -d '\r')
same "the program's data folder is %APPDATA%\\Tarnwell" "$data/config.yaml" "$(unix "$cfg_win")"
mkdir -p "$data"
printf 'app:\n    log_level: debug\n' >"$data/config.yaml"
printf 'histórico' >"$data/runs.db"
printf 'uma versão anterior' >"$dir/Tarnwell.exe"
exits "upgrade without /D= exits 0" 0 "$setup /S"
same "upgrade went to the folder of the last install" "$version" \
  "$("$wine" "$dir/Tarnwell.exe" version 2>/dev/null | tr -d '\r')"
holds "nothing installed into the default folder" ! -e "$(unix "$("$wine" cmd /c echo %LOCALAPPDATA% 2>/dev/null |
  tr -d '\r')")/Programs/Tarnwell"
same "upgrade keeps the configuration" "$(printf 'app:\n    log_level: debug')" "$(cat "$data/config.yaml")"

# --- uninstall, keeping the data -----------------------------------------------------------------------
"$wine" reg add "$run_key" /v Tarnwell /d "\"$win_dir\\Tarnwell.exe\" --minimized" /f >/dev/null 2>&1
"$wine" reg add "$run_key" /v OutroPrograma /d 'C:\outro.exe' /f >/dev/null 2>&1
printf 'minhas notas' >"$dir/notas.txt"
same "the autostart value is there before" "1" "$(regvalues "$run_key" | grep -c '^Tarnwell=')"
"$wine" "$dir/Uninstall.exe" /S >/dev/null 2>&1
"$wineserver" -w
for f in Tarnwell.exe Uninstall.exe tarnwell.ico zoneinfo; do
  holds "uninstall removed $f" ! -e "$dir/$f"
done
same "a file it did not install stays, and so does its folder" "minhas notas" "$(cat "$dir/notas.txt" 2>&1)"
holds "uninstall removed the shortcut" ! -e "$lnk"
"$wine" reg query "$uninst_key" >/dev/null 2>&1
same "uninstall removed the Apps entry" "1" "$?"
same "uninstall removed the autostart value, and only it" "OutroPrograma" \
  "$(regvalues "$run_key" | cut -d= -f1 | xargs)"
same "uninstall kept the configuration" "$(printf 'app:\n    log_level: debug')" "$(cat "$data/config.yaml" 2>&1)"
same "uninstall kept the history" "histórico" "$(cat "$data/runs.db" 2>&1)"

# --- install again, then uninstall with /REMOVEDATA -----------------------------------------------------
rm -f "$dir/notas.txt"
exits "install again exits 0" 0 "$setup /S /D=$win_dir"
same "install again keeps the data folder" "$(printf 'app:\n    log_level: debug')" "$(cat "$data/config.yaml" 2>&1)"
mkdir -p "$appdata/Tarnwell Outro"
"$wine" "$dir/Uninstall.exe" /S /REMOVEDATA >/dev/null 2>&1
"$wineserver" -w
holds "uninstall /REMOVEDATA removed the install folder" ! -e "$dir"
holds "uninstall /REMOVEDATA removed the data folder" ! -e "$data"
holds "and no folder beside it" -d "$appdata/Tarnwell Outro"
holds "and the shortcut" ! -e "$lnk"

echo "wine installer: $checks checks, $failed failed"
((failed == 0))
