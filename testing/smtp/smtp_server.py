"""A mail sink for tests, run with /usr/bin/python3 (Debian's python3-aiosmtpd).

Listens on a free loopback port, prints "PORT <n>" once it accepts connections, and for
every connection writes <dir>/conn-<k>.json when the client leaves: the client's command
lines in order (message lines left out) and the raw DATA of each message.
"""
import argparse
import asyncio
import base64
import hashlib
import hmac
import json
import logging
import os
import ssl
import sys
import warnings

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--mechanisms", default="PLAIN,LOGIN",
                   help="announced AUTH mechanisms of PLAIN, LOGIN, CRAM-MD5; 'none' for no AUTH")
    p.add_argument("--cert", help="PEM certificate: offer STARTTLS")
    p.add_argument("--key", help="PEM key of --cert")
    p.add_argument("--user", default="user")
    p.add_argument("--password", default="secret")
    p.add_argument("--stall", choices=["none", "greeting", "data"], default="none",
                   help="never answer: before the greeting, or after the message")
    p.add_argument("--login-prompt", default="Username:")
    return p.parse_args()


ARGS = parse_args()
# Nobody reads the sink's standard error for long: a full pipe would stall the server.
warnings.simplefilter("ignore")
logging.disable(logging.CRITICAL)


def login(session):
    data = getattr(session, "auth_data", None)
    name = getattr(data, "login", None)
    return name.decode() if isinstance(name, bytes) else None

COUNTER = [0]


class Handler:
    def __init__(self):
        mechs = [m.strip().upper() for m in ARGS.mechanisms.split(",") if m.strip()]
        self.mechs = [] if mechs == ["NONE"] else mechs

    async def handle_DATA(self, server, session, envelope):
        if ARGS.stall == "data":
            await asyncio.sleep(3600)
        server.messages.append({
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "data": envelope.original_content.decode("utf-8", "surrogateescape"),
            "login": login(session),
        })
        return "250 OK"

    async def auth_CRAM__MD5(self, server, args):
        challenge = b"<%d.test@localhost>" % os.getpid()
        answer = await server.challenge_auth(challenge)
        if not isinstance(answer, bytes):
            return AuthResult(success=False, handled=False)
        user, _, digest = answer.partition(b" ")
        want = hmac.new(ARGS.password.encode(), challenge, hashlib.md5).hexdigest().encode()
        ok = user == ARGS.user.encode() and hmac.compare_digest(digest, want)
        return AuthResult(success=ok, handled=False, auth_data=LoginPassword(user, b""))


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = auth_data.login == ARGS.user.encode() and auth_data.password == ARGS.password.encode()
    return AuthResult(success=ok, handled=False, auth_data=auth_data)


class Server(SMTP):
    AuthLoginUsernameChallenge = ARGS.login_prompt
    AuthLoginPasswordChallenge = "Password:"

    def __init__(self, handler, **kw):
        exclude = [m for m in ("PLAIN", "LOGIN", "CRAM-MD5") if m not in handler.mechs]
        super().__init__(handler, auth_exclude_mechanism=exclude, authenticator=authenticator, **kw)
        self.lines = []
        self.messages = []
        self.pending = b""
        self.in_data = False
        self.no_auth = not handler.mechs

    def connection_made(self, transport):
        if ARGS.stall == "greeting":
            self.transport = transport  # accepted, never greeted
            return
        super().connection_made(transport)

    def data_received(self, data):
        self.pending += data
        while b"\n" in self.pending:
            line, _, self.pending = self.pending.partition(b"\n")
            text = line.rstrip(b"\r").decode("utf-8", "replace")
            if self.in_data:
                if text == ".":
                    self.in_data = False
                continue
            self.lines.append(text)
            if text.upper() == "DATA":
                self.in_data = True
        super().data_received(data)

    async def push(self, status):
        # No AUTH line at all when no mechanism is offered.
        if self.no_auth and status.startswith("250-AUTH"):
            return
        await super().push(status)

    def connection_lost(self, exc):
        if self.lines or self.messages:
            COUNTER[0] += 1
            path = os.path.join(ARGS.dir, "conn-%d.json" % COUNTER[0])
            with open(path + ".tmp", "w") as f:
                json.dump({"lines": self.lines, "messages": self.messages}, f)
            os.rename(path + ".tmp", path)
        if ARGS.stall != "greeting":
            super().connection_lost(exc)


async def main():
    tls = None
    if ARGS.cert:
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(ARGS.cert, ARGS.key)
    handler = Handler()
    loop = asyncio.get_running_loop()
    server = await loop.create_server(
        lambda: Server(handler, hostname="test.local", tls_context=tls, auth_require_tls=False,
                       loop=loop),
        ARGS.host, 0)
    port = server.sockets[0].getsockname()[1]
    print("PORT %d" % port, flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
