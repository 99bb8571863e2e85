#!/usr/bin/env bash
# The Windows program end to end under Wine, checked from the Linux side with Linux's own tools:
#   tests/windows/e2e.sh TARNWELL_EXE FAKE_GBAK_EXE
# A fresh data folder (APPDATA) and a Wine prefix of its own under build-windows/; the secrets go to
# Wine's Credential Manager through `tarnwell.exe secret set`; gbak is the stand-in fake_gbak.exe, which
# copies tests/windows/fixture/demo.fbk (a backup made by Firebird 3 itself). Checks:
#   version and secrets; a gzip backup to a folder named with "ção" (gzip -t, the content, the restore
#   test); a ZIP AES-256 backup (7z t with the password and without it, the entry); a wrong database
#   password seen as a failed run; an S3 backup through the signature-checking proxy when the test
#   services are up (the object, the history); the pages' bridge of --headless from Chromium.
# Prints one line per check and "wine e2e: N checks, F failed"; exit 77 (skipped) without Wine, unless
# TARNWELL_REQUIRE_SERVICES=1.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
exe=${1:?usage: e2e.sh TARNWELL_EXE FAKE_GBAK_EXE}
gbak=${2:?usage: e2e.sh TARNWELL_EXE FAKE_GBAK_EXE}
export AWS_EC2_METADATA_DISABLED=true
fixture=$here/fixture/demo.fbk

skip() {
  if [ "${TARNWELL_REQUIRE_SERVICES:-}" = 1 ]; then
    echo "wine e2e: $1 (required with TARNWELL_REQUIRE_SERVICES=1)" >&2
    exit 1
  fi
  echo "wine e2e: skipped: $1" >&2
  exit 77
}
wine=${TARNWELL_WINE64:-/usr/lib/wine/wine64}
[ -x "$wine" ] || skip "no wine64 at $wine"
[ -f "$exe" ] || skip "no program at $exe"

# Wine's own prefix for these checks, beside the program; a persistent wineserver keeps each start short.
build=$(cd "$(dirname "$exe")/../.." && pwd)
export WINEPREFIX=${TARNWELL_E2E_WINEPREFIX:-$build/wine-e2e}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
wineserver=$(dirname "$wine")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)
"$wineserver" -p 600 >/dev/null 2>&1 || true
"$wine" wineboot --init >/dev/null 2>&1 || true

work=$(mktemp -d /tmp/tarnwell-wine-e2e-XXXXXX)
cleanup() {
  WINEPREFIX=$WINEPREFIX "$wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=tests/windows/checks.sh
. "$(dirname "$0")/checks.sh"
skipped=()
# check NAME COMMAND…: passes when the command succeeds.
check() {
  local name=$1
  shift
  local got
  if got=$("$@" 2>&1); then pass "$name"; else flunk "$name" "$got"; fi
}

data=$work/data
mkdir -p "$data/local" "$work/tmp"
# The data folder and the temporary one are this run's own. Wine fills APPDATA, LOCALAPPDATA and TEMP
# from the user's "Volatile Environment" key whatever the Linux side passes, so they are set there (in
# this prefix only); every Windows process started from now on sees them.
for kv in "APPDATA=$data" "LOCALAPPDATA=$data/local" "TEMP=$work/tmp" "TMP=$work/tmp"; do
  "$wine" reg add 'HKCU\Volatile Environment' /v "${kv%%=*}" /d "$(winpath "${kv#*=}")" /f >/dev/null 2>&1
done
# The program under Wine with this check's data folder; the stand-in gbak learns its fixture and the
# password it accepts from the environment, which the program hands on to its children.
gbak_password='fb-pässwörd 1'
tw() {
  TARNWELL_FAKE_GBAK_FBK=$(winpath "$fixture") TARNWELL_FAKE_GBAK_PASSWORD="$gbak_password" \
    TARNWELL_FAKE_GBAK_LOG=$(winpath "$work/gbak-calls.log") \
    "$wine" "$exe" "$@"
}
# stdout only, with Windows line ends made Linux ones
twout() { tw "$@" 2>/dev/null | tr -d '\r'; }

# --- version, secrets --------------------------------------------------------------------------------
want_version=$(sed -n 's/.*kVersion[^"]*"\([^"]*\)".*/\1/p' "$top/src/version/version.h" | head -1)
same "version prints $want_version" "$want_version" "$(twout version)"
ref="e2e/$$/secret"
printf '%s' 's3gr3do ção' | tw secret set "$ref" >/dev/null 2>"$work/err"
same "secret set" "0" "$?"
same "secret has after set" "yes" "$(twout secret has "$ref")"
tw secret delete "$ref" >/dev/null 2>&1
same "secret delete" "0" "$?"
tw secret has "$ref" >"$work/out" 2>/dev/null
rc=$?
same "secret has after delete: no, exit 1" "no 1" "$(tr -d '\r' <"$work/out") $rc"

same "the help offers this system's secret stores" "1" \
  "$(tw --help 2>&1 | tr -d '\r' | grep -c 'cofre de senhas: auto, credential-manager ou file')"

# --- time zones: the data beside the program, found from folders the ANSI code page spells or not ------
for dir in "Programação" "Ωmega"; do
  mkdir -p "$work/$dir"
  cp -r "$exe" "$(dirname "$exe")/zoneinfo" "$work/$dir/"
  same "zones from a program in \"$dir\"" "2026-12-17T03:00:00-03:00" \
    "$(env -u TZDIR "$wine" "$work/$dir/$(basename "$exe")" cron next '0 3 * * *' --tz America/Sao_Paulo \
      --from 2026-12-17T00:00:00Z -n 1 2>&1 | tr -d '\r')"
done

# --- the configuration -------------------------------------------------------------------------------
dest="$work/Backups de produção"
zipdest=$work/zip
archive_password='arquivo AES 256!'
twout config path >"$work/out"
cfg_win=$(cat "$work/out")
same "config path is in APPDATA" "$(winpath "$data")\\Tarnwell\\config.yaml" "$cfg_win"
cfg=$data/Tarnwell/config.yaml
s3_up=0
if [ -n "${TARNWELL_TEST_S3_ENDPOINT:-}" ] && curl -s -o /dev/null --max-time 5 "$TARNWELL_TEST_S3_ENDPOINT/"; then
  s3_up=1
fi
s3_prefix=wine-e2e-$$-$(date +%s)
{
  cat <<YAML
app:
    log_level: info
    timezone: America/Sao_Paulo
    check_updates: false
firebird_profiles:
    - id: fb
      name: Base de teste
      host: 127.0.0.1
      port: 3050
      database: 'C:\\Dados\\DEMO.FDB'
      user: SYSDBA
      password_ref: fb/e2e/password
      gbak_path: '$(winpath "$gbak")'
    - id: fb-wrong
      name: Senha errada
      host: 127.0.0.1
      port: 3050
      database: 'C:\\Dados\\DEMO.FDB'
      user: SYSDBA
      password_ref: fb/e2e/wrong
      gbak_path: '$(winpath "$gbak")'
cloud_profiles:
    - id: pasta
      name: Pasta de produção
      provider: local
      prefix: firebird
      base_path: '$(winpath "$dest")'
    - id: pasta-zip
      name: Pasta ZIP
      provider: local
      prefix: firebird
      base_path: '$(winpath "$zipdest")'
YAML
  if ((s3_up)); then
    cat <<YAML
    - id: s3
      name: S3 de teste
      provider: s3
      endpoint: '$TARNWELL_TEST_S3_ENDPOINT'
      region: us-east-1
      bucket: '$TARNWELL_TEST_S3_BUCKET'
      prefix: '$s3_prefix'
      path_style: true
      access_key_ref: cloud/e2e/access_key
      secret_ref: cloud/e2e/secret_key
YAML
  fi
  job() { # id connection destination compress archive_ref post_verify
    cat <<YAML
    - id: $1
      name: Job $1
      firebird_profile_id: $2
      cloud_profile_id: $3
      enabled: true
      schedule: ""
      customer: cliente
      retention_count: 3
      post_verify: $6
      compress: $4
      archive_password_ref: '$5'
      gbak_options: {verbose: true, garbage: false, ignore: false, transportable: false, service_manager: "off"}
YAML
  }
  echo "backup_jobs:"
  job gz fb pasta true "" true
  job zip fb pasta-zip false archive/e2e/password false
  job wrong fb-wrong pasta true "" false
  ((s3_up)) && job s3 fb s3 true "" true
} >"$cfg"

setsecret() { printf '%s' "$2" | tw secret set "$1" >/dev/null 2>>"$work/err"; }
setsecret fb/e2e/password "$gbak_password" && setsecret fb/e2e/wrong "not the password" &&
  setsecret archive/e2e/password "$archive_password"
same "secrets of the jobs stored" "0" "$?"

# --- gzip to a folder named with "ção", with the restore test -----------------------------------------
tw run gz >"$work/run-gz.out" 2>&1
rc=$?
same "run gz: exit 0" "0" "$rc"
grep -q "^run .* success" <(tr -d '\r' <"$work/run-gz.out") && pass "run gz: reported success" ||
  flunk "run gz: reported success" "$(tail -20 "$work/run-gz.out")"
gz=$(find "$dest" -name '*.fbk.gz' 2>/dev/null | head -1)
if [ -n "$gz" ]; then pass "gzip copy stored under \"$(basename "$dest")\""; else
  flunk "gzip copy stored under \"$(basename "$dest")\"" "$(find "$work" -maxdepth 3 | sed "s|$work/||")"
fi
if [ -n "$gz" ]; then
  check "gzip -t accepts the copy" gzip -t "$gz"
  check "the copy unpacks to the fixture .fbk" cmp <(gzip -dc "$gz") "$fixture"
fi
# gbak was called for the backup and for the restore test, never with the password in its arguments.
calls=$(cat "$work/gbak-calls.log" 2>/dev/null)
grep -q '^-b | -v | -user | SYSDBA | 127.0.0.1/3050:C:\\Dados\\DEMO.FDB | ' <<<"$calls" &&
  pass "gbak -b -v -user SYSDBA DSN OUT" || flunk "gbak -b -v -user SYSDBA DSN OUT" "$calls"
# The restore test reads the .fbk on its standard input while the backup writes it.
grep -q '^-c | -v | -user | SYSDBA | stdin | ' <<<"$calls" && pass "restore test ran gbak -c stdin" ||
  flunk "restore test ran gbak -c stdin" "$calls"
! grep -qF "$gbak_password" <<<"$calls" && pass "no password among gbak's arguments" ||
  flunk "no password among gbak's arguments" "$calls"

# --- ZIP with AES-256 --------------------------------------------------------------------------------
tw run zip >"$work/run-zip.out" 2>&1
same "run zip: exit 0" "0" "$?"
zip=$(find "$zipdest" -name '*.fbk.zip' 2>/dev/null | head -1)
if [ -n "$zip" ]; then pass "zip copy stored"; else flunk "zip copy stored" "$(tail -20 "$work/run-zip.out")"; fi
if [ -n "$zip" ]; then
  check "7z t with the archive password" 7z t -p"$archive_password" "$zip"
  if 7z t -p"wrong password" "$zip" >/dev/null 2>&1; then flunk "7z t with a wrong password fails"; else
    pass "7z t with a wrong password fails"
  fi
  check "the entry is the fixture .fbk" cmp <(7z x -so -p"$archive_password" "$zip" 2>/dev/null) "$fixture"
  7z l -slt -p"$archive_password" "$zip" >"$work/7zl" 2>&1
  grep -q '^Method = AES-256 Deflate' "$work/7zl" && pass "the entry is AES-256" ||
    flunk "the entry is AES-256" "$(grep -E '^(Method|Path)' "$work/7zl")"
fi

# --- a wrong database password: a failed run, gbak's words kept --------------------------------------
tw run wrong >"$work/run-wrong.out" 2>&1
same "run wrong: exit 1" "1" "$?"
grep -q "Não foi possível autenticar no Firebird" "$work/run-wrong.out" && pass "the failure is told as a login error" ||
  flunk "the failure is told as a login error" "$(tail -5 "$work/run-wrong.out")"
twout history wrong >"$work/out"
# A table under a header line: start (date and time), id, job, kind, status as the pages say it, …
grep -Eq "  wrong +backup +Falha gbak " "$work/out" && pass "history: wrong run failed" || flunk "history: wrong run failed" "$(cat "$work/out")"
twout history gz >"$work/out"
grep -Eq "  gz +backup +Sucesso " "$work/out" && pass "history: gz run success" || flunk "history: gz run success" "$(cat "$work/out")"

# --- S3 through the signature-checking proxy ---------------------------------------------------------
if ((s3_up)); then
  setsecret cloud/e2e/access_key "$TARNWELL_TEST_S3_ACCESS_KEY" && setsecret cloud/e2e/secret_key "$TARNWELL_TEST_S3_SECRET_KEY"
  tw run s3 >"$work/run-s3.out" 2>&1
  same "run s3: exit 0" "0" "$?"
  twout history s3 >"$work/out"
  line=$(sed -n 2p "$work/out")
  grep -Eq "  s3 +backup +Sucesso " <<<"$line" && pass "history: s3 run success" || flunk "history: s3 run success" "$line $(tail -20 "$work/run-s3.out")"
  key=${line##* }
  s3aws() {
    AWS_ACCESS_KEY_ID=$TARNWELL_TEST_S3_ACCESS_KEY AWS_SECRET_ACCESS_KEY=$TARNWELL_TEST_S3_SECRET_KEY \
      AWS_DEFAULT_REGION=us-east-1 AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null AWS_PAGER= \
      /usr/bin/aws --endpoint-url "$TARNWELL_TEST_S3_ENDPOINT" "$@"
  }
  case $key in "$s3_prefix"/*.fbk.gz) pass "history names the object $key" ;; *) flunk "history names the object" "$line" ;; esac
  if s3aws s3 cp "s3://$TARNWELL_TEST_S3_BUCKET/$key" "$work/s3.fbk.gz" >/dev/null 2>"$work/err"; then
    pass "the object arrived"
    check "the object unpacks to the fixture .fbk" cmp <(gzip -dc "$work/s3.fbk.gz") "$fixture"
  else
    flunk "the object arrived" "$(cat "$work/err")"
  fi
  run_id=$(awk '{print $3}' <<<"$line")
  if tw verify "$run_id" --deep >"$work/verify.out" 2>&1; then pass "verify --deep of the S3 run (fetched, restored)"; else
    flunk "verify --deep of the S3 run (fetched, restored)" "$(tail -5 "$work/verify.out")"
  fi
else
  if [ "${TARNWELL_REQUIRE_SERVICES:-}" = 1 ]; then
    flunk "S3 test server" "TARNWELL_TEST_S3_ENDPOINT is not set or does not answer"
  else
    echo "skip S3: TARNWELL_TEST_S3_ENDPOINT is not set or does not answer (scripts/test-services start s3)"
    skipped+=(S3)
  fi
fi

# --- the pages' bridge from Chromium ----------------------------------------------------------------
# playwright-core as the Linux browser tests pin it; installed only when missing.
if [ ! -d "$top/tests/e2e/node_modules/playwright-core" ] && command -v npm >/dev/null 2>&1; then
  (cd "$top/tests/e2e" && npm ci --no-audit --no-fund --loglevel=error >/dev/null 2>&1) || true
fi
if [ -d "$top/tests/e2e/node_modules/playwright-core" ] && [ -x "${TARNWELL_CHROMIUM:-/usr/bin/chromium}" ]; then
  export TARNWELL_E2E_JOBS="gz,zip,wrong$( ((s3_up)) && echo ,s3)" TARNWELL_E2E_VERSION=$want_version
  node "$here/headless.mjs" "$wine" "$exe" >"$work/headless.out" 2>&1
  while IFS= read -r l; do
    case $l in
      "ok "*) pass "${l#ok }" ;;
      "FAIL "*) flunk "${l#FAIL }" ;;
      *) [ -z "$l" ] || echo "       $l" ;;
    esac
  done <"$work/headless.out"
else
  msg="playwright-core (cd tests/e2e && npm ci) or Chromium missing"
  if [ "${TARNWELL_REQUIRE_SERVICES:-}" = 1 ]; then flunk "pages' bridge" "$msg"; else
    echo "skip pages' bridge: $msg"
    skipped+=("pages' bridge")
  fi
fi

echo "wine e2e: $checks checks, $failed failed${skipped[*]:+; skipped: ${skipped[*]}}"
((failed == 0))
