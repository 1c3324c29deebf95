#!/usr/bin/python3
"""Loopback stand-in for the vault service, for the tests and the benchmark.

Listens on 127.0.0.1 with a free port, prints "PORT <n>" on its first line and
serves until standard input closes. Signatures, sealed keys and the secret
stream are checked and produced with PyNaCl, an implementation independent of
the application's. Test control lives under /_control/ (no token needed):

  GET  /_control/requests        every request so far: path, headers, body (base64)
  POST /_control/faults          replaces the fault switches (see `Faults`)
  POST /_control/decrypt         {sessionId, boxKey, boxSecret} -> {archive}
  POST /_control/session         builds a downloadable session (see `build_session`)
  GET  /_control/sessions        the sessions with their state
  GET  /_control/calls           how many requests of each action arrived since
                                 the faults were last set
  GET  /_control/clock           {cpu}: the stub's processor time so far, in seconds

Started with --discard-chunks, "chunk" requests are read and dropped without
parsing (the benchmark measures the client, not the stub).

The fault switch "extraReplies" (a list of {action, call}; without "call",
every call) makes the service send one reply too many: after its reply to
such a request, a further "200 {}" goes out on that request's connection the
moment the headers of the next request arrive (on whatever connection),
before that request is answered. So the extra reply always comes after the
next request went out, as a late reply of a real service may, and a client
that reads it as the next request's reply does so every time.
"""

import base64
import hashlib
import json
import re
import secrets
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import nacl.bindings as nb
from nacl.exceptions import CryptoError

TOKEN = "stub-token-7c1f"
CODE = "424242"
REPLY_LIMIT = 1500000
CHUNK = 1048576


def b64u(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def unb64u(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def chunk_ad(session_id, kind, venue, date, index, count):
    return f"{session_id}:{kind}:{venue}:{date}:{index}:{count}".encode("utf-8")


EXTRA_REPLY = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.extra_to = None  # the connection that gets the reply too many
        self.requests = []
        self.calls = {}
        self.faults = {}
        self.devices = {}
        self.sessions = {}
        self.nonces = set()
        self.discard_chunks = False


STATE = State()


def new_session_id():
    return "s" + secrets.token_hex(8)


def build_session(spec):
    """A session made here: the archive (base64 `archive`, or the file
    `archiveFile`) encrypted for `boxKey` and offered to `deviceId`. Options:
    firstFinal, lastMessage (wrong tags), mock."""
    if "archiveFile" in spec:
        with open(spec["archiveFile"], "rb") as source:
            archive = source.read()
    else:
        archive = base64.b64decode(spec["archive"])
    session_id = spec.get("sessionId") or new_session_id()
    kind, venue, date = spec["kind"], spec["venueId"], spec["sessionDate"]
    key = nb.crypto_secretstream_xchacha20poly1305_keygen()
    wrapped = nb.crypto_box_seal(key, unb64u(spec["boxKey"]))
    state = nb.crypto_secretstream_xchacha20poly1305_state()
    header = nb.crypto_secretstream_xchacha20poly1305_init_push(state, key)
    count = max(1, -(-len(archive) // CHUNK))
    chunks = {}
    for index in range(count):
        last = index == count - 1
        tag = nb.crypto_secretstream_xchacha20poly1305_TAG_FINAL if last else \
            nb.crypto_secretstream_xchacha20poly1305_TAG_MESSAGE
        if spec.get("firstFinal") and index == 0:
            tag = nb.crypto_secretstream_xchacha20poly1305_TAG_FINAL
        if spec.get("lastMessage") and last:
            tag = nb.crypto_secretstream_xchacha20poly1305_TAG_MESSAGE
        piece = archive[index * CHUNK:(index + 1) * CHUNK]
        cipher = nb.crypto_secretstream_xchacha20poly1305_push(
            state, piece, chunk_ad(session_id, kind, venue, date, index, count), tag)
        chunks[index] = b64u(cipher)
    with STATE.lock:
        STATE.sessions[session_id] = {
            "deviceId": spec["deviceId"], "state": "complete", "mock": bool(spec.get("mock", False)),
            "descriptors": {"venueId": venue, "sessionDate": date, "bytes": len(archive), "chunks": count,
                            "kind": kind, "wrappedKey": b64u(wrapped), "header": b64u(header)},
            "chunks": chunks}
    return {"sessionId": session_id}


def decrypt_session(spec):
    with STATE.lock:
        session = STATE.sessions[spec["sessionId"]]
    d = session["descriptors"]
    key = nb.crypto_box_seal_open(unb64u(d["wrappedKey"]), unb64u(spec["boxKey"]), unb64u(spec["boxSecret"]))
    state = nb.crypto_secretstream_xchacha20poly1305_state()
    nb.crypto_secretstream_xchacha20poly1305_init_pull(state, unb64u(d["header"]), key)
    out = bytearray()
    count = d["chunks"]
    for index in range(count):
        plain, tag = nb.crypto_secretstream_xchacha20poly1305_pull(
            state, unb64u(session["chunks"][index]),
            chunk_ad(spec["sessionId"], d["kind"], d["venueId"], d["sessionDate"], index, count))
        want = nb.crypto_secretstream_xchacha20poly1305_TAG_FINAL if index == count - 1 else \
            nb.crypto_secretstream_xchacha20poly1305_TAG_MESSAGE
        if tag != want:
            raise CryptoError("wrong tag")
        out += plain
    if len(out) != d["bytes"]:
        raise CryptoError("length")
    return {"archive": base64.b64encode(bytes(out)).decode("ascii")}


class Serialised:
    """A reply object already written as JSON text (bytes)."""

    def __init__(self, text):
        self.text = text


def download_reply(session, served, extra):
    """The reply to "download": the descriptors, the payload of chunk `served`
    and `extra` members. A payload that no fault replaces goes in as text
    quoted once per chunk, not serialised again for every request."""
    reply = dict(session["descriptors"])
    reply.update(extra)
    if "payload" in extra:
        return reply
    with STATE.lock:
        quoted = session.setdefault("quoted", {})
        if served not in quoted:
            quoted[served] = json.dumps(session["chunks"][served]).encode("ascii")
        payload = quoted[served]
    return Serialised(json.dumps(reply, separators=(",", ":")).encode("utf-8")[:-1] + b',"payload":' + payload + b"}")


class Refusal(Exception):
    def __init__(self, status, text="refused"):
        super().__init__(text)
        self.status = status
        self.text = text


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        # Headers and body go out in separate writes; without this the
        # client's delayed acknowledgement holds every reply back.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_message(self, *args):
        pass

    # -- replies ---------------------------------------------------------
    def send_bytes(self, status, body, extra=None, reason=None):
        self.send_response(status, reason)
        for name, value in (extra or {}).items():
            self.send_header(name, value)
        if status != 204:
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if status != 204:
            self.wfile.write(body)

    def send_json(self, obj, status=200):
        if isinstance(obj, Serialised):
            self.send_bytes(status, obj.text)
            return
        self.send_bytes(status, json.dumps(obj, separators=(",", ":")).encode("utf-8"))

    # -- requests --------------------------------------------------------
    def do_GET(self):
        if self.path == "/_control/requests":
            with STATE.lock:
                self.send_json({"requests": STATE.requests})
        elif self.path == "/_control/calls":
            with STATE.lock:
                self.send_json(dict(STATE.calls))
        elif self.path == "/_control/clock":
            self.send_json({"cpu": time.process_time()})
        elif self.path == "/_control/sessions":
            with STATE.lock:
                self.send_json({"sessions": {k: {"state": v["state"], "chunks": sorted(v["chunks"]),
                                                 "descriptors": v["descriptors"], "deviceId": v["deviceId"]}
                                             for k, v in STATE.sessions.items()}})
        else:
            self.send_json({"error": "not found"}, 404)

    def send_extra_reply(self):
        """The reply too many, to the connection armed for it, if any."""
        with STATE.lock:
            target, STATE.extra_to = STATE.extra_to, None
        if target is not None:
            try:
                target.sendall(EXTRA_REPLY)
            except OSError:
                pass  # that connection is closed already

    def arm_extra_reply(self, action, call):
        for rule in self.faults().get("extraReplies", []):
            if rule.get("action") == action and rule.get("call", call) == call:
                # Armed before this request is answered: the next one
                # cannot come before that.
                with STATE.lock:
                    STATE.extra_to = self.connection
                return

    def do_POST(self):
        if not self.path.startswith("/_control/"):
            self.send_extra_reply()
        length = int(self.headers.get("Content-Length", "0"))
        if self.path == "/vault/" and STATE.discard_chunks and length > 4096:
            # Benchmark: a chunk body is read and dropped unparsed, through
            # one buffer.
            sink = memoryview(bytearray(min(length, 1 << 20)))
            remaining = length
            while remaining:
                got = self.rfile.readinto(sink[:min(remaining, len(sink))])
                if not got:
                    return
                remaining -= got
            self.send_json({})
            return
        body = self.rfile.read(length)
        if self.path.startswith("/_control/"):
            self.control(self.path[len("/_control/"):], json.loads(body or b"{}"))
            return
        with STATE.lock:
            STATE.requests.append({"path": self.path, "headers": dict(self.headers.items()),
                                   "body": base64.b64encode(body).decode("ascii")})
        try:
            obj = json.loads(body)
            action = obj.get("action") if self.path == "/vault/" else self.path
            with STATE.lock:
                call = STATE.calls[action] = STATE.calls.get(action, 0) + 1
            self.arm_extra_reply(action, call)
            if self.fault(action, call):
                return
            if self.path == "/api/auth/magic-link":
                self.send_json({"sent": True})
            elif self.path == "/api/auth/verify":
                if obj.get("code") != CODE:
                    raise Refusal(401)
                self.send_json(self.faults().get("verifyReply", {"token": TOKEN}))
            elif self.path == "/vault/":
                if self.headers.get("Authorization") != "Bearer " + TOKEN:
                    raise Refusal(401)
                self.send_json(self.vault(obj, body, action))
            else:
                raise Refusal(404)
        except Refusal as refusal:
            self.send_json({"error": refusal.text}, refusal.status)

    def faults(self):
        with STATE.lock:
            return dict(STATE.faults)

    def fault(self, action, call):
        """Applies a switch for this action and call number; True when answered."""
        for rule in self.faults().get("replies", []):
            if rule.get("action") != action or rule.get("call", call) != call:
                continue
            if "stall" in rule:
                time.sleep(rule["stall"])
            if "status" in rule:
                # `reason` replaces the status line's reason phrase, as sent.
                status = rule["status"]
                extra = {"Location": "http://127.0.0.1:1/elsewhere"} if 300 <= status < 400 else None
                self.send_bytes(status, b"" if status == 204 else b"{}", extra, rule.get("reason"))
                return True
            if "size" in rule:
                size = rule["size"]
                self.send_bytes(200, b'{"pad":"' + b"x" * (size - 10) + b'"}')
                return True
            if "raw" in rule:
                self.send_bytes(200, rule["raw"].encode("utf-8"))
                return True
            if "reply" in rule:
                self.send_json(rule["reply"])
                return True
        return False

    def check_signature(self, body, sign_key):
        t = self.headers.get("X-Hesk-Time", "")
        nonce = self.headers.get("X-Hesk-Nonce", "")
        sig = self.headers.get("X-Hesk-Signature", "")
        if not re.fullmatch(r"[0-9]+", t) or abs(time.time() - int(t)) > 300:
            raise Refusal(401, "time")
        if not re.fullmatch(r"[0-9a-f]{32}", nonce):
            raise Refusal(401, "nonce")
        with STATE.lock:
            if nonce in STATE.nonces:
                raise Refusal(401, "replay")
            STATE.nonces.add(nonce)
        text = b"hesk-vault-v1\n" + t.encode() + b"\n" + nonce.encode() + b"\n" + \
            hashlib.sha256(body).hexdigest().encode()
        try:
            signature = unb64u(sig)
            if len(sig) != 86 or len(signature) != 64:
                raise ValueError
            nb.crypto_sign_open(signature + text, unb64u(sign_key))
        except (ValueError, CryptoError):
            raise Refusal(401, "signature")

    def device_of(self, obj, body):
        with STATE.lock:
            device = STATE.devices.get(obj.get("deviceId"))
        if not device:
            raise Refusal(403, "unknown device")
        self.check_signature(body, device["signKey"])
        return obj["deviceId"]

    def vault(self, obj, body, action):
        faults = self.faults()
        if action == "venues":
            return {"venues": faults.get("venues", [{"id": "v" * 32, "name": "Main Hall"}])}
        if action == "register":
            box, sign = obj.get("boxKey", ""), obj.get("signKey", "")
            self.check_signature(body, sign)
            if obj.get("deviceId") != hashlib.sha256(unb64u(box) + unb64u(sign)).hexdigest():
                raise Refusal(400, "device id")
            with STATE.lock:
                STATE.devices[obj["deviceId"]] = {"boxKey": box, "signKey": sign}
            return {"registered": True}
        if action == "list":
            device = self.device_of(obj, body)
            with STATE.lock:
                sessions = [{"id": k, "kind": v["descriptors"]["kind"],
                             "session_date": v["descriptors"]["sessionDate"], "mock": v["mock"]}
                            for k, v in STATE.sessions.items()
                            if v["deviceId"] == device and v["state"] == "complete"]
            return {"sessions": sessions}
        if action == "revoke":
            device = self.device_of(obj, body)
            with STATE.lock:
                STATE.devices.pop(device, None)
            return {"revoked": True}
        if action == "create":
            keys = ["venueId", "sessionDate", "bytes", "chunks", "kind", "wrappedKey", "header"]
            session_id = new_session_id()
            with STATE.lock:
                STATE.sessions[session_id] = {"deviceId": obj.get("deviceId"), "state": "open", "mock": False,
                                              "descriptors": {k: obj[k] for k in keys}, "chunks": {}}
            return faults.get("createReply", {"sessionId": session_id})
        if action in ("chunk", "complete", "abort"):
            with STATE.lock:
                session = STATE.sessions.get(obj.get("sessionId"))
                if session is None:
                    raise Refusal(404)
                if action == "abort":
                    session["state"] = "aborted"
                    return {}
                if session["state"] != "open":
                    raise Refusal(409)
                count = session["descriptors"]["chunks"]
                if action == "chunk":
                    index = obj.get("index")
                    if not isinstance(index, int) or not 0 <= index < count or index in session["chunks"]:
                        raise Refusal(409)
                    session["chunks"][index] = obj["payload"]
                    return {}
                # Dropped chunk bodies were never seen, so none can be checked.
                if not STATE.discard_chunks and sorted(session["chunks"]) != list(range(count)):
                    raise Refusal(409)
                session["state"] = "complete"
                return {}
        if action == "download":
            device = self.device_of(obj, body)
            with STATE.lock:
                session = STATE.sessions.get(obj.get("sessionId"))
            if session is None or session["deviceId"] != device or session["state"] != "complete":
                raise Refusal(404)
            index = obj.get("index")
            served = index
            if faults.get("swapPayloads") and index in (0, 1):
                served = 1 - index
            if served not in session["chunks"] or served in faults.get("missingChunks", []):
                raise Refusal(404)
            extra = dict(faults.get("laterReply", {})) if index >= 1 else {}
            extra.update(faults.get("everyReply", {}))
            return download_reply(session, served, extra)
        raise Refusal(400, "unknown action")

    def control(self, name, obj):
        try:
            if name == "faults":
                with STATE.lock:
                    STATE.faults = obj
                    STATE.calls = {}
                    STATE.extra_to = None
                self.send_json({})
            elif name == "decrypt":
                self.send_json(decrypt_session(obj))
            elif name == "session":
                self.send_json(build_session(obj))
            else:
                self.send_json({"error": "unknown control"}, 404)
        except (CryptoError, KeyError, ValueError) as error:
            self.send_json({"error": str(error)}, 422)


def main():
    STATE.discard_chunks = "--discard-chunks" in sys.argv
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f"PORT {server.server_address[1]}", flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
