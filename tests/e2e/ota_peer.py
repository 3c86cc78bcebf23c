"""A tiny update server for the update tests: a signed manifest at /ota/manifest and packages by
path, with an Ed25519 key pair made for each server."""

import base64
import hashlib
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

DOMAIN = b"brenvo-ota-v1|"


class UpdateServer:
    def __init__(self):
        self.key = Ed25519PrivateKey.generate()
        self.routes: dict[str, bytes] = {}
        self.requests: list[str] = []
        peer = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.0"

            def do_GET(self):
                peer.requests.append(self.path)
                body = peer.routes.get(self.path)
                self.send_response(200 if body is not None else 404)
                self.send_header("Content-Length", str(len(body or b"")))
                self.end_headers()
                self.wfile.write(body or b"")

            def log_message(self, *args):
                pass

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    @property
    def base(self) -> str:
        return f"http://127.0.0.1:{self.httpd.server_address[1]}"

    @property
    def endpoint(self) -> str:
        return self.base + "/ota/manifest"

    def public_b64(self) -> str:
        raw = self.key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
        return base64.b64encode(raw).decode()

    def sign(self, version: int, digest: str, key=None) -> str:
        ver = str(version)
        message = DOMAIN + f"ver={len(ver)}:{ver}|sha256={len(digest)}:{digest}|".encode()
        return base64.b64encode((key or self.key).sign(message)).decode()

    def offer(self, version: int, package: bytes, download_url=None, sign_key=None, served=None):
        """Publishes a manifest of `package`; `served` replaces the bytes actually downloaded."""
        digest = hashlib.sha256(package).hexdigest()
        manifest = {
            "available": True, "version": str(version), "ts_ns": "1", "size": str(len(package)),
            "payload_sha256": digest, "sig_b64": self.sign(version, digest, sign_key),
        }
        if download_url is None:
            manifest["payload_b64"] = base64.b64encode(package).decode()
        else:
            manifest["download_url"] = download_url
            self.routes[download_url if download_url.startswith("/") else "/ota/" + download_url] = (
                package if served is None else served)
        self.routes["/ota/manifest?platform=linux"] = json.dumps(manifest).encode()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
