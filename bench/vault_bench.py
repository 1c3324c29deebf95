#!/usr/bin/python3
"""Times encrypted vault uploads and downloads of a recording session.

A finalized recording bundle (ffmpeg-made WAV files and a saved manifest) of
about 20 MB and 200 MB is uploaded through the executable's vault process mode
(`HeskSablecrest --session-vault REQUEST`, as the vault window starts it) to
the loopback stub service (tests/vault/vault_stub.py), which for the upload
reads and drops each chunk body without parsing it. Its anchor is a plain
libsodium secretstream pass (PyNaCl, 1 MiB chunks read from disk) over the
same archive bytes, in the same run. The download fetches a session that the
stub built from the same archive and is compared with a plain pull pass over
the same ciphertext chunks read from disk. Runs are paired and interleaved
(anchor, route, anchor, route, ...); the medians of the per-pair ratios are
printed, with the child's peak resident memory for both sizes, which must not
grow with the session ("GOAL MISSED" and exit status 1 otherwise).

Usage: vault_bench.py [HESK_EXECUTABLE] [--pairs N] [--sizes 20,200] [--keep]
"""

import argparse
import base64
import json
import os
import statistics
import struct
import subprocess
import sys
import time

import nacl.bindings as nb

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench_scratch import scratch_folder  # noqa: E402

STUB = os.path.join(HERE, "..", "tests", "vault", "vault_stub.py")
CHUNK = 1 << 20
VENUE = "v" * 32
DATE = "2026-03-14"
# Growth of the child's peak memory from the small to the large session that
# still counts as "not growing" (allocator noise, the larger file list).
RSS_SLACK = 8 << 20


def start_stub(discard):
    process = subprocess.Popen(["/usr/bin/python3", STUB] + (["--discard-chunks"] if discard else []),
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    port = int(process.stdout.readline().split()[1])
    return process, f"http://127.0.0.1:{port}"


def control(url, name, body):
    import urllib.request
    request = urllib.request.Request(f"{url}/_control/{name}", data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request) as reply:
        return json.loads(reply.read())


class Home:
    """A scratch installation whose settings name the stub."""

    def __init__(self, root, url, executable):
        self.root = root
        self.executable = executable
        for name in ("config/Calderwick", "data", "cache", "runtime", "tmp"):
            os.makedirs(os.path.join(root, name), exist_ok=True)
        os.chmod(os.path.join(root, "runtime"), 0o700)
        with open(os.path.join(root, "config/Calderwick/Hesk Sablecrest.conf"), "w") as settings:
            settings.write(f"[vault]\nserviceUrl={url}\n")
        with open(os.path.join(root, "account.token"), "w") as token:
            token.write("stub-token-7c1f\n")
        self.env = dict(os.environ, HOME=root, XDG_CONFIG_HOME=f"{root}/config", XDG_DATA_HOME=f"{root}/data",
                        XDG_CACHE_HOME=f"{root}/cache", XDG_RUNTIME_DIR=f"{root}/runtime", TMPDIR=f"{root}/tmp",
                        QT_QPA_PLATFORM="offscreen")

    def vault(self, request):
        """Runs one action; (seconds, standard output)."""
        request["tokenFile"] = os.path.join(self.root, "account.token")
        path = os.path.join(self.root, "request.json")
        if os.path.exists(path):
            os.remove(path)
        descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(descriptor, json.dumps(request).encode())
        os.close(descriptor)
        started = time.perf_counter()
        wrapper = os.environ.get("VAULT_BENCH_WRAPPER", "").split()
        child = subprocess.Popen(wrapper + [self.executable, "--session-vault", path], env=self.env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = child.communicate()
        seconds = time.perf_counter() - started
        if child.returncode != 0:
            sys.exit(f"vault run failed: {err.decode().strip()}")
        return seconds, out.decode()


def peak_rss(home, request):
    """The child's peak resident memory for one run, through wait4."""
    request["tokenFile"] = os.path.join(home.root, "account.token")
    path = os.path.join(home.root, "request.json")
    if os.path.exists(path):
        os.remove(path)
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.write(descriptor, json.dumps(request).encode())
    os.close(descriptor)
    pid = os.posix_spawn(home.executable, [home.executable, "--session-vault", path], home.env,
                         file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)])
    _, status, usage = os.wait4(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("vault run failed while measuring memory")
    return usage.ru_maxrss * 1024


def make_bundle(folder, megabytes):
    """A finalized bundle of WAV takes (10 MB each) made by ffmpeg."""
    os.makedirs(folder)
    takes = max(1, megabytes // 10)
    seconds = 10 * 1000 * 1000 / (48000 * 2 * 2)
    for take in range(takes):
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", f"anoisesrc=seed={take}:d={seconds}:r=48000",
                        "-ac", "2", "-c:a", "pcm_s16le", os.path.join(folder, f"take-{take:02d}.wav")], check=True)
    with open(os.path.join(folder, "manifest.json"), "w") as manifest:
        json.dump({"schema": "ca.calderwick.hesk.recording-bundle", "schemaVersion": 1, "status": "saved",
                   "tracks": [f"take-{take:02d}.wav" for take in range(takes)]}, manifest)


def write_archive(bundle, path):
    """The session archive of the bundle, in the format the vault uses."""
    with open(path, "wb") as archive:
        archive.write(b"HESK-VAULT-ARCHIVE-v1\n")
        for root, _, files in os.walk(bundle):
            for name in files:
                full = os.path.join(root, name)
                relative = os.path.relpath(full, bundle).encode()
                size = os.path.getsize(full)
                archive.write(struct.pack(">i", len(relative)) + relative + struct.pack(">q", size))
                with open(full, "rb") as source:
                    while block := source.read(CHUNK):
                        archive.write(block)
        archive.write(struct.pack(">i", 0))


def push_pass(archive, cipher_path):
    """Plain secretstream encryption of the archive, 1 MiB chunks from disk."""
    started = time.perf_counter()
    key = nb.crypto_secretstream_xchacha20poly1305_keygen()
    state = nb.crypto_secretstream_xchacha20poly1305_state()
    header = nb.crypto_secretstream_xchacha20poly1305_init_push(state, key)
    size = os.path.getsize(archive)
    count = -(-size // CHUNK)
    with open(archive, "rb") as source, open(cipher_path, "wb") as sink:
        for index in range(count):
            tag = nb.crypto_secretstream_xchacha20poly1305_TAG_FINAL if index == count - 1 else \
                nb.crypto_secretstream_xchacha20poly1305_TAG_MESSAGE
            sink.write(nb.crypto_secretstream_xchacha20poly1305_push(state, source.read(CHUNK), None, tag))
    return time.perf_counter() - started, key, header, count


def pull_pass(cipher_path, key, header, count, plain_path):
    """Plain secretstream decryption of the chunks, read from disk."""
    started = time.perf_counter()
    state = nb.crypto_secretstream_xchacha20poly1305_state()
    nb.crypto_secretstream_xchacha20poly1305_init_pull(state, header, key)
    with open(cipher_path, "rb") as source, open(plain_path, "wb") as sink:
        for _ in range(count):
            plain, _ = nb.crypto_secretstream_xchacha20poly1305_pull(state, source.read(CHUNK + 17), None)
            sink.write(plain)
    return time.perf_counter() - started


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("executable", nargs="?", default=os.path.join(HERE, "..", "build", "bin", "HeskSablecrest"))
    parser.add_argument("--pairs", type=int, default=3)
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--sizes", default="20,200", help="session sizes in MB, comma-separated")
    arguments = parser.parse_args()
    executable = os.path.abspath(arguments.executable)

    with scratch_folder("vault-bench-", os.path.dirname(executable), arguments.keep) as scratch:
        upload_stub, upload_url = start_stub(True)
        store_stub, store_url = start_stub(False)
        try:
            receiver = Home(os.path.join(scratch, "receiver"), store_url, executable)
            receiver.vault({"action": "register", "recipientFile": os.path.join(scratch, "recipient.json")})
            with open(os.path.join(receiver.root, "data/Calderwick/Hesk Sablecrest/vault-device.json")) as device:
                device = json.load(device)
            sender = Home(os.path.join(scratch, "sender"), upload_url, executable)
            peaks = {}
            failed = False
            sizes = [int(size) for size in arguments.sizes.split(",")]
            for megabytes in sizes:
                bundle = os.path.join(scratch, f"take-{megabytes}.hesk")
                make_bundle(bundle, megabytes)
                archive = os.path.join(scratch, f"archive-{megabytes}.bin")
                write_archive(bundle, archive)
                size = os.path.getsize(archive)
                upload = {"action": "upload", "recipientFile": os.path.join(scratch, "recipient.json"),
                          "kind": "recording", "venueId": VENUE, "sessionDate": DATE, "source": bundle}
                session = control(store_url, "session", {"archiveFile": archive, "boxKey": device["boxKey"],
                                                         "deviceId": device["id"], "kind": "recording",
                                                         "venueId": VENUE, "sessionDate": DATE})["sessionId"]
                up_ratios, down_ratios, times = [], [], {"push": [], "upload": [], "pull": [], "download": []}
                for pair in range(arguments.pairs):
                    cipher = os.path.join(scratch, "cipher.bin")
                    push, key, header, count = push_pass(archive, cipher)
                    upload_time, _ = sender.vault(dict(upload))
                    pull = pull_pass(cipher, key, header, count, os.path.join(scratch, "plain.bin"))
                    destination = os.path.join(scratch, f"download-{megabytes}-{pair}")
                    download_time, _ = receiver.vault({"action": "download", "sessionId": session,
                                                       "destination": destination})
                    subprocess.run(["rm", "-rf", destination, cipher, os.path.join(scratch, "plain.bin")])
                    up_ratios.append(upload_time / push)
                    down_ratios.append(download_time / pull)
                    for name, value in (("push", push), ("upload", upload_time), ("pull", pull),
                                        ("download", download_time)):
                        times[name].append(value)
                up_peak = peak_rss(sender, dict(upload))
                destination = os.path.join(scratch, f"download-{megabytes}-rss")
                down_peak = peak_rss(receiver, {"action": "download", "sessionId": session,
                                                "destination": destination})
                subprocess.run(["rm", "-rf", destination])
                peaks[megabytes] = (up_peak, down_peak)
                median = {name: statistics.median(values) for name, values in times.items()}
                print(f"{megabytes} MB session ({size / 1e6:.1f} MB archive, {count} chunks):")
                print(f"  upload {median['upload']:.2f} s, plain push {median['push']:.2f} s, "
                      f"ratio {statistics.median(up_ratios):.2f} (pairs {', '.join(f'{r:.2f}' for r in up_ratios)})")
                print(f"  download {median['download']:.2f} s, plain pull {median['pull']:.2f} s, "
                      f"ratio {statistics.median(down_ratios):.2f} (pairs {', '.join(f'{r:.2f}' for r in down_ratios)})")
                print(f"  child peak RSS: upload {up_peak / 2**20:.1f} MiB, download {down_peak / 2**20:.1f} MiB")
            for index, name in enumerate(("upload", "download")):
                growth = peaks[max(sizes)][index] - peaks[min(sizes)][index]
                if growth > RSS_SLACK:
                    print(f"GOAL MISSED: {name} peak RSS grew by {growth / 2**20:.1f} MiB "
                          f"from {min(sizes)} MB to {max(sizes)} MB")
                    failed = True
            return 1 if failed else 0
        finally:
            for process in (upload_stub, store_stub):
                process.stdin.close()
                process.wait()


if __name__ == "__main__":
    sys.exit(main())
