/*
 * Turns a leading ID3v2.2, v2.3 or v2.4 tag into an ordinary v2.3 or v2.4 tag model, then shows it
 * or converts it. read_legacy_tag peels the source layers in a fixed order: footer, whole-tag
 * unsynchronization, extended header, then each frame through normalise_frame. Both the review and
 * the plan start from its LegacyTag, whose frames, source identifiers and frame notes share one
 * index. The plan hands the normalised tag to the converter, annotates the converter's rows by
 * that index, and withholds the bytes until normalization and the archive choice are settled.
 * Structural errors end the read with a message; no partial tag is returned.
 */
#include "compat/legacy.h"

#include <algorithm>
#include <array>
#include <utility>

#include "compat/archive.h"
#include "compat/converter.h"
#include "id3/legacy_header.h"
#include "id3/text.h"
#include "id3/unsync.h"
#include "id3/writer.h"
#include "rich/inspection.h"

namespace fernlock::compat {

namespace {

using id3::ByteView;
using id3::Bytes;
using json::Json;

struct V22Mapping {
    std::string_view from;
    std::string_view to;
};

// The targets are v2.3 names such as TYER and IPLS, because a version 2 source is normalised to
// version 3. Keep the array size equal to the number of rows: a larger size would leave empty
// pairs at the end, and an empty identifier would then match one.
constexpr std::array<V22Mapping, 62> kV22Ids{{
    {"BUF", "RBUF"}, {"CNT", "PCNT"}, {"COM", "COMM"}, {"CRA", "AENC"}, {"ETC", "ETCO"}, {"EQU", "EQUA"},
    {"GEO", "GEOB"}, {"IPL", "IPLS"}, {"LNK", "LINK"}, {"MCI", "MCDI"}, {"MLL", "MLLT"}, {"PIC", "APIC"},
    {"POP", "POPM"}, {"REV", "RVRB"}, {"RVA", "RVAD"}, {"SLT", "SYLT"}, {"STC", "SYTC"}, {"TAL", "TALB"},
    {"TBP", "TBPM"}, {"TCM", "TCOM"}, {"TCO", "TCON"}, {"TCR", "TCOP"}, {"TDA", "TDAT"}, {"TDY", "TDLY"},
    {"TEN", "TENC"}, {"TFT", "TFLT"}, {"TIM", "TIME"}, {"TKE", "TKEY"}, {"TLA", "TLAN"}, {"TLE", "TLEN"},
    {"TMT", "TMED"}, {"TOA", "TOPE"}, {"TOF", "TOFN"}, {"TOL", "TOLY"}, {"TOR", "TORY"}, {"TOT", "TOAL"},
    {"TP1", "TPE1"}, {"TP2", "TPE2"}, {"TP3", "TPE3"}, {"TP4", "TPE4"}, {"TPA", "TPOS"}, {"TPB", "TPUB"},
    {"TRC", "TSRC"}, {"TRD", "TRDA"}, {"TRK", "TRCK"}, {"TSI", "TSIZ"}, {"TSS", "TSSE"}, {"TT1", "TIT1"},
    {"TT2", "TIT2"}, {"TT3", "TIT3"}, {"TXT", "TEXT"}, {"TXX", "TXXX"}, {"TYE", "TYER"}, {"UFI", "UFID"},
    {"ULT", "USLT"}, {"WAF", "WOAF"}, {"WAR", "WOAR"}, {"WAS", "WOAS"}, {"WCM", "WCOM"}, {"WCP", "WCOP"},
    {"WPB", "WPUB"}, {"WXX", "WXXX"},
}};

constexpr std::string_view kArchiveRowNote =
    "Normalized frame archived privately; exact input bytes require the complete source archive";
constexpr std::string_view kArchiveScope =
    "Complete original leading tag bytes only; audio/trailers are not included. Private archive is not "
    "player-readable.";

bool is_frame_id_char(std::uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Big-endian read of `count` bytes, which must be at most 4 to fit the result. The bytes 00 01 02
// give 258.
std::uint32_t read_be(const std::uint8_t* p, int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) value = (value << 8) | p[i];
    return value;
}

std::string frame_note(std::size_t index, std::string_view what) {
    return "Frame " + std::to_string(index) + " " + std::string(what);
}

// The v2.2 PIC layout (encoding, 3-letter image format, picture type, ...)
// as an APIC payload. An unknown image format keeps the payload and flags the
// record, since its MIME type cannot be named without guessing.
Result<bool> convert_v22_picture(Bytes& payload, std::uint8_t& status) {
    // Five bytes cover the encoding, the three format letters and the picture type, so the fixed
    // offsets below stay inside the payload.
    if (payload.size() < 5) return fail("Truncated v2.2 picture header");
    const std::string_view format(reinterpret_cast<const char*>(payload.data() + 1), 3);
    std::string_view mime;
    if (format == "PNG") {
        mime = "image/png";
    } else if (format == "JPG") {
        mime = "image/jpeg";
    } else if (format == "-->") {
        mime = "-->";
    } else {
        // The caller passes its frame status by reference, so this value ends up in the record's
        // flags. The payload stays in its v2.2 layout, and false is not an error.
        status = 0x80;
        return false;
    }
    Bytes converted;
    converted.reserve(payload.size() + mime.size() + 1);
    converted.push_back(payload[0]);
    converted.insert(converted.end(), mime.begin(), mime.end());
    converted.push_back(0);
    // Copying resumes at byte 4, the picture type, which skips the three format letters. A
    // 100-byte PNG payload becomes 1 + 9 + 1 + 96 = 107 bytes.
    converted.insert(converted.end(), payload.begin() + 4, payload.end());
    payload = std::move(converted);
    return true;
}

// Removes what only the source frame layout needed; the notes of this frame
// are appended to `notes`.
Status normalise_frame(std::uint8_t version, std::uint8_t header_flags, std::size_t index, Bytes& payload,
                       std::uint8_t& format, std::vector<std::string>& notes) {
    // In v2.4 the header bit 0x80 or the frame's own bit 0x02 is enough to decode. This has to
    // come first: the group byte and the length indicator are read from the decoded payload, and
    // the indicator is compared with a decoded length.
    if (version == 4 && ((header_flags & 0x80) != 0 || (format & 0x02) != 0)) {
        auto decoded = id3::decode_unsynchronization(payload);
        if (!decoded) return fail(decoded.take_error());
        payload = std::move(decoded).value();
        notes.push_back(frame_note(index, "unsynchronization is decoded"));
        format &= static_cast<std::uint8_t>(~0x02);
    }
    // The compression and encryption bits sit in different places: 0x80 and 0x40 in v2.3, 0x08 and
    // 0x04 in v2.4. A version 2 frame has no flag bytes, so its mask is 0 and the test cannot
    // match.
    const std::uint8_t opaque_bits = version == 3 ? 0xC0 : version == 4 ? 0x0C : 0;
    if ((format & opaque_bits) != 0) {
        // Group byte, sizes and method stay: they belong to the undecoded data.
        notes.push_back(frame_note(index, "is compressed/encrypted; archive or discard is required"));
        return {};
    }
    // The group byte precedes the length indicator, so it must be removed first. A decoded v2.4
    // payload of 25 bytes with both loses 1, then 4, and the indicator must read 20.
    const std::uint8_t grouping_bit = version == 3 ? 0x20 : version == 4 ? 0x40 : 0;
    if ((format & grouping_bit) != 0) {
        if (payload.empty()) return fail("Missing grouping identity");
        const std::uint8_t group = payload.front();
        payload.erase(payload.begin());
        notes.push_back(frame_note(index, "grouping identity " + std::to_string(group) + " is removed"));
        format &= static_cast<std::uint8_t>(~grouping_bit);
    }
    if (version == 4 && (format & 0x01) != 0) {
        if (payload.size() < 4) return fail("Missing data length indicator");
        auto indicated = id3::read_syncsafe_u32(ByteView(payload).first(4));
        if (!indicated) return fail(indicated.take_error());
        payload.erase(payload.begin(), payload.begin() + 4);
        // The comparison runs after the four indicator bytes are erased, since the indicator
        // counts the data that follows it.
        if (*indicated != payload.size()) return fail("Data length indicator mismatch");
        notes.push_back(frame_note(index, "validated data length indicator is removed"));
        format &= static_cast<std::uint8_t>(~0x01);
    }
    return {};
}

// The text of the first unflagged COMM frame with an empty description.
std::optional<std::string> first_plain_comment(const std::vector<id3::Id3Frame>& frames) {
    for (const auto& frame : frames) {
        // Flagged frames are passed over because their payload may still be compressed or
        // encrypted. A comment that cannot be parsed or decoded is likewise skipped, not reported,
        // and the search goes on.
        if (frame.id != "COMM" || frame.flags[0] != 0 || frame.flags[1] != 0) continue;
        auto comment = id3::parse_comment_frame(frame.payload);
        if (!comment) continue;
        const std::uint8_t encoding = frame.payload[0];
        auto description = id3::decode_id3_text_inheriting_bom(comment->description, encoding, comment->description);
        if (!description || !description->empty()) continue;
        // The text is decoded with the description at hand, so that a byte order mark found only
        // there also settles the byte order of the text.
        auto text = id3::decode_id3_text_inheriting_bom(comment->text, encoding, comment->description);
        if (!text) continue;
        return std::move(text).value();
    }
    return std::nullopt;
}

// Takes one page of a list. With 1000 values, first 512 and count 512, the end is clamped to 1000
// and 488 values are returned; a start past the end gives an empty array.
Json string_array(const std::vector<std::string>& values, std::size_t first, std::size_t count) {
    Json out = Json::array();
    const std::size_t end = std::min(values.size(), first + count);
    for (std::size_t i = first; i < end; ++i) out.push_back(values[i]);
    return out;
}

// Paging applies to the outer list, one entry per frame; the notes of a listed frame are given in
// full.
Json note_lists(const std::vector<std::vector<std::string>>& lists, std::size_t first, std::size_t count) {
    Json out = Json::array();
    const std::size_t end = std::min(lists.size(), first + count);
    for (std::size_t i = first; i < end; ++i) out.push_back(string_array(lists[i], 0, lists[i].size()));
    return out;
}

}  // namespace

std::optional<std::string_view> map_v22_frame_id(std::string_view v22_id) {
    for (const auto& mapping : kV22Ids) {
        if (mapping.from == v22_id) return mapping.to;
    }
    return std::nullopt;
}

Result<LegacyTag> read_legacy_tag(ByteView bytes) {
    auto probed = id3::probe_legacy_header(bytes);
    if (!probed) return fail(probed.take_error());
    const std::uint64_t extent = *probed;
    if (extent == 0) return fail("Legacy review requires a leading ID3 tag");
    // This must stand before the header bytes are read and before the body is cut out, as both
    // rely on the full extent being present.
    if (bytes.size() < extent) return fail("Truncated ID3 container");

    const std::uint8_t version = bytes[3];
    const std::uint8_t header_flags = bytes[5];
    const bool has_footer = version == 4 && (header_flags & 0x10) != 0;
    // The extent counts the header and any footer. An extent of 220 with a footer leaves a body of
    // 200, and the footer starts at byte 210.
    const std::uint64_t body_size = extent - id3::kHeaderSize - (has_footer ? 10 : 0);

    LegacyTag result;
    result.source_version = version;
    result.source_flags = header_flags;
    auto& notes = result.normalization_notes;

    if (version >= 3 && (header_flags & 0x20) != 0) {
        notes.emplace_back("Experimental tag indicator is cleared in the ordinary target");
    }
    if (version == 2) notes.emplace_back("ID3v2.2 frame identifiers/layout are converted to the target version");
    if (has_footer) {
        const std::uint8_t* footer = bytes.data() + id3::kHeaderSize + body_size;
        // A footer repeats header bytes 3 to 9, which are version, revision, flags and size,
        // behind the reversed mark "3DI".
        const bool matches = footer[0] == '3' && footer[1] == 'D' && footer[2] == 'I' &&
                             std::equal(bytes.begin() + 3, bytes.begin() + 10, footer + 3);
        if (!matches) return fail("ID3 footer does not match the header");
        notes.emplace_back("Matching v2.4 footer is removed from the ordinary target");
    }

    ByteView body = bytes.subspan(id3::kHeaderSize, body_size);
    // Owns the decoded bytes that `body` views from here on, so it must live as long as the frame
    // loop and the CRC check.
    Bytes decoded_body;
    // Up to v2.3 the scheme covers the whole body, and frame sizes are read from the decoded
    // bytes. For v2.4 it is undone frame by frame in normalise_frame, because the sizes there
    // count the stored bytes.
    if (version <= 3 && (header_flags & 0x80) != 0) {
        auto decoded = id3::decode_unsynchronization(body);
        if (!decoded) return fail(decoded.take_error());
        decoded_body = std::move(decoded).value();
        body = decoded_body;
        notes.emplace_back("Whole-tag unsynchronization is decoded before frame parsing");
    }

    // Called even without an extended header, since it also supplies where the frames start. Bit
    // 0x40 has another meaning in v2.2, so it is not passed on for that version.
    auto extended = id3::read_extended_header(body, version, version >= 3 && (header_flags & 0x40) != 0);
    if (!extended) return fail(extended.take_error());
    notes.insert(notes.end(), extended->notes.begin(), extended->notes.end());

    const std::uint8_t target_version = version == 2 ? 3 : version;
    const std::size_t header_length = version == 2 ? 6 : 10;
    const std::size_t id_length = version == 2 ? 3 : 4;
    result.tag.version = target_version;
    result.tag.size = extent;

    std::uint64_t pos = extended->frames_start;
    std::uint64_t padding = 0;
    while (pos < body.size()) {
        // A zero byte where an identifier should begin starts the padding, and all the rest must
        // then be zero. Testing this before the header length lets a tag end in, say, 4 zero
        // bytes, too few for a frame header.
        if (body[pos] == 0) {
            if (std::any_of(body.begin() + static_cast<std::ptrdiff_t>(pos), body.end(),
                            [](std::uint8_t b) { return b != 0; })) {
                return fail("Nonzero ID3 padding");
            }
            padding = body.size() - pos;
            break;
        }
        if (body.size() - pos < header_length) return fail("Truncated frame header");
        const std::uint8_t* h = body.data() + pos;
        if (!std::all_of(h, h + id_length, is_frame_id_char)) return fail("Invalid frame identifier");

        // The size field is 3 plain bytes in v2.2, 4 plain bytes in v2.3 and 4 bytes of 7 bits in
        // v2.4. The bytes 00 00 02 01 mean 513 in v2.3 but 257 in v2.4.
        std::uint64_t size = 0;
        if (version == 2) {
            size = read_be(h + 3, 3);
        } else if (version == 3) {
            size = read_be(h + 4, 4);
        } else {
            auto syncsafe = id3::read_syncsafe_u32(ByteView(h + 4, 4));
            if (!syncsafe) return fail(syncsafe.take_error());
            size = *syncsafe;
        }
        // The check above guarantees room for the header, so this subtraction cannot wrap.
        // Refusing size 0 also means that an empty frame fails the whole tag.
        if (size == 0 || size > body.size() - pos - header_length) return fail("Invalid/truncated legacy frame");

        std::uint8_t status = 0;
        std::uint8_t format = 0;
        if (version != 2) {
            status = h[8];
            format = h[9];
            // In v2.3 the top three bits of each byte are defined. In v2.4 the defined bits are
            // 0x70 in the status and 0x4F in the format byte.
            const bool reserved = version == 3 ? ((status | format) & 0x1F) != 0
                                               : (status & 0x8F) != 0 || (format & 0xB0) != 0;
            if (reserved) return fail("Reserved frame flags");
        }

        const std::size_t index = result.tag.frames.size();
        const std::string source_id(reinterpret_cast<const char*>(h), id_length);
        Bytes payload(h + header_length, h + header_length + size);
        std::vector<std::string> frame_notes;
        if (auto normalised = normalise_frame(version, header_flags, index, payload, format, frame_notes);
            !normalised) {
            return fail(normalised.take_error());
        }

        std::string id = source_id;
        if (version == 2) {
            const auto mapped = map_v22_frame_id(source_id);
            // An identifier without a mapping gets a "Z" in front to reach four characters, so
            // "CRM" becomes "ZCRM" and the frame is kept.
            id = mapped ? std::string(*mapped) : "Z" + source_id;
            if (source_id == "PIC") {
                auto converted = convert_v22_picture(payload, status);
                if (!converted) return fail(converted.take_error());
            }
        }

        if (index >= id3::kMaxFrames) return fail("Too many ID3 frames");
        id3::Id3Frame frame;
        // The raw form has to be encoded before `id` and `payload` are moved away below, and after
        // normalisation, so that it carries the final flags.
        frame.raw = id3::encode_id3_frame(id, payload, {status, format}, target_version);
        frame.id = std::move(id);
        frame.payload = std::move(payload);
        frame.flags = {status, format};
        result.tag.frames.push_back(std::move(frame));
        // These lists grow together with the frames. The plan looks up both by frame index, so a
        // record added to one must be added to all.
        result.source_frame_ids.push_back(source_id);
        result.frame_normalization.push_back(std::move(frame_notes));

        // Advances by the size stored in the source, not by payload.size(), which normalisation
        // may have changed.
        pos += header_length + size;
    }

    if (extended->declared_padding && *extended->declared_padding != padding) {
        return fail("Extended-header padding mismatch");
    }
    if (has_footer && padding > 0) return fail("Footer tags cannot contain padding");
    if (extended->crc) {
        // The v2.3 checksum stops before the padding, the v2.4 one includes it. With a body of
        // 300, frames from 14 and padding of 100, v2.3 covers 186 bytes.
        const std::uint64_t crc_end = version == 3 ? body.size() - padding : body.size();
        const auto start = static_cast<std::size_t>(extended->frames_start);
        const std::uint32_t crc = id3::legacy_crc32(body.subspan(start, static_cast<std::size_t>(crc_end) - start));
        if (crc != *extended->crc) return fail("Extended-header CRC mismatch");
        notes.emplace_back("Extended-header CRC validated; target omits the source CRC");
    }

    // Searching the normalised frames lets a v2.2 COM frame count as well, since it is already
    // named COMM here.
    if (auto comment = first_plain_comment(result.tag.frames)) {
        result.tag.fields.emplace_back("comment", std::move(*comment));
    }
    // Taken from the untouched input, header and footer included, so that an archive can hold the
    // tag as it was before any decoding.
    result.source_bytes.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(extent));
    return result;
}

Result<json::Json> review_legacy_tag(ByteView bytes) {
    auto legacy = read_legacy_tag(bytes);
    if (!legacy) return fail(legacy.take_error());
    Json review = rich::inspect_rich_metadata(legacy->tag);

    review["sourceVersion"] = legacy->source_version;
    review["sourceFlags"] = legacy->source_flags;
    review["normalizationNotes"] = string_array(legacy->normalization_notes, 0, legacy->normalization_notes.size());
    review["requiresConversion"] = true;
    for (auto& picture : review["artwork"]) picture["readOnly"] = true;
    // These assignments replace whatever the inspection offered as editable. A legacy tag has to
    // go through the plan first.
    review["writableFields"] = Json::array();
    review["multiWritableFields"] = Json::array();
    review["customWritable"] = false;
    review["artworkWritable"] = false;
    review["sourceFrameIds"] = string_array(legacy->source_frame_ids, 0, kLegacyPageSize);
    review["frameNormalization"] = note_lists(legacy->frame_normalization, 0, kLegacyPageSize);
    return review;
}

Result<LegacyPlanOutcome> apply_legacy_plan(ByteView bytes, const json::Json& plan) {
    auto legacy = read_legacy_tag(bytes);
    if (!legacy) return fail(legacy.take_error());
    if (!plan.is_object()) return fail("Legacy plan must be an object");

    // What is left after the two legacy keys are the converter's options.
    Json options = plan;
    // An absent "normalize" counts the same as false: not acknowledged. A null is refused, as it
    // is not a boolean. Both legacy keys are erased so that the converter does not receive them.
    bool normalize = false;
    if (auto it = options.find("normalize"); it != options.end()) {
        if (!it->is_boolean()) return fail("Normalize must be a boolean");
        normalize = it->get<bool>();
        options.erase(it);
    }
    // Three states matter: absent is undecided, while true and false are both decisions.
    std::optional<bool> archive_source;
    if (auto it = options.find("archiveSource"); it != options.end()) {
        if (!it->is_boolean()) return fail("ArchiveSource must be a boolean");
        archive_source = it->get<bool>();
        options.erase(it);
    }

    auto converted = convert_id3_tag(legacy->tag, options);
    if (!converted) return fail(converted.take_error());
    LegacyPlanOutcome outcome{std::move(converted->review), std::move(converted->tag)};
    Json& reply = outcome.reply;

    // The page is read back from the converter's reply, so the identifiers listed belong to the
    // same page as its rows.
    const auto page = reply.at("page").get<std::uint64_t>();
    const auto target_version = static_cast<std::uint8_t>(reply.at("targetVersion").get<int>());
    reply["sourceVersion"] = legacy->source_version;
    reply["sourceFlags"] = legacy->source_flags;
    reply["sourceBytes"] = static_cast<std::uint64_t>(legacy->source_bytes.size());
    reply["normalizationNotes"] = string_array(legacy->normalization_notes, 0, legacy->normalization_notes.size());
    reply["sourceFrameIds"] = string_array(legacy->source_frame_ids, page * kLegacyPageSize, kLegacyPageSize);

    for (const char* list : {"changes", "issues"}) {
        for (auto& row : reply.at(list)) {
            // A row's index refers to the normalised frame list. One outside it ends the plan with
            // an error before either list is read.
            const auto index = row.at("index").get<std::uint64_t>();
            if (index >= legacy->source_frame_ids.size()) return fail("Legacy review failed");
            row["sourceFrame"] = legacy->source_frame_ids[index];
            const auto& frame_notes = legacy->frame_normalization[index];
            row["normalization"] = string_array(frame_notes, 0, frame_notes.size());
            if (auto action = row.find("action"); action != row.end() && *action == "archive") {
                row["note"] = kArchiveRowNote;
            }
        }
    }

    // Tests whether archiveSource was given, not its value. An empty plan counts 2; "normalize"
    // true with "archiveSource" false counts 0.
    const int structural_unresolved = (normalize ? 0 : 1) + (archive_source ? 0 : 1);
    reply["normalizeAcknowledged"] = normalize;
    reply["sourceArchiveDecision"] = archive_source ? Json(*archive_source) : Json(nullptr);
    reply["sourceArchiveScope"] = kArchiveScope;
    reply["structuralUnresolved"] = structural_unresolved;
    // This can only withdraw the converter's readiness, never grant it. Clearing the bytes keeps
    // them empty while "ready" is false.
    if (structural_unresolved > 0) {
        reply["ready"] = false;
        reply["target"] = nullptr;
        outcome.bytes.clear();
    }

    bool archived = false;
    // An undecided archive choice compares unequal to true, so it does not enter here.
    if (reply.at("ready") == true && archive_source == true) {
        if (outcome.bytes.size() < id3::kHeaderSize) return fail("Legacy review failed");
        // Size first, so nothing is built for an archive that cannot fit.
        const std::uint64_t frame_length =
            id3::kFrameHeaderSize + kSourceArchivePrefixSize + legacy->source_bytes.size();
        // The stored tag size leaves out the header. A converted tag of 1010 bytes plus an archive
        // frame of 500 gives 1500. The bound is checked in 64 bits, before the value is narrowed
        // for encoding.
        const std::uint64_t body_size = outcome.bytes.size() - id3::kHeaderSize + frame_length;
        if (body_size > id3::kMaxTagBodySize) {
            return fail(
                "Original-tag archive would exceed the 16 MiB target bound; explicitly omit the archive or reduce "
                "other output");
        }
        const Bytes frame = build_source_archive_frame(legacy->source_bytes, target_version);
        // The frame is appended at the very end, so the converted tag must end with its last
        // frame. Its length must equal `frame_length`, on which the new size is based.
        outcome.bytes.insert(outcome.bytes.end(), frame.begin(), frame.end());
        const auto size = id3::encode_syncsafe_u32(static_cast<std::uint32_t>(body_size));
        // Header bytes 6 to 9 hold the size in 7-bit groups; 1500 is written as 00 00 0B 5C.
        std::copy(size.begin(), size.end(), outcome.bytes.begin() + 6);
        archived = true;

        // Parsing the finished bytes checks the patched size and the added frame, and lets
        // "target" describe the tag with the archive in it.
        auto parsed = id3::parse_id3_tag(outcome.bytes);
        if (!parsed) return fail(parsed.take_error());
        reply["target"] = rich::inspect_rich_metadata(*parsed);
    }
    reply["sourceArchived"] = archived;
    return outcome;
}

}  // namespace fernlock::compat
