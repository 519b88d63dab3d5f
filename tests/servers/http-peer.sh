#!/usr/bin/env bash
# Starts or stops the scripted HTTP/HTTPS peer (Debian's python3, standard
# library only) for the integration tests. Usage: http-peer.sh start|stop <state folder> [script folder]
#   start: writes <state>/../http_peer.env with the connection facts, once every listener accepts.
set -euo pipefail
action=$1
state=$2
scripts=${3:-$(cd "$(dirname "$0")" && pwd)}
servers=$(dirname "$state")
facts="$servers/http_peer.env"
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

start() {
  stop
  rm -rf "$state"
  mkdir -p "$state"
  bash "$scripts/make-certs.sh" "$servers/pki"
  setsid "$python" "$scripts/http_peer.py" --state "$state" \
    --cert "$servers/pki/server.pem" --key "$servers/pki/server.key" \
    --other-cert "$servers/pki/other.pem" --other-key "$servers/pki/other.key" \
    </dev/null >"$state/peer.log" 2>&1 &
  echo $! >"$state/pid"
  # The peer binds its own free ports and writes them once all accept.
  for _ in $(seq 1 200); do
    [ -s "$state/ports.env" ] && break
    if ! kill -0 "$(cat "$state/pid")" 2>/dev/null; then break; fi
    sleep 0.1
  done
  if [ ! -s "$state/ports.env" ]; then
    echo "http peer did not start" >&2
    tail -n 20 "$state/peer.log" >&2 || true
    stop
    exit 1
  fi
  {
    cat "$state/ports.env"
    echo "HOST=localhost"
    echo "ADDRESS=127.0.0.1"
    echo "OTHER_ADDRESS=127.0.0.2"
    echo "CA_FILE=$servers/pki/ca.pem"
  } >"$facts.tmp"
  mv "$facts.tmp" "$facts"
  echo "http peer listening: $(tr '\n' ' ' <"$state/ports.env")"
}

case "$action" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop <state folder> [script folder]" >&2; exit 2 ;;
esac
