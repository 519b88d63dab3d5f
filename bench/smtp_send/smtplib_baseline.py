#!/usr/bin/python3
"""The baseline of the send benchmark: Python's smtplib sending the same message
file to the same sink, either with a session per message (connect, STARTTLS,
login, send, QUIT) or with one session for all. Prints the wall seconds.

With "nodelay" the socket gets TCP_NODELAY, as our transport's sockets do.
smtplib does not set it by default, and on one session the last small write
of each message then waits for the peer's delayed acknowledgement (about 40 ms
a message on Linux); "default" keeps smtplib as it is.

Usage: smtplib_baseline.py HOST PORT USER PASSWORD CA_FILE MESSAGE_FILE COUNT
                           per-message|one-session nodelay|default
"""
import smtplib
import socket
import ssl
import sys
import time

SENDER = "bench@localhost"
RECIPIENT = "spool-only@bench.invalid"


def session(host, port, user, password, ctx, nodelay):
    s = smtplib.SMTP(host, port, timeout=60)
    if nodelay:
        s.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.starttls(context=ctx)
    s.login(user, password)
    return s


def main():
    host, port, user, password, ca, path, count, mode, delay = sys.argv[1:10]
    nodelay = delay == "nodelay"
    port, count = int(port), int(count)
    with open(path, "rb") as f:
        message = f.read()
    ctx = ssl.create_default_context(cafile=ca)
    start = time.monotonic()
    if mode == "per-message":
        for _ in range(count):
            s = session(host, port, user, password, ctx, nodelay)
            s.sendmail(SENDER, [RECIPIENT], message)
            s.quit()
    else:
        s = session(host, port, user, password, ctx, nodelay)
        for _ in range(count):
            s.sendmail(SENDER, [RECIPIENT], message)
        s.quit()
    print("%.6f" % (time.monotonic() - start))


if __name__ == "__main__":
    main()
