/*
 * Decodes the USLT and SYLT frames of an ID3v2 tag into JSON lyric records and reports whether
 * their list may be edited. inspect_lyrics walks the frames in tag order; decode_plain and
 * decode_synchronized both start with read_lyric_header, which checks the shared front of the
 * frame and leaves views into its payload for the texts that follow. A frame that fails to decode
 * becomes an opaque record carrying the reason, so one bad frame does not hide the rest.
 * mark_duplicate_lyrics runs last, because it compares the finished records with each other.
 */
#include "chapters/lyrics.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "id3/text.h"
#include "text/utf8.h"

namespace fernlock::chapters {

namespace {

using json::Json;
using id3::ByteView;

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::uint32_t read_be32(ByteView bytes) {
    return std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16 | std::uint32_t(bytes[2]) << 8 | bytes[3];
}

// The parts of a lyric frame shared by USLT and SYLT once its fixed header,
// language and descriptor have been read.
struct LyricHeader {
    std::uint8_t encoding = 0;
    std::string language;
    std::string description;
    ByteView description_bytes;  // as stored, for the byte order of later texts
    ByteView rest;               // everything after the descriptor's terminator
};

// Checks and splits the front of a frame. fixed_size counts the bytes before the descriptor: 4 in
// USLT for encoding and language, 6 in SYLT, which adds timestamp format and content type. The
// views in the result point into frame.payload, so the frame must outlive them.
Result<LyricHeader> read_lyric_header(const id3::Id3Frame& frame, std::size_t fixed_size, std::uint8_t version) {
    const ByteView body(frame.payload);
    // Frame flags can mean that the body is compressed, encrypted or otherwise transformed, so it
    // is not read as lyrics when either byte is set.
    if (frame.flags[0] != 0 || frame.flags[1] != 0) return fail(kFlaggedLyrics);
    // This has to come before the first read of the body: the encoding, the language and the
    // subspan below rely on at least fixed_size bytes.
    if (body.size() < fixed_size || body.size() > kMaxLyricFrameBody) return fail(kLyricFrameBounds);
    LyricHeader header;
    header.encoding = body[0];
    // Encodings 2 (UTF-16BE without a mark) and 3 (UTF-8) came with ID3v2.4, so version 3 stops at
    // 1.
    if (header.encoding > 3 || (header.encoding > 1 && version == 3)) return fail(kLyricEncodingForVersion);
    header.language.assign(reinterpret_cast<const char*>(body.data() + 1), 3);
    if (text::validate_utf8(header.language)) return fail(kInvalidLyricLanguage);
    auto language = check_lyric_language(header.language);
    if (!language) return fail(language.take_error());

    auto cut = id3::split_terminated_text(body.subspan(fixed_size), header.encoding);
    if (!cut) return fail(cut.take_error());
    auto description = id3::decode_id3_text_inheriting_bom(cut->before, header.encoding);
    if (!description) return fail(description.take_error());
    auto bounded = check_lyric_text(*description, kMaxLyricDescriptionBytes);
    if (!bounded) return fail(bounded.take_error());
    header.description = std::move(description).value();
    header.description_bytes = cut->before;
    header.rest = cut->after;
    return header;
}

// A text after the descriptor: same encoding, and in UTF-16 without a mark
// of its own the descriptor's byte order.
Result<std::string> decode_lyric_text(ByteView bytes, const LyricHeader& header) {
    auto decoded = id3::decode_id3_text_inheriting_bom(bytes, header.encoding, header.description_bytes);
    if (!decoded) return decoded;
    auto bounded = check_lyric_text(*decoded, kMaxLyricTextBytes);
    if (!bounded) return fail(bounded.take_error());
    return decoded;
}

Result<LyricRecord> decode_plain(const id3::Id3Frame& frame, std::uint64_t ordinal, std::uint8_t version) {
    auto header = read_lyric_header(frame, 4, version);
    if (!header) return fail(header.take_error());
    auto text = decode_lyric_text(header->rest, *header);
    if (!text) return fail(text.take_error());
    return plain_lyric_record(std::move(header->language), std::move(header->description), ordinal,
                              std::move(text).value());
}

Result<LyricRecord> decode_synchronized(const id3::Id3Frame& frame, std::uint64_t ordinal, std::uint8_t version) {
    auto header = read_lyric_header(frame, 6, version);
    if (!header) return fail(header.take_error());
    const std::uint8_t timestamp_format = frame.payload[4];
    const std::uint8_t content_type = frame.payload[5];
    // Format 1 counts MPEG frames and format 2 milliseconds. Content types end at 6 in version 3
    // and at 8 otherwise.
    if ((timestamp_format != 1 && timestamp_format != 2) || content_type > (version == 3 ? 6 : 8)) {
        return fail(kUnknownLyricTiming);
    }

    Json cues = Json::array();
    std::size_t cue_count = 0;
    std::size_t text_bytes = 0;
    std::uint32_t previous_time = 0;
    ByteView rest = header->rest;
    // Each cue is a text, its terminator and a four-byte big-endian time. With encoding 0 the
    // bytes 48 69 00 00 00 03 E8 give Hi at 1000. A failure in any cue rejects the whole frame, so
    // a shortened cue list is not returned; a frame with nothing after the descriptor gives an
    // empty array.
    while (!rest.empty()) {
        if (cue_count == kMaxLyricCues) return fail(kTooManyLyricCues);
        auto cut = id3::split_terminated_text(rest, header->encoding);
        if (!cut) return fail(cut.take_error());
        if (cut->after.size() < 4) return fail(kTruncatedLyricTimestamp);
        auto text = decode_lyric_text(cut->before, *header);
        if (!text) return fail(text.take_error());
        // The limit in decode_lyric_text holds for one text; this one holds for their sum.
        text_bytes += text->size();
        if (text_bytes > kMaxLyricTextBytes) return fail(kTooManyLyricTextBytes);
        const std::uint32_t time = read_be32(cut->after);
        if (cue_count != 0 && time < previous_time) return fail(kUnsortedLyricTimes);
        cues.push_back(lyric_cue(time, std::move(text).value()));
        ++cue_count;
        previous_time = time;
        // Each round removes at least these four bytes, so the loop ends.
        rest = cut->after.subspan(4);
    }

    LyricRecord record = synchronized_lyric_record(std::move(header->language), std::move(header->description),
                                                   ordinal, timestamp_format, content_type, std::move(cues));
    // MPEG frame counts are not milliseconds, so the decoded cues stay visible but the record is
    // protected.
    if (timestamp_format == 1) {
        record["readOnly"] = true;
        record["reason"] = kMpegFrameLyricTimes;
    }
    return record;
}

bool is_lyric_frame_id(std::string_view id) { return id == "USLT" || id == "SYLT"; }

}  // namespace

Status check_lyric_text(std::string_view text, std::size_t limit) {
    // A NUL is refused because it would act as the terminator in a stored text.
    if (text.size() > limit || text.find('\0') != std::string_view::npos) {
        return fail("Lyrics text must be at most " + std::to_string(limit) + " UTF-8 bytes with no NUL");
    }
    return {};
}

Status check_lyric_language(std::string_view language) {
    if (language.size() != 3 || !std::all_of(language.begin(), language.end(), is_ascii_letter)) {
        return fail(kLyricLanguageShape);
    }
    return {};
}

// Gives nothing when one of the three strings is absent, as in the records of opaque_lyric_record,
// which keeps those out of the duplicate check.
std::optional<LyricIdentity> read_lyric_identity(const json::Json& record) {
    if (!record.is_object()) return std::nullopt;
    const auto read = [&](const char* key) -> const std::string* {
        const auto it = record.find(key);
        return it != record.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    const std::string* kind = read("kind");
    const std::string* language = read("language");
    const std::string* description = read("description");
    if (kind == nullptr || language == nullptr || description == nullptr) return std::nullopt;
    return LyricIdentity{*kind, *language, *description};
}

LyricCue lyric_cue(std::uint32_t time, std::string text) {
    Json cue = Json::object();
    cue["time"] = static_cast<std::uint64_t>(time);
    cue["text"] = std::move(text);
    return cue;
}

LyricRecord plain_lyric_record(std::string language, std::string description, std::uint64_t source_index,
                               std::string text) {
    Json record = Json::object();
    record["kind"] = kPlainLyricKind;
    record["language"] = std::move(language);
    record["description"] = std::move(description);
    record["sourceIndex"] = source_index;
    record["readOnly"] = false;
    record["text"] = std::move(text);
    return record;
}

LyricRecord synchronized_lyric_record(std::string language, std::string description, std::uint64_t source_index,
                                      std::uint8_t timestamp_format, std::uint8_t content_type, json::Json cues) {
    Json record = Json::object();
    record["kind"] = kSynchronizedLyricKind;
    record["language"] = std::move(language);
    record["description"] = std::move(description);
    record["sourceIndex"] = source_index;
    record["readOnly"] = false;
    record["timestampFormat"] = static_cast<std::uint64_t>(timestamp_format);
    record["contentType"] = static_cast<std::uint64_t>(content_type);
    record["cues"] = std::move(cues);
    return record;
}

LyricRecord opaque_lyric_record(std::uint64_t source_index, std::string_view kind, std::string reason) {
    Json record = Json::object();
    record["sourceIndex"] = source_index;
    record["kind"] = kind;
    record["readOnly"] = true;
    record["reason"] = std::move(reason);
    return record;
}

// Protects each record whose kind, language and description equal those of another, the first of
// them included. The identities are all collected before any record is changed.
void mark_duplicate_lyrics(json::Array& records) {
    std::vector<std::optional<LyricIdentity>> identities;
    identities.reserve(records.size());
    for (const Json& record : records) identities.push_back(read_lyric_identity(record));
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (!identities[i]) continue;
        const bool shared = std::any_of(identities.begin(), identities.end(), [&](const auto& other) {
            // Comparing addresses leaves out the record itself, which would otherwise match in
            // each case.
            return &other != &identities[i] && other == identities[i];
        });
        if (!shared) continue;
        records[i]["readOnly"] = true;
        // Replaces an earlier reason, such as the one for MPEG frame times.
        records[i]["reason"] = kDuplicateLyrics;
    }
}

json::Json inspect_lyrics(const id3::Id3Tag& tag) {
    // Counts over the whole tag, because the loop below stops at kMaxLyricRecords and could not
    // tell how many frames were left out.
    const auto count = static_cast<std::uint64_t>(std::count_if(
        tag.frames.begin(), tag.frames.end(), [](const id3::Id3Frame& frame) { return is_lyric_frame_id(frame.id); }));

    Json records = Json::array();
    json::Array& list = *records.get_ptr<json::Array*>();
    // ordinal is the position among all frames, not among lyric frames: a USLT frame behind a
    // single TIT2 frame gets sourceIndex 1.
    for (std::size_t ordinal = 0; ordinal < tag.frames.size() && list.size() < kMaxLyricRecords; ++ordinal) {
        const id3::Id3Frame& frame = tag.frames[ordinal];
        if (!is_lyric_frame_id(frame.id)) continue;
        const bool plain = frame.id == "USLT";
        auto record = plain ? decode_plain(frame, ordinal, tag.version)
                            : decode_synchronized(frame, ordinal, tag.version);
        if (record) {
            list.push_back(std::move(record).value());
        } else {
            list.push_back(opaque_lyric_record(ordinal, plain ? kPlainLyricKind : kSynchronizedLyricKind,
                                               record.take_error()));
        }
    }
    // Works through list on the array inside records, so it has to run before records is moved
    // into the result.
    mark_duplicate_lyrics(list);

    Json inspection = Json::object();
    inspection["records"] = std::move(records);
    // Depends on the count alone; a read-only record does not make the list unwritable.
    inspection["writable"] = count <= kMaxLyricRecords;
    inspection["limited"] = count > kMaxLyricRecords;
    inspection["recordCount"] = count;
    return inspection;
}

}  // namespace fernlock::chapters
