#!/usr/bin/python3
"""SMTP sink for the integration tests: STARTTLS required, then AUTH PLAIN/LOGIN
for the test users (the Dovecot users with their passwords). Every accepted
message is stored as <n>.eml plus <n>.json (the envelope, the login, the client's
port and the users it was delivered to). A recipient <user>@localhost whose user
is a test user also gets the message in the INBOX through Dovecot's local
delivery agent; any other recipient is only stored.

Usage: smtp_sink.py --port P --cert C --key K --users-file F --spool DIR
                    [--lda PATH --dovecot-config FILE]
The users file holds one "user:password" per line. Runs until SIGTERM or SIGINT.
"""
import argparse
import asyncio
import json
import os
import signal
import ssl
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

LOCAL_DOMAIN = "localhost"
DELIVERY_LIMIT = 30  # seconds one local delivery may take


class Spool:
    def __init__(self, folder, users, lda, dovecot_config):
        self.folder = folder
        self.users = users
        self.lda = lda
        self.dovecot_config = dovecot_config
        self.lock = threading.Lock()
        self.count = 0

    def local_user(self, address):
        local, sep, domain = address.rpartition("@")
        if sep and domain.lower() == LOCAL_DOMAIN and local in self.users:
            return local
        return None

    async def deliver(self, user, sender, content):
        proc = await asyncio.create_subprocess_exec(
            self.lda, "-c", self.dovecot_config, "-d", user, "-f", sender or "MAILER-DAEMON",
            stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.STDOUT)
        try:
            out, _ = await asyncio.wait_for(proc.communicate(content), DELIVERY_LIMIT)
        except asyncio.TimeoutError:
            proc.kill()
            await proc.wait()
            return "timed out"
        if proc.returncode != 0:
            return out.decode("utf-8", "replace").strip() or "exit code %d" % proc.returncode
        return None

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.count += 1
            n = self.count
        base = os.path.join(self.folder, str(n))
        # Written under a temporary name first so a reader never sees half a message;
        # the .json appears last and marks the message complete (and delivered).
        with open(base + ".eml.tmp", "wb") as f:
            f.write(envelope.original_content)
        os.rename(base + ".eml.tmp", base + ".eml")
        delivered = []
        if self.lda:
            for rcpt in envelope.rcpt_tos:
                user = self.local_user(rcpt)
                if user is None or user in delivered:
                    continue
                problem = await self.deliver(user, envelope.mail_from, envelope.original_content)
                if problem:
                    print("delivery to %s failed: %s" % (user, problem), flush=True)
                    return "451 4.3.0 local delivery failed"
                delivered.append(user)
        meta = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "mail_options": envelope.mail_options,
            "auth_user": session.auth_data.login.decode("utf-8", "replace")
            if isinstance(session.auth_data, LoginPassword) else None,
            "tls": session.ssl is not None,
            "client_port": session.peer[1] if session.peer else None,
            "delivered": delivered,
        }
        with open(base + ".json.tmp", "w", encoding="utf-8") as f:
            json.dump(meta, f)
        os.rename(base + ".json.tmp", base + ".json")
        return "250 OK stored as %d" % n


def read_users(path):
    users = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            user, _, password = line.partition(":")
            users[user] = password
    return users


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--users-file", required=True)
    parser.add_argument("--spool", required=True)
    parser.add_argument("--lda")
    parser.add_argument("--dovecot-config")
    args = parser.parse_args()
    users = read_users(args.users_file)
    secrets = {u.encode(): p.encode() for u, p in users.items()}

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = isinstance(auth_data, LoginPassword) and secrets.get(auth_data.login) == auth_data.password
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)

    tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls.minimum_version = ssl.TLSVersion.TLSv1_2
    tls.load_cert_chain(args.cert, args.key)
    os.makedirs(args.spool, exist_ok=True)
    controller = Controller(
        Spool(args.spool, users, args.lda, args.dovecot_config),
        hostname="127.0.0.1",
        port=args.port,
        tls_context=tls,
        require_starttls=True,
        authenticator=authenticator,
        auth_require_tls=True,
        enable_SMTPUTF8=True,
        ident="velto test sink",
    )
    controller.start()
    signal.sigwait({signal.SIGTERM, signal.SIGINT})
    controller.stop()


if __name__ == "__main__":
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})
    main()
