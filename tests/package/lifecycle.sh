#!/usr/bin/env bash
# The packages' whole life on a machine: install, the administrator's enable and start, upgrades with the
# agent stopped and running, remove, purge, and a second install purged at once; then nothing may be
# left: no enable link, no data or staging folder, no account, no file of the packages.
#   lifecycle.sh DEB_DIR VERSION
# The machine is never touched: dpkg, adduser and deb-systemd-helper run for real in a private root made
# of this machine's /usr, /etc and /var under overlays whose writes stay in memory, in a mount namespace
# of its own. No service manager runs there: systemctl is a stand-in that keeps a "running" mark and
# records what it is asked (enable and disable go to the real one, offline).
# Exit 77 (skipped) when it cannot run here; with TARNWELL_REQUIRE_SERVICES=1 a root that cannot make
# the private root fails instead.
set -euo pipefail
unit=tarnwell-agent.service

skip() {
  echo "package_lifecycle: skipped: $1" >&2
  exit 77
}
cannot() {
  if [ "${TARNWELL_REQUIRE_SERVICES:-}" = 1 ]; then
    echo "package_lifecycle: $1 (required with TARNWELL_REQUIRE_SERVICES=1)" >&2
    exit 1
  fi
  skip "$1"
}
fail() {
  echo "package_lifecycle: FAILED: $1" >&2
  if [ -s "${root:-}/fakebin/calls" ]; then
    echo "systemctl was called as:" >&2
    sed 's/^/  /' "$root/fakebin/calls" >&2
  fi
  exit 1
}

if [ "${1:-}" != --inside ]; then
  [ $# = 2 ] || { echo "usage: lifecycle.sh DEB_DIR VERSION" >&2; exit 2; }
  [ "$(id -u)" = 0 ] || skip "needs root (dpkg and the private root's mounts)"
  for tool in unshare dpkg dpkg-deb chroot; do
    command -v "$tool" >/dev/null || skip "no $tool here"
  done
  [ -x /usr/bin/systemctl ] || skip "no /usr/bin/systemctl (package systemd) for the administrator's enable"
  shopt -s nullglob
  main=("$1"/tarnwell_"$2"_*.deb)
  desktop=("$1"/tarnwell-desktop_"$2"_*.deb)
  if [ ${#main[@]} != 1 ] || [ ${#desktop[@]} != 1 ]; then
    fail "no tarnwell and tarnwell-desktop $2 in $1 (cpack makes them)"
  fi
  unshare --mount --propagation private true 2>/dev/null || cannot "no mount namespace here (unshare --mount)"
  exec unshare --mount --pid --fork --propagation private bash "$0" --inside "${main[0]}" "${desktop[0]}"
fi
main_deb=$2
desktop_deb=$3

# The private root.
work=$(mktemp -d)
mount -t tmpfs tarnwell-lifecycle "$work"
root=$work/root
mkdir -p "$root"/{proc,dev,run/systemd/system,tmp/debs,srv,root,fakebin}
chmod 1777 "$root/tmp"
layered=(usr etc var)
for top in bin sbin lib lib32 lib64 libx32; do
  if [ -L "/$top" ]; then
    ln -s "$(readlink "/$top")" "$root/$top"
  elif [ -d "/$top" ]; then
    layered+=("$top")
  fi
done
for top in "${layered[@]}"; do
  mkdir -p "$work/upper/$top" "$work/scratch/$top" "$root/$top"
  mount -t overlay overlay -o "lowerdir=/$top,upperdir=$work/upper/$top,workdir=$work/scratch/$top" "$root/$top" ||
    cannot "overlay mounts refused here"
done
mount --bind /dev "$root/dev"
mount -t proc proc "$root/proc"
cp "$main_deb" "$desktop_deb" "$root/tmp/debs/"

cat >"$root/fakebin/systemctl" <<'EOF'
#!/bin/sh
# systemctl where no service manager runs: calls are recorded, start/stop move a "running" mark.
echo "$*" >>/fakebin/calls
for a; do
  case $a in -*) ;; *) verb=$a; break ;; esac
done
unit=$(for a; do :; done; echo "$a")
mark=/fakebin/running-$unit
case $verb in
  enable | disable | is-enabled | preset) exec /usr/bin/systemctl --root=/ "$@" ;;
  start) touch "$mark"; echo "started $unit" >>/fakebin/events ;;
  restart) touch "$mark"; echo "restarted $unit" >>/fakebin/events ;;
  try-restart) if [ -e "$mark" ]; then echo "restarted $unit" >>/fakebin/events; fi ;;
  stop) if [ -e "$mark" ]; then rm "$mark"; echo "stopped $unit" >>/fakebin/events; fi ;;
  is-active) [ -e "$mark" ] ;;
  daemon-reload) ;;
  *) echo "systemctl stand-in: $verb not known" >&2; exit 1 ;;
esac
EOF
chmod 755 "$root/fakebin/systemctl"
touch "$root/fakebin/events"

in_root() {
  chroot "$root" /usr/bin/env -i PATH=/fakebin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LC_ALL=C.UTF-8 HOME=/root "$@"
}
dpkg_do() {
  in_root dpkg --force-confnew "$@" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg $*"; }
}
link=/etc/systemd/system/multi-user.target.wants/$unit
record=/var/lib/systemd/deb-systemd-helper-enabled/$unit.dsh-also
events() { cat "$root/fakebin/events"; }
expect_events() {
  [ "$(events)" = "$1" ] || fail "$2: the service manager was asked for [$(events | paste -sd,)], not [${1//$'\n'/,}]"
}
has_account() { in_root getent passwd tarnwell >/dev/null; }

# This machine's own traces (an account the other suites make, an installed package) are taken away
# inside the private root only, so the packages' own are the ones counted.
# shellcheck disable=SC2016  # dpkg-query's own field syntax
status='${Status}\n'
if in_root dpkg-query -W -f="$status" tarnwell 2>/dev/null | grep -qv not-installed; then
  dpkg_do --purge tarnwell-desktop tarnwell
fi
if has_account; then in_root userdel tarnwell; fi
if in_root getent group tarnwell >/dev/null; then in_root groupdel tarnwell; fi
rm -rf "$root/var/lib/tarnwell" "$root/var/cache/tarnwell"
# A container's policy-rc.d forbids every start and stop; a server has none.
rm -f "$root/usr/sbin/policy-rc.d"
names_before=$(cd "$work/upper" && find . -name '*tarnwell*' | sort)

# Install: the account and its folders, the unit recorded but neither enabled nor started.
dpkg_do --install /tmp/debs/"$(basename "$main_deb")" /tmp/debs/"$(basename "$desktop_deb")"
has_account || fail "install made no tarnwell account"
[ "$(in_root getent passwd tarnwell | cut -d: -f6,7)" = /var/lib/tarnwell:/usr/sbin/nologin ] ||
  fail "the account's home and shell: $(in_root getent passwd tarnwell)"
[ "$(in_root stat -c '%U %a' /var/lib/tarnwell)" = "tarnwell 700" ] || fail "/var/lib/tarnwell is not tarnwell's, 0700"
[ "$(in_root stat -c '%U %a' /var/lib/tarnwell/secrets)" = "root 700" ] || fail "the secrets folder is not root's, 0700"
if in_root getent group firebird >/dev/null; then
  in_root id -nG tarnwell | grep -qw firebird || fail "tarnwell is not in the firebird group"
fi
[ -x "$root/usr/bin/tarnwell" ] || fail "install left no program"
[ -f "$root/usr/lib/tarnwell/tarnwell-window.so" ] || fail "install left no window module"
[ ! -L "$root$link" ] || fail "install enabled the unit"
[ -f "$root$record" ] || fail "install did not record the unit with deb-systemd-helper"
expect_events "" "install"

# The administrator enables it; an upgrade with the agent stopped starts nothing and keeps it enabled.
in_root systemctl enable "$unit" >/dev/null 2>&1 || fail "systemctl enable"
[ -L "$root$link" ] || fail "systemctl enable made no link"
dpkg_do --install /tmp/debs/"$(basename "$main_deb")" /tmp/debs/"$(basename "$desktop_deb")"
expect_events "" "an upgrade with the agent stopped"
[ -L "$root$link" ] || fail "an upgrade disabled the unit"

# Running, an upgrade restarts it on the new program.
in_root systemctl start "$unit"
dpkg_do --install /tmp/debs/"$(basename "$main_deb")" /tmp/debs/"$(basename "$desktop_deb")"
expect_events $'started tarnwell-agent.service\nrestarted tarnwell-agent.service' "an upgrade with the agent running"
[ -L "$root$link" ] || fail "an upgrade disabled the unit"

# What the agent leaves: its config and staging, and a backup folder of its own outside.
in_root install -d -o tarnwell -g tarnwell -m 0700 /var/cache/tarnwell /srv/backups
in_root install -o tarnwell -g tarnwell -m 0600 /dev/null /var/cache/tarnwell/staging.fbk
in_root install -o tarnwell -g tarnwell -m 0600 /dev/null /var/lib/tarnwell/config.yaml
in_root install -o tarnwell -g tarnwell -m 0600 /dev/null /srv/backups/diario.fbk

# Remove: the agent stopped and disabled; its state kept for a later install.
dpkg_do --remove tarnwell-desktop tarnwell
expect_events $'started tarnwell-agent.service\nrestarted tarnwell-agent.service\nstopped tarnwell-agent.service' "remove"
[ ! -L "$root$link" ] || fail "remove left the unit enabled"
[ ! -e "$root/usr/bin/tarnwell" ] || fail "remove left the program"
[ -f "$root/var/lib/tarnwell/config.yaml" ] || fail "remove deleted the agent's state (only purge may)"

# Purge: the folders go; the account stays, since a backup outside is still its.
dpkg_do --purge tarnwell-desktop tarnwell
[ ! -e "$root/var/lib/tarnwell" ] || fail "purge left /var/lib/tarnwell"
[ ! -e "$root/var/cache/tarnwell" ] || fail "purge left /var/cache/tarnwell"
[ ! -e "$root$record" ] || fail "purge left deb-systemd-helper's record of the unit"
has_account || fail "purge deleted the account while it still owned /srv/backups/diario.fbk"
grep -q "/srv/backups" "$work/dpkg.log" || fail "purge kept the account without saying why: $(cat "$work/dpkg.log")"

# With that folder gone, a second install, enabled and running, purged at once leaves nothing at all.
rm -rf "$root/srv/backups"
: >"$root/fakebin/events"
dpkg_do --install /tmp/debs/"$(basename "$main_deb")" /tmp/debs/"$(basename "$desktop_deb")"
in_root systemctl enable "$unit" >/dev/null 2>&1 || fail "systemctl enable"
in_root systemctl start "$unit"
dpkg_do --purge tarnwell-desktop tarnwell
expect_events $'started tarnwell-agent.service\nstopped tarnwell-agent.service' "purge of an installed package"
[ ! -L "$root$link" ] || fail "purge left the enable link"
for dir in /var/lib/tarnwell /var/cache/tarnwell /usr/lib/tarnwell /usr/share/doc/tarnwell /usr/share/doc/tarnwell-desktop; do
  [ ! -e "$root$dir" ] || fail "purge left $dir"
done
! has_account || fail "purge left the tarnwell account"
! in_root getent group tarnwell >/dev/null || fail "purge left the tarnwell group"
if in_root getent group firebird >/dev/null; then
  ! in_root getent group firebird | cut -d: -f4 | tr , '\n' | grep -qx tarnwell || fail "tarnwell is still in the firebird group"
fi
for deb in "$main_deb" "$desktop_deb"; do
  while read -r path; do
    [ -d "$root$path" ] || [ ! -e "$root$path" ] || fail "purge left $path"
  done < <(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's#^\.##')
done
in_root dpkg-query -W -f="$status" tarnwell tarnwell-desktop 2>/dev/null | grep -v '^$' | grep -qv not-installed &&
  fail "dpkg still knows the packages"
# Anything else the scripts or dpkg made under a tarnwell name (links, records, dpkg's own files).
names_after=$(cd "$work/upper" && find . -name '*tarnwell*' | sort)
[ "$names_after" = "$names_before" ] ||
  fail "left behind: $(comm -13 <(echo "$names_before") <(echo "$names_after") | paste -sd' ')"

echo "package_lifecycle: install, enable, two upgrades, remove, purge and purge of an installed package left nothing"
