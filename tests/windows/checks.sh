# The checks' own vocabulary for the Windows scripts (e2e.sh, desktop.sh, installer.sh), sourced by each:
# one numbered line per check, a count of failures, and Wine's name for a Linux path.
checks=0
failed=0
pass() {
  checks=$((checks + 1))
  echo "ok   $checks  $1"
}
# flunk NAME [DETAIL]
flunk() {
  checks=$((checks + 1))
  failed=$((failed + 1))
  echo "FAIL $checks  $1"
  [ -z "${2:-}" ] || printf '%s\n' "$2" | sed 's/^/       /'
}
# same NAME WANT GOT
same() {
  if [ "$2" = "$3" ]; then pass "$1"; else flunk "$1" "want: $2"$'\n'"got:  $3"; fi
}
# A Linux path as Wine's Windows path (drive Z: is the Linux root).
winpath() { printf 'Z:%s' "${1//\//\\}"; }
