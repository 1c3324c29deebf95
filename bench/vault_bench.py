#!/usr/bin/python3
"""Times encrypted vault uploads and downloads of a recording session.

A finalized recording bundle (ffmpeg-made WAV files and a saved manifest) of
about 25 MB and 100 MB is uploaded through the executable's vault process mode
(`HeskSablecrest --session-vault REQUEST`, as the vault window starts it) to
the loopback stub service (tests/vault/vault_stub.py), which for the upload
reads and drops each chunk body without parsing it. Its anchor is a plain
libsodium secretstream pass (PyNaCl, 1 MiB chunks read from disk, written to
disk) over the same archive bytes, in the same run. The download fetches a
session that the stub built from the same archive and is compared with a plain
pull pass over the same ciphertext chunks read from disk.

Everything runs on the same two processors (the script starts itself again
under `taskset -c`): the anchor, the child and the stubs. Rounds are paired
and interleaved, the order within a pair alternating; the medians of the times
and of the per-pair ratios are printed against the goal (at most 3 times the
anchor, each direction, at the largest size), with "GOAL MISSED" when missed.
Besides the wall times, each run's processor time is given: the child's own
(its work) and the stub's (what the child waited for), so that the work can be
told from the wait on a loaded machine. The child's peak resident memory
(wait4) is taken from every run; it must not grow from the smallest to the
largest session by more than 8 MiB ("GOAL MISSED" otherwise). The exit status
is 1 when a goal is missed.

Usage: vault_bench.py [HESK_EXECUTABLE] [--pairs N] [--sizes 25,100] [--cores 0,1] [--keep]
"""

import argparse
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

    def request_file(self, request):
        """Writes `request` with the account token as the private request
        file, as the window does; its path."""
        request["tokenFile"] = os.path.join(self.root, "account.token")
        path = os.path.join(self.root, "request.json")
        if os.path.exists(path):
            os.remove(path)
        descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(descriptor, json.dumps(request).encode())
        os.close(descriptor)
        return path

    def vault(self, request):
        """Runs one action; (seconds, standard output)."""
        path = self.request_file(request)
        started = time.perf_counter()
        wrapper = os.environ.get("VAULT_BENCH_WRAPPER", "").split()
        child = subprocess.Popen(wrapper + [self.executable, "--session-vault", path], env=self.env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = child.communicate()
        seconds = time.perf_counter() - started
        if child.returncode != 0:
            sys.exit(f"vault run failed: {err.decode().strip()}")
        return seconds, out.decode()


def stub_cpu(url):
    """The stub's processor time so far, in seconds."""
    import urllib.request
    with urllib.request.urlopen(f"{url}/_control/clock") as reply:
        return json.loads(reply.read())["cpu"]


def timed_run(home, request, stub_url):
    """One vault run, started as the window starts it: (wall seconds, the
    child's processor seconds, the stub's processor seconds meanwhile, the
    child's peak resident bytes)."""
    path = home.request_file(request)
    errors = os.path.join(home.root, "stderr.txt")
    stub_before = stub_cpu(stub_url)
    started = time.perf_counter()
    pid = os.posix_spawn(home.executable, [home.executable, "--session-vault", path], home.env,
                         file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
                                       (os.POSIX_SPAWN_OPEN, 2, errors, os.O_WRONLY | os.O_CREAT | os.O_TRUNC,
                                        0o600)])
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - started
    stub = stub_cpu(stub_url) - stub_before
    if os.waitstatus_to_exitcode(status) != 0:
        with open(errors) as text:
            sys.exit(f"vault run failed: {text.read().strip()}")
    return wall, usage.ru_utime + usage.ru_stime, stub, usage.ru_maxrss * 1024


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
    """Plain secretstream encryption of the archive, 1 MiB chunks from disk:
    (wall seconds, processor seconds, key, header, chunk count)."""
    started, cpu = time.perf_counter(), time.process_time()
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
    return time.perf_counter() - started, time.process_time() - cpu, key, header, count


def pull_pass(cipher_path, key, header, count, plain_path):
    """Plain secretstream decryption of the chunks, read from disk: (wall
    seconds, processor seconds)."""
    started, cpu = time.perf_counter(), time.process_time()
    state = nb.crypto_secretstream_xchacha20poly1305_state()
    nb.crypto_secretstream_xchacha20poly1305_init_pull(state, header, key)
    with open(cipher_path, "rb") as source, open(plain_path, "wb") as sink:
        for _ in range(count):
            plain, _ = nb.crypto_secretstream_xchacha20poly1305_pull(state, source.read(CHUNK + 17), None)
            sink.write(plain)
    return time.perf_counter() - started, time.process_time() - cpu


GOAL = 3.0


def pin(cores):
    """Starts this script again under `taskset -c CORES` unless it runs so."""
    wanted = {int(core) for core in cores.split(",")}
    if os.sched_getaffinity(0) != wanted:
        os.execvp("taskset", ["taskset", "-c", cores, sys.executable] + sys.argv)


def judge(name, ratios, largest):
    """The line that compares a median ratio with the goal."""
    ratio = statistics.median(ratios)
    verdict = "met" if ratio <= GOAL else "GOAL MISSED"
    scope = "" if largest else " (goal judged at the largest size)"
    return f"  {name} ratio {ratio:.2f} against the goal of at most {GOAL:g}: {verdict if largest else 'shown'}{scope}", \
        largest and ratio > GOAL


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("executable", nargs="?", default=os.path.join(HERE, "..", "build", "bin", "HeskSablecrest"))
    parser.add_argument("--pairs", type=int, default=5)
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--sizes", default="25,100", help="session sizes in MB, comma-separated")
    parser.add_argument("--cores", default="0,1", help="the two processors every side runs on")
    arguments = parser.parse_args()
    pin(arguments.cores)
    executable = os.path.abspath(arguments.executable)
    print(f"processors {arguments.cores}; load average {' '.join(f'{x:.1f}' for x in os.getloadavg())}", flush=True)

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
            sizes = sorted(int(size) for size in arguments.sizes.split(","))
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
                runs = {name: [] for name in ("push", "upload", "pull", "download")}
                up_ratios, down_ratios, up_cpu_ratios, down_cpu_ratios = [], [], [], []
                peak = [0, 0]
                cipher = os.path.join(scratch, "cipher.bin")
                plain = os.path.join(scratch, "plain.bin")
                for pair in range(arguments.pairs):
                    destination = os.path.join(scratch, f"download-{megabytes}-{pair}")

                    def anchor_up():
                        wall, cpu, key, header, count = push_pass(archive, cipher)
                        anchor_up.secrets = (key, header, count)
                        return wall, cpu

                    def route_up():
                        return timed_run(sender, dict(upload), upload_url)

                    def anchor_down():
                        return pull_pass(cipher, *anchor_up.secrets, plain)

                    def route_down():
                        return timed_run(receiver, {"action": "download", "sessionId": session,
                                                    "destination": destination}, store_url)

                    # The anchor goes first in even pairs, second in odd ones;
                    # the pull needs the push's ciphertext, so it follows it.
                    steps = [("push", anchor_up), ("upload", route_up), ("pull", anchor_down),
                             ("download", route_down)]
                    if pair % 2:
                        steps = [steps[1], steps[0], steps[3], steps[2]]
                    results = {name: step() for name, step in steps}
                    subprocess.run(["rm", "-rf", destination, cipher, plain])
                    for name, result in results.items():
                        runs[name].append(result)
                    up_ratios.append(results["upload"][0] / results["push"][0])
                    down_ratios.append(results["download"][0] / results["pull"][0])
                    up_cpu_ratios.append(results["upload"][1] / results["push"][1])
                    down_cpu_ratios.append(results["download"][1] / results["pull"][1])
                    peak = [max(peak[0], results["upload"][3]), max(peak[1], results["download"][3])]
                peaks[megabytes] = peak
                count = anchor_up.secrets[2]
                median = {name: [statistics.median(values) for values in zip(*results)]
                          for name, results in runs.items()}
                largest = megabytes == sizes[-1]
                print(f"{megabytes} MB session ({size / 1e6:.1f} MB archive, {count} chunks), "
                      f"{arguments.pairs} pairs, medians:")
                for route, anchor, ratios, cpu_ratios in (("upload", "push", up_ratios, up_cpu_ratios),
                                                          ("download", "pull", down_ratios, down_cpu_ratios)):
                    wall, cpu, stub, _ = median[route]
                    anchor_wall, anchor_cpu = median[anchor]
                    print(f"  {route} {wall:.3f} s (child processor {cpu:.3f} s, stub processor {stub:.3f} s); "
                          f"plain {anchor} {anchor_wall:.3f} s (processor {anchor_cpu:.3f} s)")
                    line, missed = judge(route, ratios, largest)
                    print(f"{line}; pairs {', '.join(f'{r:.2f}' for r in ratios)}")
                    print(f"  {route} processor-time ratio {statistics.median(cpu_ratios):.2f} "
                          f"(the child's work against the anchor's, without the waits)")
                    failed |= missed
                print(f"  child peak RSS: upload {peak[0] / 2**20:.1f} MiB, download {peak[1] / 2**20:.1f} MiB",
                      flush=True)
            for index, name in enumerate(("upload", "download")):
                growth = peaks[sizes[-1]][index] - peaks[sizes[0]][index]
                verdict = "flat" if growth <= RSS_SLACK else "GOAL MISSED"
                print(f"{name} peak RSS from {sizes[0]} MB to {sizes[-1]} MB: {growth / 2**20:+.1f} MiB "
                      f"(at most +{RSS_SLACK >> 20} MiB): {verdict}")
                failed |= growth > RSS_SLACK
            print(f"load average {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
            return 1 if failed else 0
        finally:
            for process in (upload_stub, store_stub):
                process.stdin.close()
                process.wait()


if __name__ == "__main__":
    sys.exit(main())
