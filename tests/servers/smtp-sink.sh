#!/usr/bin/env bash
# Starts or stops the SMTP sink (Debian's python3 with aiosmtpd) for the integration
# tests. Usage: smtp-sink.sh start|stop <state folder> [script folder]
#   start: needs the Dovecot instance's facts (<state>/../dovecot.env): the sink
#          accepts its users and delivers their mail through its dovecot-lda;
#          writes <state>/../smtp_sink.env with the connection facts, once the port accepts.
set -euo pipefail
action=$1
state=$2
scripts=${3:-$(cd "$(dirname "$0")" && pwd)}
servers=$(dirname "$state")
facts="$servers/smtp_sink.env"
dovecot_facts="$servers/dovecot.env"
python=/usr/bin/python3
lda=/usr/lib/dovecot/dovecot-lda

fact() {  # fact <KEY>: the value of KEY in the Dovecot facts file
  sed -n "s/^$1=//p" "$dovecot_facts"
}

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

start() {
  stop
  rm -rf "$state"
  mkdir -p "$state/spool"
  bash "$scripts/make-certs.sh" "$servers/pki"
  if [ ! -f "$dovecot_facts" ]; then
    echo "smtp sink: no Dovecot facts in $dovecot_facts (start the dovecot fixture first)" >&2
    exit 1
  fi
  (umask 077 && printf '%s:%s\n%s:%s\n' "$(fact USER)" "$(fact PASSWORD)" "$(fact USER2)" "$(fact PASSWORD2)" \
    >"$state/users")
  local tries=0 port pid
  while :; do
    port=$($python -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    setsid "$python" "$scripts/smtp_sink.py" --port "$port" --cert "$servers/pki/server.pem" \
      --key "$servers/pki/server.key" --users-file "$state/users" --spool "$state/spool" \
      --lda "$lda" --dovecot-config "$(fact CONFIG)" </dev/null >"$state/sink.log" 2>&1 &
    pid=$!
    echo "$pid" >"$state/pid"
    if $python - "$port" "$pid" <<'PY'
import os, socket, sys, time
port, pid = int(sys.argv[1]), int(sys.argv[2])
end = time.monotonic() + 20
while time.monotonic() < end:
    try:
        os.kill(pid, 0)
    except OSError:
        sys.exit(1)  # the sink died (port taken, bad arguments)
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
            s.settimeout(2)
            if s.recv(3) == b"220":
                s.sendall(b"QUIT\r\n")
                sys.exit(0)
    except OSError:
        pass
    time.sleep(0.1)
sys.exit(1)
PY
    then break; fi
    tries=$((tries + 1))
    echo "smtp sink did not start on port $port" >&2
    tail -n 20 "$state/sink.log" >&2 || true
    stop
    if [ $tries -ge 3 ]; then exit 1; fi
  done
  cat >"$facts.tmp" <<FACTS
HOST=localhost
PORT=$port
USER=$(fact USER)
PASSWORD=$(fact PASSWORD)
USER2=$(fact USER2)
PASSWORD2=$(fact PASSWORD2)
LOCAL_DOMAIN=localhost
SPOOL=$state/spool
CA_FILE=$servers/pki/ca.pem
FACTS
  mv "$facts.tmp" "$facts"
  echo "smtp sink listening on 127.0.0.1:$port"
}

case "$action" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop <state folder> [script folder]" >&2; exit 2 ;;
esac
