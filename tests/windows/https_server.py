#!/usr/bin/env python3
"""An HTTPS server on 127.0.0.1 with a certificate of its own, around one Windows test program run
under Wine (the Windows build has no TLS server library; Wine's WinHTTP is the client under test):

    https_server.py WINE64 TEST_EXE [ARGS...]

Makes a certificate authority and a certificate for localhost and 127.0.0.1 signed by it (openssl),
serves a folder over TLS and runs the test with these in its environment, as Windows paths:
    TARNWELL_TEST_HTTPS_URL   https://localhost:PORT (by name: Wine's WinHTTP matches a certificate's
                              DNS names only, never its IP addresses)
    TARNWELL_TEST_HTTPS_CA    the authority's certificate (PEM)
    TARNWELL_TEST_HTTPS_ROOT  the folder served: GET /files/NAME answers its file NAME whole, and
                              GET /cut/NAME announces the whole size, sends half and drops the connection
The test's exit status is this program's; everything is removed at the end."""

import http.server
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading


def windows_path(p):
    return "Z:" + p.replace("/", "\\")


def make_certificates(d):
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
            "-subj", "/CN=Tarnwell test authority", "-keyout", f"{d}/ca.key", "-out", f"{d}/ca.pem")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=localhost",
            "-keyout", f"{d}/server.key", "-out", f"{d}/server.csr")
    with open(f"{d}/server.ext", "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", f"{d}/server.csr", "-CA", f"{d}/ca.pem", "-CAkey", f"{d}/ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", f"{d}/server.ext", "-out", f"{d}/server.pem")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = ""

    def do_GET(self):
        parts = self.path.split("?", 1)[0].split("/")
        if len(parts) != 3 or parts[1] not in ("files", "cut") or parts[2] in ("", ".", ".."):
            return self.send_error(404)
        try:
            with open(os.path.join(self.root, parts[2]), "rb") as f:
                body = f.read()
        except OSError:
            return self.send_error(404)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if parts[1] == "files":
            self.wfile.write(body)
            return
        self.wfile.write(body[: len(body) // 2])
        self.wfile.flush()
        # Gone without TLS's closing alert: the connection broke.
        self.connection.shutdown(socket.SHUT_RDWR)
        self.close_connection = True

    def log_message(self, *args):
        pass


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    work = tempfile.mkdtemp(prefix="tarnwell-https-")
    try:
        make_certificates(work)
        root = os.path.join(work, "root")
        os.mkdir(root)
        Handler.root = root
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(f"{work}/server.pem", f"{work}/server.key")
        server.socket = tls.wrap_socket(server.socket, server_side=True)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        env = dict(os.environ)
        env["TARNWELL_TEST_HTTPS_URL"] = f"https://localhost:{server.server_address[1]}"
        env["TARNWELL_TEST_HTTPS_CA"] = windows_path(f"{work}/ca.pem")
        env["TARNWELL_TEST_HTTPS_ROOT"] = windows_path(root)
        status = subprocess.run(sys.argv[1:], env=env).returncode
        server.shutdown()
        return status
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
