# A private D-Bus session with an unlocked GNOME Keyring: a real Secret Service for the tests.
keyring_start() {
  local dir=$TARNWELL_SERVICES_DIR/keyring
  keyring_stop
  rm -rf "$dir" && mkdir -p "$dir/data"
  dbus-daemon --session --fork --print-address=3 --print-pid=4 3>"$dir/address" 4>"$dir/pid" 2>/dev/null
  local addr
  addr=$(head -n1 "$dir/address")
  local pass=${TARNWELL_TEST_KEYRING_PASS:-tarnwell-test-keyring}
  # The keyring files go under the service's own folder; the first start creates the login keyring.
  printf %s "$pass" | DBUS_SESSION_BUS_ADDRESS=$addr XDG_DATA_HOME=$dir/data HOME=$dir \
    gnome-keyring-daemon --unlock --components=secrets >"$dir/keyring.env" 2>"$dir/keyring.log"
  echo "export DBUS_SESSION_BUS_ADDRESS='$addr'" >>"$TARNWELL_SERVICES_DIR/env"
  echo "export TARNWELL_TEST_KEYRING=1" >>"$TARNWELL_SERVICES_DIR/env"
}

keyring_stop() {
  local dir=$TARNWELL_SERVICES_DIR/keyring
  if [ -f "$dir/pid" ]; then
    local pid
    pid=$(cat "$dir/pid")
    kill "$pid" 2>/dev/null || true  # the keyring daemon leaves with its bus
    rm -f "$dir/pid"
  fi
}
