// Fuzz target of fernlock_media_adapter over an in-memory caller stream.
//
// Input: four control bytes, the file, then (after a separator) the edits.
//   byte 0 % 4   0: read-only; 1: the input's edits ({} when it has none);
//                2: fixed edits from a small table (byte 1 picks the row);
//                3: a stream that misbehaves: byte 2 holds the most bytes per
//                   transfer (low four bits, plus one) and the kind of trouble
//                   (bits 4-5), byte 3 the operation and call it hits; the
//                   input's edits, else a fixed row when byte 1 is odd.
// Checks the header's promises and what an edit must keep:
// - one reply per call, never with a byte buffer;
// - a read-only call never asks for a write or a length change and leaves
//   the bytes as they were;
// - an edit that answers ok leaves a file that a read-only call answers ok
//   for, with the audio bytes unchanged (see audio_bytes); an edit that is
//   refused leaves the file as it was;
// - a stream that hands out few bytes per call gives the same reply and the
//   same file as one that hands out everything at once; a stream that fails
//   a call, is cancelled or answers more bytes than asked makes the reply a
//   failure.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"

namespace {

using namespace fuzz;

constexpr std::uint64_t kFourGiB = 4294967296;

// How the stream misbehaves, if at all.
enum class Trouble : std::uint8_t { None, FailCall, Cancel, OverReport };

// An application-side caller stream over bytes in memory.
struct MemoryStream {
    Bytes data;
    bool writable = false;
    std::size_t max_transfer = std::numeric_limits<std::size_t>::max();
    Trouble trouble = Trouble::None;
    std::uint32_t trouble_op = 0;  // FailCall: the operation that fails
    std::size_t trouble_at = 0;    // FailCall, OverReport: its nth call (1-based); Cancel: calls before

    std::uint64_t position = 0;
    std::size_t calls = 0;
    std::array<std::size_t, 6> per_op{};
    bool asked_to_change_read_only = false;
    bool misbehaved = false;  // an answer was a failure or a count above the one asked

    static std::int64_t callback(void* user_data, std::uint32_t op, std::int64_t offset, std::uint8_t* buffer,
                                 std::int64_t last) {
        return static_cast<MemoryStream*>(user_data)->answer(op, offset, buffer, last);
    }

    std::int64_t answer(std::uint32_t op, std::int64_t offset, std::uint8_t* buffer, std::int64_t last) {
        ++calls;
        const std::size_t nth = op < per_op.size() ? ++per_op[op] : 0;
        if ((op == FERNLOCK_STREAM_WRITE || op == FERNLOCK_STREAM_SET_LENGTH) && !writable) {
            asked_to_change_read_only = true;
            return -1;
        }
        if (trouble == Trouble::Cancel && calls > trouble_at) {
            misbehaved = true;
            return -1;
        }
        if (trouble == Trouble::FailCall && op == trouble_op && nth == trouble_at) {
            misbehaved = true;
            return -1;
        }
        const bool over = trouble == Trouble::OverReport && nth == trouble_at &&
                          (op == FERNLOCK_STREAM_READ || op == FERNLOCK_STREAM_WRITE);
        std::int64_t result = -1;
        switch (op) {
        case FERNLOCK_STREAM_READ: result = read(buffer, last); break;
        case FERNLOCK_STREAM_WRITE: result = write(buffer, last); break;
        case FERNLOCK_STREAM_SEEK: result = seek(offset, last); break;
        case FERNLOCK_STREAM_LENGTH: result = static_cast<std::int64_t>(data.size()); break;
        case FERNLOCK_STREAM_SET_LENGTH: result = set_length(offset); break;
        case FERNLOCK_STREAM_FLUSH: result = 0; break;
        default: break;
        }
        if (over && result >= 0) {
            misbehaved = true;
            return last + 1;
        }
        return result;
    }

    std::int64_t read(std::uint8_t* buffer, std::int64_t wanted) {
        if (wanted < 0 || (wanted > 0 && buffer == nullptr)) return -1;
        if (position >= data.size()) return 0;
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>({static_cast<std::uint64_t>(wanted), max_transfer, data.size() - position}));
        if (n > 0) std::memcpy(buffer, data.data() + position, n);
        position += n;
        return static_cast<std::int64_t>(n);
    }

    std::int64_t write(const std::uint8_t* buffer, std::int64_t offered) {
        if (offered < 0 || (offered > 0 && buffer == nullptr)) return -1;
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(offered), max_transfer));
        if (position + n > kFourGiB) return -1;
        if (position + n > data.size()) data.resize(static_cast<std::size_t>(position + n));
        if (n > 0) std::memcpy(data.data() + position, buffer, n);
        position += n;
        return static_cast<std::int64_t>(n);
    }

    std::int64_t seek(std::int64_t offset, std::int64_t origin) {
        std::int64_t base = 0;
        if (origin == 1) {
            base = static_cast<std::int64_t>(data.size());
        } else if (origin == 2) {
            base = static_cast<std::int64_t>(position);
        } else if (origin != 0) {
            return -1;
        }
        if ((offset > 0 && base > std::numeric_limits<std::int64_t>::max() - offset)) return -1;
        const std::int64_t target = base + offset;
        if (target < 0 || static_cast<std::uint64_t>(target) > kFourGiB) return -1;
        position = static_cast<std::uint64_t>(target);
        return target;
    }

    std::int64_t set_length(std::int64_t length) {
        if (length < 0 || static_cast<std::uint64_t>(length) > kFourGiB) return -1;
        // Memory is the fuzzer's limit: a file never grows by more than a
        // few tags here.
        if (static_cast<std::uint64_t>(length) > data.size() + (64u << 20)) return -1;
        data.resize(static_cast<std::size_t>(length));
        return 0;
    }
};

struct Run {
    Reply reply;
    MemoryStream stream;
};

// One adapter call over `file`; edits null for a read-only call.
void run_adapter(Run& run, ByteView file, const std::optional<std::string_view>& edits) {
    run.stream.data.assign(file.begin(), file.end());
    run.stream.writable = edits.has_value();
    const char* edits_pointer = edits ? (edits->empty() ? "" : edits->data()) : nullptr;
    fernlock_media_adapter(MemoryStream::callback, &run.stream, edits_pointer, edits ? edits->size() : 0,
                           record_reply, &run.reply);
    check_reply(run.reply, BytesRule::NullNever);
    if (!edits) {
        check(!run.stream.asked_to_change_read_only, "a read-only call asked to write or change the length");
        check(std::equal(run.stream.data.begin(), run.stream.data.end(), file.begin(), file.end()),
              "a read-only call changed the file");
    }
}

// Edits that every format can take or refuse cleanly.
constexpr std::array<std::string_view, 10> kFixedEdits = {
    R"({"title":"Fuzzed title"})",
    R"({"title":""})",
    R"({"artist":"A","album":"B","year":"2001","track":"3/12","genre":"Rock"})",
    R"({"comment":"c","disc":"1/2","bpm":"120","albumArtist":"X"})",
    R"({"__custom":{"FUZZ":"value"}})",
    R"({"__values":{"artist":["A","B"]}})",
    R"({"__artwork":[]})",
    R"({"title":"T","__custom":{"FUZZ":["a","b"]},"__values":{}})",
    R"({})",
    "GCF profile=generic\ntitle: GCF title\n",
};

// ---------------------------------------------------------------------------
// The audio that no tag edit may change

std::uint32_t be32(ByteView b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}
std::uint32_t le32(ByteView b, std::size_t at) {
    return (std::uint32_t{b[at + 3]} << 24) | (std::uint32_t{b[at + 2]} << 16) | (std::uint32_t{b[at + 1]} << 8) | b[at];
}
bool has(ByteView b, std::size_t at, std::string_view magic) {
    return at <= b.size() && b.size() - at >= magic.size() && std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
}

// The extent of the ID3v2 tag that starts the file as the engine's probe
// measures it; 0 when the file does not start with a tag the probe accepts.
std::size_t leading_tag_extent(ByteView file) {
    const std::int64_t extent = fernlock_legacy_header_probe(file.data(), std::min<std::size_t>(file.size(), 10));
    if (extent <= 0 || static_cast<std::uint64_t>(extent) > file.size()) return 0;
    return static_cast<std::size_t>(extent);
}

// The payload of the first chunk `id` of a chunk list from `at` (RIFF: sizes
// little-endian; IFF: big-endian; both padded to even sizes).
std::optional<ByteView> chunk_payload(ByteView file, std::size_t at, std::string_view id, bool little_endian) {
    while (at + 8 <= file.size()) {
        const std::uint64_t size = little_endian ? le32(file, at + 4) : be32(file, at + 4);
        if (has(file, at, id)) {
            if (size > file.size() - at - 8) return std::nullopt;
            return file.subspan(at + 8, static_cast<std::size_t>(size));
        }
        at += 8 + static_cast<std::size_t>(size) + (size & 1);
    }
    return std::nullopt;
}

// The payload of the first top-level MP4 `mdat` atom.
std::optional<ByteView> mdat_payload(ByteView file) {
    std::size_t at = 0;
    while (at + 8 <= file.size()) {
        std::uint64_t size = be32(file, at);
        std::size_t header = 8;
        if (size == 1) {
            if (at + 16 > file.size()) return std::nullopt;
            size = (std::uint64_t{be32(file, at + 8)} << 32) | be32(file, at + 12);
            header = 16;
        } else if (size == 0) {
            size = file.size() - at;
        }
        if (size < header || size > file.size() - at) return std::nullopt;
        if (has(file, at + 4, "mdat")) return file.subspan(at + header, static_cast<std::size_t>(size) - header);
        at += static_cast<std::size_t>(size);
    }
    return std::nullopt;
}

// The FLAC frames after the last metadata block.
std::optional<ByteView> flac_frames(ByteView file) {
    std::size_t at = leading_tag_extent(file);
    if (!has(file, at, "fLaC")) return std::nullopt;
    at += 4;
    while (at + 4 <= file.size()) {
        const bool last = (file[at] & 0x80) != 0;
        const std::size_t length = (std::size_t{file[at + 1]} << 16) | (std::size_t{file[at + 2]} << 8) | file[at + 3];
        at += 4;
        if (length > file.size() - at) return std::nullopt;
        at += length;
        if (last) return file.subspan(at);
    }
    return std::nullopt;
}

// The body of the "data" chunk of a CAF file (size -1: to the end).
std::optional<ByteView> caf_data(ByteView file) {
    std::size_t at = 8;
    while (at + 12 <= file.size()) {
        const std::uint64_t raw = (std::uint64_t{be32(file, at + 4)} << 32) | be32(file, at + 8);
        const std::uint64_t left = file.size() - at - 12;
        const std::uint64_t size = raw == ~std::uint64_t{0} && has(file, at, "data") ? left : raw;
        if (size > left) return std::nullopt;
        if (has(file, at, "data")) return file.subspan(at + 12, static_cast<std::size_t>(size));
        at += 12 + static_cast<std::size_t>(size);
    }
    return std::nullopt;
}

// The bytes of a file that hold its audio, as far as a tag edit must keep
// them byte for byte: for MPEG and ADTS streams everything after the leading
// tag (other tags and the trailing ID3v1 tail stay as they are), for FLAC the
// frames, for WAV, AIFF and MP4 the sample chunk, for CAF the data chunk.
// Ogg streams renumber their pages, so nothing is compared for them.
std::optional<ByteView> audio_bytes(ByteView file, std::string_view format) {
    if (format == "Mpeg" || format == "Aac") return file.subspan(leading_tag_extent(file));
    if (format == "Flac") return flac_frames(file);
    if (format == "Wav") return has(file, 0, "RIFF") ? chunk_payload(file, 12, "data", true) : std::nullopt;
    if (format == "Aiff") return has(file, 0, "FORM") ? chunk_payload(file, 12, "SSND", false) : std::nullopt;
    if (format == "Mp4") return mdat_payload(file);
    if (format == "Caf") return caf_data(file);
    return std::nullopt;
}

std::string format_of(const Reply& reply) {
    const Value* format = member(reply.value, "format");
    return format != nullptr && format->is_string() ? format->get<std::string>() : std::string();
}

// ---------------------------------------------------------------------------

void check_edit(ByteView file, std::string_view edits) {
    Run inspected;
    run_adapter(inspected, file, std::nullopt);

    Run edited;
    run_adapter(edited, file, edits);
    const Bytes& result = edited.stream.data;
    if (!edited.reply.ok) {
        check(std::equal(result.begin(), result.end(), file.begin(), file.end()),
              "a refused edit changed the file");
        return;
    }
    Run reread;
    run_adapter(reread, result, std::nullopt);
    if (!reread.reply.ok) fault("an edited file does not read again: " + reread.reply.error);

    const std::string format = format_of(inspected.reply.ok ? inspected.reply : edited.reply);
    if (const auto before = audio_bytes(file, format)) {
        const auto after = audio_bytes(result, format);
        check(after.has_value() && std::equal(before->begin(), before->end(), after->begin(), after->end()),
              "an edit changed the audio bytes of a " + format + " file");
    }
}

void check_misbehaving(ByteView file, const std::optional<std::string_view>& edits, std::uint8_t how,
                       std::uint8_t which) {
    Run steady;
    run_adapter(steady, file, edits);

    Run shaky;
    shaky.stream.max_transfer = 1 + (how & 0x0F);
    shaky.stream.trouble = static_cast<Trouble>((how >> 4) & 3);
    shaky.stream.trouble_op = which % 6;
    shaky.stream.trouble_at = which / 6;
    if (shaky.stream.trouble != Trouble::Cancel) shaky.stream.trouble_at += 1;
    run_adapter(shaky, file, edits);

    if (shaky.stream.misbehaved) {
        check(!shaky.reply.ok, "a failing, cancelled or over-counting stream answered ok");
        return;
    }
    check(shaky.reply.json == steady.reply.json, "short transfers changed the reply");
    check(shaky.stream.data == steady.stream.data, "short transfers changed the written file");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size < 4) return 0;
    const std::uint8_t mode = bytes[0] & 3;
    const auto parts = split(ByteView(bytes + 4, size - 4), 2);
    const ByteView file = parts[0];
    const std::optional<std::string_view> input_edits =
        parts.size() > 1 ? std::optional<std::string_view>(as_text(parts[1])) : std::nullopt;

    switch (mode) {
    case 0: {
        Run inspected;
        run_adapter(inspected, file, std::nullopt);
        break;
    }
    case 1: check_edit(file, input_edits.value_or("{}")); break;
    case 2: check_edit(file, kFixedEdits[bytes[1] % kFixedEdits.size()]); break;
    default: {
        // The input's edits, else a fixed row when byte 1 is odd, else none.
        std::optional<std::string_view> edits = input_edits;
        if (!edits && (bytes[1] & 1) != 0) edits = kFixedEdits[(bytes[1] >> 1) % kFixedEdits.size()];
        check_misbehaving(file, edits, bytes[2], bytes[3]);
        break;
    }
    }
    return 0;
}
