#!/usr/bin/python3
"""A checking proxy in front of the test S3 server, which itself checks neither signatures nor checksums.

Every request's SigV4 signature is computed again with botocore's signer (an implementation independent of
ours) and refused with 403 SignatureDoesNotMatch when it differs; x-amz-content-sha256 and
x-amz-checksum-crc32 are checked against the body; aws-chunked bodies are refused. Every request is
recorded as one JSON line (method, path, query, status, error code and the checksum headers).
Optionally ListObjectsV2 pages are made small, so listings cross pages.
"""
import argparse
import base64
import hashlib
import http.client
import http.server
import json
import os
import re
import shutil
import socket
import socketserver
import sys
import threading
import urllib.parse
import zlib
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape as xml_escape

os.environ["AWS_EC2_METADATA_DISABLED"] = "true"

from botocore.auth import S3SigV4Auth  # noqa: E402
from botocore.awsrequest import AWSRequest  # noqa: E402
from botocore.config import Config  # noqa: E402
from botocore.credentials import Credentials  # noqa: E402

AUTH_RE = re.compile(
    r"^AWS4-HMAC-SHA256\s+Credential=([^/,\s]+)/(\d{8})/([^/]+)/([^/]+)/aws4_request\s*,\s*"
    r"SignedHeaders=([^,\s]+)\s*,\s*Signature=([0-9a-f]{64})\s*$")


class State:
    def __init__(self, args):
        self.args = args
        # Keys may also come in SIGPROXY_KEYS (one per line), so secrets of a test stay off command lines.
        extra = [k for k in os.environ.get("SIGPROXY_KEYS", "").splitlines() if k]
        self.keys = dict(k.split(":", 1) for k in (args.key or []) + extra)
        self.upstream_key = tuple(args.upstream_key.split(":", 1))
        self.lock = threading.Lock()
        self.log = open(args.log, "a", buffering=1)
        self.parts = {}  # uploadId -> {part number: crc32 sent}
        self.algorithms = {}  # uploadId -> declared checksum algorithm

    def record(self, entry):
        with self.lock:
            self.log.write(json.dumps(entry, sort_keys=True) + "\n")


def s3_error(code, message, status):
    body = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>%s</Code><Message>%s</Message>"
            "<Resource></Resource><RequestId>proxy</RequestId></Error>" % (code, message)).encode()
    return status, code, body


def crc32_b64(data):
    return base64.b64encode(zlib.crc32(data).to_bytes(4, "big")).decode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state = None

    def log_message(self, fmt, *args):  # the JSON lines are the record
        pass

    def do_GET(self):
        self.handle_any()

    do_PUT = do_POST = do_DELETE = do_HEAD = do_GET

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            return None
        n = int(self.headers.get("Content-Length", "0") or "0")
        data = b""
        while len(data) < n:
            chunk = self.rfile.read(n - len(data))
            if not chunk:
                break
            data += chunk
        return data

    def check(self, body, path, query):
        """Returns None when the request may go on, else (status, code, body)."""
        h = self.headers
        if body is None:
            return s3_error("MissingContentLength", "You must provide the Content-Length HTTP header.", 411)
        if ("aws-chunked" in h.get("Content-Encoding", "").lower()
                or h.get("x-amz-content-sha256", "").startswith("STREAMING-")
                or "x-amz-decoded-content-length" in h):
            return s3_error("NotImplemented", "aws-chunked bodies are refused by this test server", 501)
        m = AUTH_RE.match(h.get("Authorization", ""))
        if not m:
            return s3_error("AccessDenied", "No valid AWS4-HMAC-SHA256 Authorization header", 403)
        access, date, region, service, signed, signature = m.groups()
        secret = self.state.keys.get(access)
        if secret is None:
            return s3_error("InvalidAccessKeyId",
                            "The AWS Access Key Id you provided does not exist in our records.", 403)
        amz_date = h.get("x-amz-date", "")
        if not amz_date.startswith(date):
            return s3_error("AuthorizationHeaderMalformed", "x-amz-date does not match the credential date", 400)
        content_sha = h.get("x-amz-content-sha256")
        if content_sha is None:
            return s3_error("InvalidRequest", "Missing required header for this request: x-amz-content-sha256", 400)
        if content_sha != "UNSIGNED-PAYLOAD" and content_sha != hashlib.sha256(body).hexdigest():
            return s3_error("XAmzContentSHA256Mismatch",
                            "The provided 'x-amz-content-sha256' header does not match what was computed.", 400)
        crc = h.get("x-amz-checksum-crc32")
        if crc is not None and crc != crc32_b64(body):
            return s3_error("BadDigest", "The CRC32 you specified did not match the calculated checksum.", 400)

        # botocore signs every header it is given: give it exactly the ones our client says it signed.
        names = signed.split(";")
        if "host" not in names or "x-amz-date" not in names or "x-amz-content-sha256" not in names:
            return s3_error("AccessDenied", "host, x-amz-date and x-amz-content-sha256 must be signed", 403)
        headers = {}
        for name in names:
            values = self.headers.get_all(name)
            if values is None:
                return s3_error("AccessDenied", "signed header %s is missing" % name, 403)
            headers[name] = ",".join(values)
        token = headers.pop("x-amz-security-token", None)
        if token is None and "x-amz-security-token" in self.headers:
            return s3_error("AccessDenied", "x-amz-security-token is sent but not signed", 403)
        # The canonical path is the decoded path encoded again; the query is decoded and re-encoded by botocore.
        canon_path = urllib.parse.quote(urllib.parse.unquote(path), safe="/~")
        params = urllib.parse.parse_qsl(query, keep_blank_values=True)
        url = "http://%s%s" % (headers["host"], canon_path)
        req = AWSRequest(method=self.command, url=url, headers=headers, data=body)
        req.params = params
        req.context["timestamp"] = amz_date
        req.context["client_config"] = Config(
            s3={"payload_signing_enabled": content_sha != "UNSIGNED-PAYLOAD"})
        auth = S3SigV4Auth(Credentials(access, secret, token), service, region)
        auth._modify_request_before_signing(req)
        canonical = auth.canonical_request(req)
        expected = auth.signature(auth.string_to_sign(req, canonical), req)
        if expected != signature or auth.signed_headers(auth.headers_to_sign(req)) != signed:
            return s3_error("SignatureDoesNotMatch",
                            "The request signature we calculated does not match the signature you provided. "
                            "Check your key and signing method.", 403)
        # s3rver knows one key only: a request signed with another accepted key goes on signed with that one.
        up_access, up_secret = self.state.upstream_key
        if access != up_access:
            up = S3SigV4Auth(Credentials(up_access, up_secret, token), service, region)
            sig = up.signature(up.string_to_sign(req, canonical), req)
            self.forward_auth = ("AWS4-HMAC-SHA256 Credential=%s/%s/%s/%s/aws4_request, SignedHeaders=%s, "
                                 "Signature=%s" % (up_access, date, region, service, signed, sig))
        return None

    def multipart_check(self, path, query, body):
        q = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
        upload = q.get("uploadId")
        if self.command == "PUT" and upload and "partNumber" in q:
            if self.state.algorithms.get(upload) == "CRC32" and "x-amz-checksum-crc32" not in self.headers:
                return s3_error("InvalidRequest", "this upload declared CRC32: every part must carry it", 400)
        if self.command == "POST" and upload:
            sent = self.state.parts.get(upload, {})
            try:
                root = ET.fromstring(body)
            except ET.ParseError:
                return s3_error("MalformedXML", "The XML you provided was not well-formed", 400)
            for part in root:
                if not part.tag.endswith("Part"):
                    continue
                fields = {c.tag.split("}")[-1]: (c.text or "") for c in part}
                number = int(fields.get("PartNumber", "0"))
                if self.state.algorithms.get(upload) == "CRC32" and fields.get("ChecksumCRC32") != sent.get(number):
                    return s3_error("InvalidPart", "part %d: ChecksumCRC32 differs from the uploaded part" % number, 400)
        return None

    def handle_any(self):
        self.forward_auth = None
        raw_path, _, query = self.path.partition("?")
        body = self.read_body()
        entry = {"method": self.command, "path": raw_path, "query": query,
                 "crc32": self.headers.get("x-amz-checksum-crc32", ""),
                 "checksum_algorithm": self.headers.get("x-amz-checksum-algorithm", ""),
                 "content_sha256": self.headers.get("x-amz-content-sha256", ""),
                 "token": "x-amz-security-token" in self.headers,
                 "length": len(body) if body is not None else -1}
        try:
            refused = self.check(body, raw_path, query) or self.multipart_check(raw_path, query, body)
        except Exception as e:  # a request we cannot even parse is the client's fault
            refused = s3_error("InvalidRequest", "proxy: %s" % e, 400)
        if refused:
            status, code, payload = refused
            entry.update(status=status, code=code)
            self.state.record(entry)
            self.reply(status, {"Content-Type": "application/xml"}, payload)
            return
        if self.state.args.data_dir and self.serve_uploads(raw_path, query, entry):
            return
        forward_query = query
        q = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
        if self.state.args.page_size and self.command == "GET" and q.get("list-type") == "2" and "max-keys" not in q:
            forward_query = query + "&max-keys=%d" % self.state.args.page_size
        try:
            conn = http.client.HTTPConnection(self.state.args.upstream_host, self.state.args.upstream_port, timeout=120)
            headers = {k: v for k, v in self.headers.items() if k.lower() not in ("connection", "keep-alive")}
            if self.forward_auth:
                headers = {k: v for k, v in headers.items() if k.lower() != "authorization"}
                headers["Authorization"] = self.forward_auth
            conn.request(self.command, raw_path + ("?" + forward_query if forward_query else ""), body=body,
                         headers=headers)
            resp = conn.getresponse()
            payload = resp.read()
            out_headers = {k: v for k, v in resp.getheaders()
                           if k.lower() not in ("connection", "keep-alive", "transfer-encoding", "content-length")}
            status = resp.status
            head_length = resp.getheader("Content-Length")
            conn.close()
        except OSError as e:
            status, code, payload = s3_error("ServiceUnavailable", "upstream: %s" % e, 503)
            entry.update(status=status, code=code)
            self.state.record(entry)
            self.reply(status, {"Content-Type": "application/xml"}, payload)
            return
        if status == 200 and self.command == "POST" and "uploads" in q:
            m = re.search(rb"<UploadId>([^<]+)</UploadId>", payload)
            if m:
                self.state.algorithms[m.group(1).decode()] = self.headers.get("x-amz-checksum-algorithm", "")
        if status == 200 and self.command == "PUT" and "uploadId" in q and "partNumber" in q:
            self.state.parts.setdefault(q["uploadId"], {})[int(q["partNumber"])] = self.headers.get(
                "x-amz-checksum-crc32")
        entry["status"] = status
        if status >= 300:
            m = re.search(rb"<Code>([^<]+)</Code>", payload)
            entry["code"] = m.group(1).decode() if m else ""
        self.state.record(entry)
        self.reply(status, out_headers, payload, head_length)

    def serve_uploads(self, raw_path, query, entry):
        """AbortMultipartUpload and ListMultipartUploads, which s3rver lacks, on s3rver's own upload folders.

        Answered only while s3rver itself answers, so a stopped server looks stopped here too."""
        q = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
        parts = urllib.parse.unquote(raw_path).lstrip("/").split("/", 1)
        abort = self.command == "DELETE" and "uploadId" in q and len(parts) == 2
        listing = self.command == "GET" and "uploads" in q and (len(parts) == 1 or parts[1] == "")
        if not abort and not listing:
            return False
        try:
            socket.create_connection((self.state.args.upstream_host, self.state.args.upstream_port), timeout=5).close()
        except OSError as e:
            status, code, payload = s3_error("ServiceUnavailable", "upstream: %s" % e, 503)
            entry.update(status=status, code=code)
            self.state.record(entry)
            self.reply(status, {"Content-Type": "application/xml"}, payload)
            return True
        uploads = os.path.join(self.state.args.data_dir, parts[0], "._S3rver_uploads")
        if abort:
            upload = os.path.join(uploads, os.path.basename(q["uploadId"]))
            if os.path.isdir(upload):
                shutil.rmtree(upload)
                status, code, payload = 204, "", b""
            else:
                status, code, payload = s3_error("NoSuchUpload", "The specified upload does not exist.", 404)
        else:
            prefix = q.get("prefix", "")
            items = []
            for upload_id in sorted(os.listdir(uploads)) if os.path.isdir(uploads) else []:
                try:
                    with open(os.path.join(uploads, upload_id, "key")) as f:
                        key = f.read()
                except OSError:
                    continue
                if key.startswith(prefix):
                    items.append("<Upload><Key>%s</Key><UploadId>%s</UploadId></Upload>" % (
                        xml_escape(key), xml_escape(upload_id)))
            payload = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListMultipartUploadsResult>"
                       "<Bucket>%s</Bucket><Prefix>%s</Prefix><IsTruncated>false</IsTruncated>%s"
                       "</ListMultipartUploadsResult>" % (xml_escape(parts[0]), xml_escape(prefix),
                                                          "".join(items))).encode()
            status, code = 200, ""
        entry["status"] = status
        if code:
            entry["code"] = code
        self.state.record(entry)
        self.reply(status, {"Content-Type": "application/xml"}, payload)
        return True

    def reply(self, status, headers, payload, head_length=None):
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        # A HEAD answer tells the object's length without carrying it.
        self.send_header("Content-Length", head_length or "0" if self.command == "HEAD" else str(len(payload)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(payload)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--listen", required=True, help="HOST:PORT (port 0 picks a free one)")
    p.add_argument("--upstream", required=True, help="HOST:PORT of the S3 server")
    p.add_argument("--key", action="append", help="ACCESS:SECRET accepted (repeatable; see also SIGPROXY_KEYS)")
    p.add_argument("--log", required=True, help="JSON-lines file that receives every request")
    p.add_argument("--page-size", type=int, default=0, help="max-keys forced on ListObjectsV2 (0: leave)")
    p.add_argument("--port-file", help="written with the port once listening")
    p.add_argument("--upstream-key", default="S3RVER:S3RVER", help="ACCESS:SECRET the S3 server itself accepts")
    p.add_argument("--data-dir", help="s3rver's data folder: answer aborts and upload listings from it")
    args = p.parse_args()
    args.upstream_host, port = args.upstream.rsplit(":", 1)
    args.upstream_port = int(port)
    Handler.state = State(args)
    host, port = args.listen.rsplit(":", 1)
    srv = Server((host, int(port)), Handler)
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write(str(srv.server_address[1]))
        os.replace(args.port_file + ".tmp", args.port_file)
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
