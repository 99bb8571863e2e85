#!/bin/sh
# The browser scenarios as one CTest test: installs the pinned npm packages when they are missing,
# then runs every test file in a row. Exit 77 (skipped) when something is missing, unless
# TARNWELL_REQUIRE_SERVICES=1: then missing pieces fail the test.
cd "$(dirname "$0")" || exit 1

missing() {
  if [ "${TARNWELL_REQUIRE_SERVICES:-}" = 1 ]; then
    echo "e2e: $1 (required with TARNWELL_REQUIRE_SERVICES=1)" >&2
    exit 1
  fi
  echo "e2e: skipped: $1" >&2
  exit 77
}

chromium=${TARNWELL_CHROMIUM:-/usr/bin/chromium}
[ -x "$chromium" ] || missing "no browser at $chromium (scripts/setup installs chromium)"
if [ ! -d node_modules/playwright-core ]; then
  command -v npm >/dev/null 2>&1 || missing "npm not found (scripts/setup installs it)"
  # Only when missing: a second run needs no registry at all.
  npm ci --no-audit --no-fund --loglevel=error || missing "npm ci failed"
fi
for v in TARNWELL_BIN TARNWELL_TEST_FB_DATABASE TARNWELL_TEST_S3_ENDPOINT TARNWELL_TEST_KEYRING DBUS_SESSION_BUS_ADDRESS; do
  eval "val=\${$v:-}"
  # shellcheck disable=SC2154
  [ -n "$val" ] || missing "$v is not set (the built program and scripts/test-services start)"
done

# A scenario stuck on a wait fails after 4 minutes, and a handle a failed scenario left open cannot keep
# the run from ending.
exec node --test --test-concurrency=1 --test-timeout=240000 --test-force-exit pages.test.mjs edge.test.mjs
