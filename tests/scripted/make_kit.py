#!/usr/bin/python3
"""Builds the input files of the scripted runs into one folder and checks
every file with ffprobe and a full decode.

    make_kit.py OUT

OUT/smoke/smoke.mp3     the MP3 of the smoke-fixture option
OUT/formats/            the format-fixtures folder, also "../formats/" beside the smoke MP3
OUT/chapters.m4a        the MP4 with both chapter representations, placed beside a chapter report
OUT/kit.json            every file's size and SHA-256; written last, so its presence means a whole kit

Every file comes from fixed tones, fixed lengths and bit-exact encoder and
muxer flags (ffmpeg, mpcenc), or from byte builders. The folder is built
beside OUT and moved into place only when every check passed.
"""

import concurrent.futures
import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "interop"))
import dsd_files as dsd  # noqa: E402
import silent_streams  # noqa: E402

sys.path.insert(0, HERE)
from scripted_common import FORMAT_PREFIX, FORMAT_SUFFIXES  # noqa: E402

SMOKE = os.path.join("smoke", "smoke.mp3")
CHAPTERS = "chapters.m4a"
MANIFEST = "kit.json"
PREFIX = FORMAT_PREFIX

# Two tones at -12 dBFS (amplitude 0.25), one per channel.
TONE_AMPLITUDE = 0.25


TONES = (440, 660)


def tone(rate, seconds, channels=2):
    exprs = [f"{TONE_AMPLITUDE}*sin(2*PI*{f}*t)" for f in TONES][:channels]
    return ["-f", "lavfi", "-i", f"aevalsrc=exprs={'|'.join(exprs)}:s={rate}:d={seconds}"]


BITEXACT = ["-fflags", "+bitexact", "-flags:a", "+bitexact", "-map_metadata", "-1"]

# The supported suffixes, each covered at least once. Every entry: file name
# after the prefix, how it is made, and what ffprobe must report of its first
# audio stream (codec, sample rate, channels, and where given the sample
# width) and how long it plays.
#   ("ffmpeg", encoder and muxer arguments, rate, channels)
#   ("id3", the same for an elementary stream that gets a leading ID3v2.4 tag)
#   ("mpcenc", rate)             Musepack SV8 from a WAV
#   ("bytes", builder)           written here byte by byte
SECONDS = 1
FORMATS = [
    ("MP3.mp3", ("ffmpeg", ["-c:a", "libmp3lame", "-b:a", "128k"], 44100, 2), "mp3"),
    ("FLAC.flac", ("ffmpeg", ["-c:a", "flac"], 44100, 2), "flac"),
    ("M4A.m4a", ("ffmpeg", ["-c:a", "aac", "-b:a", "96k"], 44100, 2), "aac"),
    ("M4B.m4b", ("ffmpeg", ["-c:a", "aac", "-b:a", "96k"], 44100, 2), "aac"),
    ("MP4.mp4", ("ffmpeg", ["-c:a", "aac", "-b:a", "96k"], 44100, 2), "aac"),
    # ADTS carries no tags of its own: the title is a leading ID3v2.4 tag.
    ("AAC.aac", ("id3", ["-c:a", "aac", "-b:a", "96k", "-f", "adts"], 44100, 2), "aac"),
    ("WAV.wav", ("ffmpeg", ["-c:a", "pcm_s16le"], 44100, 2), "pcm_s16le"),
    ("WAVE.wave", ("ffmpeg", ["-c:a", "pcm_s16le", "-f", "wav"], 44100, 2), "pcm_s16le"),
    # The AIFF muxer writes the title only into an "ID3 " chunk.
    ("AIF.aif", ("ffmpeg", ["-c:a", "pcm_s16be", "-write_id3v2", "1", "-f", "aiff"], 44100, 2), "pcm_s16be"),
    ("AIFF.aiff", ("ffmpeg", ["-c:a", "pcm_s16be", "-write_id3v2", "1", "-f", "aiff"], 44100, 2), "pcm_s16be"),
    # Little-endian samples make the muxer write AIFF-C ("sowt").
    ("AIFC.aifc", ("ffmpeg", ["-c:a", "pcm_s16le", "-write_id3v2", "1", "-f", "aiff"], 44100, 2), "pcm_s16le"),
    ("Vorbis.ogg", ("ffmpeg", ["-c:a", "libvorbis", "-q:a", "3"], 44100, 2), "vorbis"),
    ("OGA.oga", ("ffmpeg", ["-c:a", "libvorbis", "-q:a", "3", "-f", "ogg"], 44100, 2), "vorbis"),
    ("Opus.opus", ("ffmpeg", ["-c:a", "libopus", "-b:a", "64k"], 48000, 2), "opus"),
    ("Speex.spx", ("ffmpeg", ["-c:a", "libspeex", "-f", "ogg"], 16000, 2), "speex"),
    ("APE.ape", ("bytes", lambda: silent_streams.silent_ape(SECONDS, title=PREFIX + "APE")), "ape"),
    # The Musepack demuxer counts whole 1.67 s blocks: two seconds give a
    # duration above zero.
    ("MPC.mpc", ("mpcenc", 44100), "musepack8"),
    ("MP+.mp+", ("mpcenc", 44100), "musepack8"),
    ("WavPack.wv", ("ffmpeg", ["-c:a", "wavpack"], 44100, 2), "wavpack"),
    ("WMA.wma", ("ffmpeg", ["-c:a", "wmav2", "-b:a", "128k"], 44100, 2), "wmav2"),
    ("ASF.asf", ("ffmpeg", ["-c:a", "wmav2", "-b:a", "128k", "-f", "asf"], 44100, 2), "wmav2"),
    ("CAF.caf", ("ffmpeg", ["-c:a", "alac", "-f", "caf"], 44100, 2), "alac"),
    ("DSF.dsf", ("bytes", lambda: dsd.dsf(samples=2822400 * SECONDS,
                                          tag=dsd.id3v24([("TIT2", PREFIX + "DSF")]))), "dsd_lsbf_planar"),
    # A native DIIN title, no ID3 chunk.
    ("DFF Native.dff", ("bytes", lambda: dsd.dsd_dff(native=("Sablecrest Test",), seconds=SECONDS)), "dsd_msbf"),
    ("MP2.mp2", ("id3", ["-c:a", "mp2", "-b:a", "192k", "-f", "mp2"], 44100, 2), "mp2"),
    ("MP2 MPEG2.mp2", ("id3", ["-c:a", "mp2", "-b:a", "96k", "-f", "mp2"], 24000, 2), "mp2"),
    ("AC3.ac3", ("id3", ["-c:a", "ac3", "-b:a", "192k", "-f", "ac3"], 44100, 2), "ac3"),
    ("AC3 48k.ac3", ("id3", ["-c:a", "ac3", "-b:a", "192k", "-f", "ac3"], 48000, 2), "ac3"),
    ("EAC3.eac3", ("id3", ["-c:a", "eac3", "-b:a", "192k", "-f", "eac3"], 48000, 2), "eac3"),
    ("EC3.ec3", ("id3", ["-c:a", "eac3", "-b:a", "192k", "-f", "eac3"], 48000, 2), "eac3"),
    ("TTA PCM16.tta", ("id3", ["-c:a", "tta", "-sample_fmt", "s16", "-f", "tta"], 44100, 2), ("tta", 16)),
    ("TTA PCM24.tta", ("id3", ["-c:a", "tta", "-sample_fmt", "s32", "-bits_per_raw_sample", "24", "-f", "tta"],
                       44100, 2), ("tta", 24)),
    ("TAK 2_2_0.tak", ("bytes", lambda: silent_streams.silent_tak(SECONDS)), "tak"),
    ("TAK No Last Frame.tak", ("bytes", lambda: silent_streams.silent_tak(SECONDS, last_frame_block=False)), "tak"),
]
MPC_SECONDS = 2
# The title a reader finds in each file: the file name after the prefix,
# without its suffix, behind the prefix, except where listed. The TAK files
# carry no tag: the rich run's Save Copy must keep each whole as its prefix,
# and a trailing tag would be rewritten.
TITLES = {"DFF Native.dff": "Sablecrest Test", "TAK 2_2_0.tak": None, "TAK No Last Frame.tak": None}
# Lossless streams decode to exactly their length; lossy ones to about it.
LOSSLESS = {"flac", "pcm_s16le", "pcm_s16be", "wavpack", "alac", "tta", "tak", "ape"}

# What the runs look up by name in the formats folder, and every suffix the
# program opens (the list the format run filters by).
NAMED = ["DFF Native.dff", "MP2.mp2", "MP2 MPEG2.mp2", "AC3.ac3", "AC3 48k.ac3", "EAC3.eac3", "TTA PCM16.tta",
         "TTA PCM24.tta", "TAK 2_2_0.tak", "TAK No Last Frame.tak"]
SUFFIXES = sorted(FORMAT_SUFFIXES)

# The smoke MP3: 8 s of the two tones, a LAME gapless header, and a leading
# ID3v2.4 tag with exactly these frames. No title, artist or picture: the rich
# run adds two artist values and a picture and reads back exactly those.
SMOKE_RATE = 44100
SMOKE_FRAMES = 8 * SMOKE_RATE
SMOKE_TAG = [("TALB", "Example Album"), ("TDRC", "2024"), ("TRCK", "1"), ("TCON", "Electronic")]
SMOKE_PADDING = 1024

CHAPTER_TITLES = ["Opening", "Middle"]
# The chapters start at 0 and 1 s; the last runs to the end. The run's
# reviewed edit moves starts to 2 and 4 s, which must lie before the end.
CHAPTER_SECONDS = 6


class KitError(Exception):
    pass


def run(args, stdin=None):
    result = subprocess.run(args, input=stdin, capture_output=True, timeout=120)
    if result.returncode != 0:
        raise KitError(f"{args[0]} failed ({result.returncode}): {' '.join(args)}\n"
                       + result.stderr.decode(errors="replace"))
    return result.stdout


def ffmpeg(*args):
    return run(["ffmpeg", "-nostdin", "-v", "error", "-y", *args])


# ---------------------------------------------------------------------------
# Making


def make_format(folder, scratch, entry):
    name, (kind, *how), _ = entry
    path = os.path.join(folder, PREFIX + name)
    title = ["-metadata", "title=" + PREFIX + name.rsplit(".", 1)[0]]
    if kind == "ffmpeg":
        args, rate, channels = how
        ffmpeg(*tone(rate, SECONDS, channels), *BITEXACT, *title, *args, path)
    elif kind == "id3":
        args, rate, channels = how
        raw = os.path.join(scratch, name)
        ffmpeg(*tone(rate, SECONDS, channels), *BITEXACT, *args, raw)
        tag = dsd.id3v24([("TIT2", PREFIX + name.rsplit(".", 1)[0]), ("TPE1", "Sablecrest")], padding=64)
        write(path, tag + read(raw))
    elif kind == "mpcenc":
        (rate,) = how
        wav = os.path.join(scratch, name + ".wav")
        ffmpeg(*tone(rate, MPC_SECONDS), *BITEXACT, "-c:a", "pcm_s16le", wav)
        run(["mpcenc", "--silent", "--overwrite", "--standard", "--tag", "Title=" + PREFIX + name.rsplit(".", 1)[0],
             wav, path])
    elif kind == "bytes":
        (builder,) = how
        write(path, builder())
    else:
        raise KitError(f"unknown kind {kind}")
    return path


def make_smoke(path, scratch):
    """Encodes without any tag (the muxer's own would carry an encoder
    frame), then puts the ID3v2.4 tag in front. The encoder writes into a
    file: it completes the Info header by seeking back."""
    mp3 = os.path.join(scratch, "smoke.mp3")
    ffmpeg(*tone(SMOKE_RATE, 8), *BITEXACT, "-c:a", "libmp3lame", "-b:a", "128k", "-id3v2_version", "0",
           "-write_id3v1", "0", "-write_xing", "1", "-f", "mp3", mp3)
    write(path, dsd.id3v24(SMOKE_TAG, padding=SMOKE_PADDING) + read(mp3))


def make_chapters(path, scratch):
    metadata = os.path.join(scratch, "chapters.txt")
    lines = [";FFMETADATA1"]
    for index, title in enumerate(CHAPTER_TITLES):
        end = (index + 1) * 1000 if index + 1 < len(CHAPTER_TITLES) else CHAPTER_SECONDS * 1000
        lines += ["[CHAPTER]", "TIMEBASE=1/1000", f"START={index * 1000}", f"END={end}",
                  f"title={title}"]
    with open(metadata, "w") as out:
        out.write("\n".join(lines) + "\n")
    ffmpeg(*tone(44100, CHAPTER_SECONDS), "-f", "ffmetadata", "-i", metadata, "-map", "0:a", "-map_chapters", "1",
           "-fflags", "+bitexact", "-flags:a", "+bitexact", "-c:a", "aac", "-b:a", "96k", "-f", "ipod", path)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as out:
        out.write(data)


# ---------------------------------------------------------------------------
# Checking


def probe(path):
    out = run(["ffprobe", "-v", "error", "-print_format", "json", "-show_format", "-show_streams", "-show_chapters",
               path])
    return json.loads(out)


def decode(path, rate):
    """Decodes the first audio stream whole, with the decoders' CRC checks
    on; any message fails. Answers the number of decoded frames at `rate`."""
    result = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-err_detect", "crccheck", "-i", path,
                             "-map", "0:a:0", "-ac", "2", "-ar", str(rate), "-f", "s16le", "-"],
                            capture_output=True, timeout=120)
    if result.returncode != 0 or result.stderr:
        raise KitError(f"{path} does not decode cleanly: " + result.stderr.decode(errors="replace"))
    return len(result.stdout) // 4, result.stdout


def duration_of(info):
    """The length a player learns from ffprobe: the container's, else the stream's."""
    for value in (info.get("format", {}).get("duration"), audio_stream(info).get("duration")):
        try:
            if value is not None and float(value) > 0:
                return float(value)
        except ValueError:
            pass
    return 0.0


def audio_stream(info):
    streams = [s for s in info.get("streams", []) if s.get("codec_type") == "audio"]
    return streams[0] if streams else {}


def check_format(path, entry):
    name, (kind, *how), codec = entry
    codec, bits = codec if isinstance(codec, tuple) else (codec, None)
    info = probe(path)
    stream = audio_stream(info)
    seconds = MPC_SECONDS if kind == "mpcenc" else SECONDS
    problems = []
    if stream.get("codec_name") != codec:
        problems.append(f"codec {stream.get('codec_name')!r}, expected {codec!r}")
    if bits and stream.get("bits_per_raw_sample") != str(bits):
        problems.append(f"{stream.get('bits_per_raw_sample')} bits per sample, expected {bits}")
    if kind in ("ffmpeg", "id3") and (int(stream.get("sample_rate", 0)), stream.get("channels")) != tuple(how[1:]):
        problems.append(f"rate and channels {stream.get('sample_rate')}/{stream.get('channels')}, expected {how[1:]}")
    duration = duration_of(info)
    if not 0 < duration <= seconds + 0.1:
        problems.append(f"duration {duration}, expected above 0 and about {seconds} s")
    if codec in LOSSLESS:
        rate = int(stream.get("sample_rate", 0))
        frames, _ = decode(path, rate)
        if frames != rate * seconds:
            problems.append(f"decodes to {frames} frames, expected {rate * seconds}")
    else:
        frames, _ = decode(path, 8000)
        if not seconds * 0.95 <= frames / 8000 <= seconds + 0.1:
            problems.append(f"decodes to {frames / 8000:.3f} s, expected {seconds} s")
    title = TITLES.get(name, PREFIX + name.rsplit(".", 1)[0])
    tags = {k.lower(): v for k, v in {**stream.get("tags", {}), **info.get("format", {}).get("tags", {})}.items()}
    found = tags.get("title")
    if found != title:
        problems.append(f"title {found!r}, expected {title!r}")
    if kind == "id3":
        with open(path, "rb") as f:
            if f.read(4) != b"ID3\x04":
                problems.append("no leading ID3v2.4 tag")
    if problems:
        raise KitError(f"{os.path.basename(path)}: " + "; ".join(problems))


def id3_frames(data):
    """(version, flags, frame ids with their text, tag size) of a leading ID3v2 tag."""
    if data[:3] != b"ID3":
        raise KitError("no leading ID3v2 tag")
    size = (data[6] << 21) | (data[7] << 14) | (data[8] << 7) | data[9]
    pos, end, frames = 10, 10 + size, []
    while pos + 10 <= end and data[pos] != 0:
        fid = data[pos:pos + 4].decode("latin-1")
        n = (data[pos + 4] << 21) | (data[pos + 5] << 14) | (data[pos + 6] << 7) | data[pos + 7]
        payload = data[pos + 10:pos + 10 + n]
        frames.append((fid, payload[1:].decode("utf-8") if payload[:1] == b"\3" else payload))
        pos += 10 + n
    return data[3], data[5], frames, end


def check_smoke(path):
    with open(path, "rb") as f:
        data = f.read()
    version, flags, frames, audio = id3_frames(data)
    if (version, flags) != (4, 0):
        raise KitError(f"smoke tag is ID3v2.{version} with flags {flags:#x}, expected ID3v2.4 without flags")
    if frames != SMOKE_TAG:
        raise KitError(f"smoke tag frames {frames}, expected {SMOKE_TAG}")
    if data[-128:-125] == b"TAG":
        raise KitError("smoke MP3 ends with an ID3v1 tag")
    # The first frame is the Info header with the LAME extension: the encoder
    # delay and padding that make the decode exact.
    first = data[audio:audio + 417]
    info = first.find(b"Info")
    # Frame count, byte count, table of contents and quality: the LAME
    # extension follows at 120.
    if first[:2] != b"\xff\xfb" or info < 0 or first[info + 4:info + 8] != b"\0\0\0\x0f" \
            or first[info + 120:info + 124] not in (b"LAME", b"Lavf", b"Lavc"):
        raise KitError("smoke MP3 lacks its Info and LAME headers")
    gap = int.from_bytes(first[info + 141:info + 144], "big")
    if gap >> 12 == 0 or gap & 0xFFF == 0:
        raise KitError(f"smoke MP3 gapless fields are {gap >> 12} and {gap & 0xFFF}")
    info = probe(path)
    stream = audio_stream(info)
    if (stream.get("codec_name"), stream.get("sample_rate"), stream.get("channels")) != ("mp3", "44100", 2):
        raise KitError(f"smoke MP3 stream {stream}")
    # The container's length counts whole MPEG frames (what a player shows as
    # 0:08); the decode drops the encoder's delay and padding to exactly 8 s.
    if not 8.0 <= duration_of(info) < 8.1:
        raise KitError(f"smoke MP3 lasts {duration_of(info)} s, expected 0:08")
    frames, pcm = decode(path, SMOKE_RATE)
    if frames != SMOKE_FRAMES:
        raise KitError(f"smoke MP3 decodes to {frames} frames, expected {SMOKE_FRAMES}")
    samples = memoryview(pcm).cast("h")
    for channel, frequency in enumerate(TONES):
        values = samples[channel::2]
        peak = max(abs(v) for v in values) / 32768
        if not 0.22 <= peak <= 0.28:  # about -12 dBFS
            raise KitError(f"smoke MP3 channel {channel} peaks at {peak:.3f} of full scale")
        # A tone of f Hz crosses zero 2f times a second.
        crossings = sum(1 for a, b in zip(values, values[1:]) if (a < 0) != (b < 0))
        if abs(crossings / 8 - 2 * frequency) > 0.01 * 2 * frequency:
            raise KitError(f"smoke MP3 channel {channel} is not a {frequency} Hz tone ({crossings} zero crossings)")


def atoms(data, start, end):
    """The (type, start, end) of each atom between start and end."""
    out = []
    while start + 8 <= end:
        size, kind = struct.unpack(">I4s", data[start:start + 8])
        if size < 8 or start + size > end:
            raise KitError(f"bad atom {kind} at {start}")
        out.append((kind, start, start + size))
        start += size
    return out


def child(data, parent, kind):
    found = [a for a in atoms(data, parent[1] + 8, parent[2]) if a[0] == kind]
    if not found:
        raise KitError(f"no {kind} in {parent[0]} at {parent[1]}")
    return found[0]


def path_atom(data, parent, *kinds):
    for kind in kinds:
        parent = child(data, parent, kind)
    return parent


def check_chapters(path):
    """The layout the chapter run seeds its damaged copies from: the text
    samples first in mdat (byte 44 is the first sample's length byte), the
    audio track's chapter reference to the text track, and the Nero list as
    the file's last atom, holding the last "Opening" after its length byte."""
    with open(path, "rb") as f:
        data = f.read()
    top = atoms(data, 0, len(data))
    if [a[0] for a in top] != [b"ftyp", b"free", b"mdat", b"moov"]:
        raise KitError(f"chapters.m4a top level is {[a[0] for a in top]}")
    mdat, moov = top[2], top[3]
    if mdat[1] + 8 != 44:
        raise KitError(f"mdat data starts at {mdat[1] + 8}, expected 44")
    tracks = [a for a in atoms(data, moov[1] + 8, moov[2]) if a[0] == b"trak"]
    handlers = [data[path_atom(data, t, b"mdia", b"hdlr")[1] + 16:][:4] for t in tracks]
    if handlers != [b"soun", b"text"]:
        raise KitError(f"chapters.m4a tracks are {handlers}, expected sound then text")
    text_id = struct.unpack(">I", data[path_atom(data, tracks[1], b"tkhd")[1] + 20:][:4])[0]
    chap = path_atom(data, tracks[0], b"tref", b"chap")
    references = struct.unpack(f">{(chap[2] - chap[1] - 8) // 4}I", data[chap[1] + 8:chap[2]])
    if references != (text_id,):
        raise KitError(f"chapter references {references}, expected the text track {text_id}")
    stco = path_atom(data, tracks[1], b"mdia", b"minf", b"stbl", b"stco")
    first_chunk = struct.unpack(">I", data[stco[1] + 16:stco[1] + 20])[0]
    first_title = CHAPTER_TITLES[0].encode()
    if first_chunk != 44 or data[44:46] != struct.pack(">H", len(first_title)) \
            or data[46:46 + len(first_title)] != first_title:
        raise KitError(f"the first text sample is not at 44: chunk {first_chunk}, bytes {data[44:56]!r}")
    chpl = path_atom(data, moov, b"udta", b"chpl")
    if chpl[2] != len(data):
        raise KitError("the Nero chapter list is not the file's last atom")
    body = data[chpl[1] + 8:chpl[2]]
    pos = 5 if body[0] == 0 else 9  # version, flags, and for version 1 four reserved bytes
    count, pos, titles = body[pos - 1], pos, []
    for _ in range(count):
        length = body[pos + 8]
        titles.append(body[pos + 9:pos + 9 + length].decode())
        pos += 9 + length
    if titles != CHAPTER_TITLES:
        raise KitError(f"Nero chapter list holds {titles}")
    last = data.rfind(first_title)
    if not chpl[1] < last < chpl[2] or data[last - 1] != len(first_title):
        raise KitError(f"the last {first_title!r} is at {last}, not the Nero list's first title")
    info = probe(path)
    streams = [s.get("codec_type") for s in info["streams"]]
    chapters = [(c["start_time"], c.get("tags", {}).get("title")) for c in info.get("chapters", [])]
    if streams != ["audio", "data"] or chapters != [("0.000000", "Opening"), ("1.000000", "Middle")]:
        raise KitError(f"ffprobe reads streams {streams} and chapters {chapters}")
    decode(path, 44100)


# ---------------------------------------------------------------------------


def build(root):
    scratch = os.path.join(root, ".scratch")
    folders = [os.path.join(root, "smoke"), os.path.join(root, "formats"), scratch]
    for folder in folders:
        os.makedirs(folder)
    formats = folders[1]

    def one_format(entry):
        path = make_format(formats, scratch, entry)
        check_format(path, entry)
        return path

    def smoke():
        make_smoke(os.path.join(root, SMOKE), scratch)
        check_smoke(os.path.join(root, SMOKE))

    def chapters():
        make_chapters(os.path.join(root, CHAPTERS), scratch)
        check_chapters(os.path.join(root, CHAPTERS))

    workers = min(4, os.cpu_count() or 1)
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        jobs = [pool.submit(smoke), pool.submit(chapters)] + [pool.submit(one_format, e) for e in FORMATS]
        for job in jobs:
            job.result()
    shutil.rmtree(scratch)

    names = sorted(os.listdir(formats))
    suffixes = {name.rsplit(".", 1)[1] for name in names if name.startswith(PREFIX)}
    if missing := [s for s in SUFFIXES if s not in suffixes]:
        raise KitError(f"no fixture for {missing}")
    if len(names) < 31 or any(not n.startswith(PREFIX) for n in names):
        raise KitError(f"the formats folder holds {names}")
    if missing := [n for n in NAMED if PREFIX + n not in names]:
        raise KitError(f"missing named fixtures {missing}")

    files = {}
    for folder, _, entries in os.walk(root):
        for entry in entries:
            path = os.path.join(folder, entry)
            with open(path, "rb") as f:
                data = f.read()
            files[os.path.relpath(path, root)] = {"size": len(data), "sha256": hashlib.sha256(data).hexdigest()}
    write(os.path.join(root, MANIFEST), json.dumps({"files": files}, indent=1, sort_keys=True).encode())


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    out = os.path.abspath(sys.argv[1])
    parent = os.path.dirname(out)
    os.makedirs(parent, exist_ok=True)
    began = time.monotonic()
    staging = tempfile.mkdtemp(prefix=".kit-", dir=parent)
    try:
        build(staging)
        if os.path.exists(out):
            shutil.rmtree(out)
        os.rename(staging, out)
    except KitError as error:
        print(f"FAIL {error}")
        return 1
    finally:
        if os.path.exists(staging):
            shutil.rmtree(staging)
    print(f"kit built in {time.monotonic() - began:.1f} s: {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
