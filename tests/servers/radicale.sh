#!/usr/bin/env bash
# Starts or stops Debian's Radicale (CalDAV/CardDAV, run with /usr/bin/python3)
# for the integration tests: TLS with the fixtures' CA, two users with plain
# htpasswd passwords, no delay after a failed login, owner-only rights.
# Usage: radicale.sh start|stop <state folder> [script folder]
#   start: writes <state>/../radicale.env with the connection facts once it answers.
# Each user starts with a calendar "calendar" (with a name and a colour) and an
# address book "contacts"; tests make collections of their own by writing
# them into the storage folder (STORAGE/collection-root/<user>/<name>/).
set -euo pipefail
action=$1
state=$2
scripts=${3:-$(cd "$(dirname "$0")" && pwd)}
servers=$(dirname "$state")
facts="$servers/radicale.env"
python=/usr/bin/python3

stop() {
  if [ -f "$state/pid" ]; then
    local pid
    pid=$(cat "$state/pid")
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -KILL "$pid" 2>/dev/null || true
    fi
    rm -f "$state/pid"
  fi
  rm -f "$facts"
}

collection() {  # collection <user> <name> <props JSON>
  mkdir -p "$state/storage/collection-root/$1/$2"
  printf '%s' "$3" >"$state/storage/collection-root/$1/$2/.Radicale.props"
}

start() {
  stop
  rm -rf "$state"
  mkdir -p "$state/storage/collection-root"
  bash "$scripts/make-certs.sh" "$servers/pki"
  local password password2
  password=$(openssl rand -hex 12)
  password2=$(openssl rand -hex 12)
  printf 'alice:%s\nbob:%s\n' "$password" "$password2" >"$state/users"
  chmod 600 "$state/users"
  for user in alice bob; do
    collection "$user" calendar '{"tag": "VCALENDAR", "D:displayname": "Personal", "ICAL:calendar-color": "#ff8800"}'
    collection "$user" contacts '{"tag": "VADDRESSBOOK", "D:displayname": "Contacts"}'
  done
  local port pid tries=0
  while :; do
    port=$($python -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    cat >"$state/config" <<CONF
[server]
hosts = 127.0.0.1:$port
ssl = True
certificate = $servers/pki/server.pem
key = $servers/pki/server.key

[auth]
type = htpasswd
htpasswd_filename = $state/users
htpasswd_encryption = plain
delay = 0

[rights]
type = owner_only

[storage]
filesystem_folder = $state/storage

[web]
type = none

[logging]
level = warning
CONF
    setsid "$python" -m radicale --config "$state/config" </dev/null >"$state/radicale.log" 2>&1 &
    pid=$!
    echo "$pid" >"$state/pid"
    if $python - "$port" "$pid" "$servers/pki/ca.pem" <<'PY'
import os, socket, ssl, sys, time
port, pid, ca = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
ctx = ssl.create_default_context(cafile=ca)
end = time.monotonic() + 30
while time.monotonic() < end:
    try:
        os.kill(pid, 0)
    except OSError:
        sys.exit(1)  # the server died (port taken, bad configuration)
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as raw:
            with ctx.wrap_socket(raw, server_hostname="localhost") as s:
                s.settimeout(5)
                s.sendall(b"OPTIONS / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
                if s.recv(12).startswith(b"HTTP/1."):
                    sys.exit(0)
    except OSError:
        pass
    time.sleep(0.1)
sys.exit(1)
PY
    then
      break
    fi
    kill -KILL "$pid" 2>/dev/null || true
    tries=$((tries + 1))
    if [ "$tries" -ge 3 ]; then
      echo "radicale did not start" >&2
      tail -n 20 "$state/radicale.log" >&2 || true
      rm -f "$state/pid"
      exit 1
    fi
  done
  {
    echo "HOST=localhost"
    echo "PORT=$port"
    echo "URL=https://localhost:$port"
    echo "USER=alice"
    echo "PASSWORD=$password"
    echo "USER2=bob"
    echo "PASSWORD2=$password2"
    echo "STORAGE=$state/storage"
    echo "CA_FILE=$servers/pki/ca.pem"
    echo "LOG_FILE=$state/radicale.log"
  } >"$facts.tmp"
  mv "$facts.tmp" "$facts"
  echo "radicale listening on 127.0.0.1:$port"
}

case "$action" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop <state folder> [script folder]" >&2; exit 2 ;;
esac
