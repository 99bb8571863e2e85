#!/usr/bin/python3
"""A mail server for the tests, on loopback only: one port with STARTTLS required, one with TLS from the
first byte, one in plain text. Every port asks for AUTH with the one test account. Each accepted message
is kept as NNNN.eml in the mail folder, with NNNN.json beside it (envelope sender, recipients, login)."""
import argparse
import email
import email.policy
import json
import os
import ssl
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


class Keep:
    def __init__(self, folder):
        self.folder = folder
        self.lock = threading.Lock()

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            n = len([f for f in os.listdir(self.folder) if f.endswith(".eml")]) + 1
            base = os.path.join(self.folder, "%04d" % n)
            meta = {"mail_from": envelope.mail_from, "rcpt_tos": envelope.rcpt_tos, "helo": session.host_name,
                    "login": session.auth_data.login.decode() if isinstance(session.auth_data, LoginPassword) else None}
            # Python's own reading of the message, so the tests check it against an independent parser.
            try:
                msg = email.message_from_bytes(envelope.original_content, policy=email.policy.default)
                meta["headers"] = {k.lower(): str(v) for k, v in msg.items()}
                meta["raw_subject"] = str(email.message_from_bytes(envelope.original_content,
                                                                   policy=email.policy.compat32)["Subject"])
                meta["content_type"] = msg.get_content_type()
                meta["charset"] = msg.get_content_charset()
                meta["body"] = msg.get_content()
                meta["defects"] = [str(d) for d in msg.defects]
            except Exception as e:  # a broken message is for the test to see, not for the server to die on
                meta["parse_error"] = repr(e)
            with open(base + ".json.tmp", "w") as f:
                json.dump(meta, f)
            with open(base + ".eml.tmp", "wb") as f:
                f.write(envelope.original_content)
            # The message last, so a reader that sees it finds its envelope too.
            os.rename(base + ".json.tmp", base + ".json")
            os.rename(base + ".eml.tmp", base + ".eml")
        return "250 2.0.0 guardada como %04d" % n


def authenticator(user, password):
    def check(server, session, envelope, mechanism, auth_data):
        ok = isinstance(auth_data, LoginPassword) and auth_data.login.decode() == user and \
            auth_data.password.decode() == password
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)
    return check


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--starttls-port", type=int, required=True)
    p.add_argument("--tls-port", type=int, required=True)
    p.add_argument("--plain-port", type=int, required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password-file", required=True)
    p.add_argument("--maildir", required=True)
    p.add_argument("--ready", required=True, help="written once every port listens")
    a = p.parse_args()
    with open(a.password_file) as f:
        password = f.read().strip()
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(a.cert, a.key)
    keep = Keep(a.maildir)
    auth = authenticator(a.user, password)
    servers = [
        Controller(keep, hostname="127.0.0.1", port=a.starttls_port, tls_context=ctx, require_starttls=True,
                   authenticator=auth, auth_required=True),
        Controller(keep, hostname="127.0.0.1", port=a.tls_port, ssl_context=ctx, server_hostname="localhost",
                   authenticator=auth, auth_required=True, auth_require_tls=False),
        Controller(keep, hostname="127.0.0.1", port=a.plain_port, authenticator=auth, auth_required=True,
                   auth_require_tls=False),
    ]
    for s in servers:
        s.start()
    with open(a.ready, "w") as f:
        f.write(str(os.getpid()))
    threading.Event().wait()


if __name__ == "__main__":
    main()
