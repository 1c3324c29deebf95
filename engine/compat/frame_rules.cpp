/*
 * Converts one frame at a time to a target version and text encoding, without knowledge of the
 * rest of the tag. convert_id3_frame sorts by identifier: listed data and URL frames are copied,
 * structured frames are rebuilt field by field, and user text, credits and plain text have their
 * own converters. Text is decoded from the source encoding and encoded anew, so a change of
 * encoding and a change of version happen in one pass. Content that does not fit the target fails
 * with a reason, which a resolution word can lift in some cases.
 */
#include "compat/frame_rules.h"

#include <algorithm>
#include <string>

#include "id3/text.h"

namespace fernlock::compat {

namespace {

using id3::Bytes;
using id3::ByteView;
using Frames = std::vector<ConvertedFrame>;

constexpr const char* kMissingEncoding = "Missing encoding";
constexpr const char* kNoRepresentation = "Frame has no supported representation in the target version";

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string join_values(const std::vector<std::string>& values, char separator) {
    std::string out;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += separator;
        out += values[i];
    }
    return out;
}

// Appends converted fields of a structured frame; the source fields are
// consumed from the front of `rest`.
class FieldRewriter {
public:
    // The target's encoding byte is written at once, so `rest` must begin after the source's own.
    // Only a view of the source is held, so the payload must outlive the rewriter.
    FieldRewriter(ByteView rest, std::uint8_t source_encoding, std::uint8_t target_encoding)
        : rest_(rest), source_(source_encoding), target_(target_encoding) {
        out_.push_back(target_encoding);
    }

    ByteView rest() const { return rest_; }
    // Moves the output away, so it has to be the last call on the rewriter.
    Bytes take_output() { return std::move(out_); }

    // The next `count` bytes unchanged; the caller has checked they exist.
    ByteView copy_bytes(std::size_t count) {
        const ByteView taken = rest_.first(count);
        out_.insert(out_.end(), taken.begin(), taken.end());
        rest_ = rest_.subspan(count);
        return taken;
    }

    // A Latin-1 field ended by one zero byte, copied with its terminator.
    Status copy_latin1_terminated() {
        auto cut = id3::split_terminated_text(rest_, 0);
        if (!cut) return fail(cut.take_error());
        out_.insert(out_.end(), cut->before.begin(), cut->before.end());
        out_.push_back(0);
        rest_ = cut->after;
        return {};
    }

    // A text field ended by the source encoding's terminator, re-encoded with
    // the target's. `reference` supplies a missing byte-order mark; empty
    // means the field is its own reference. Answers the field's raw bytes so
    // later fields can refer to them.
    Result<ByteView> convert_terminated(ByteView reference = {}) {
        auto cut = id3::split_terminated_text(rest_, source_);
        if (!cut) return fail(cut.take_error());
        // This view points into the source payload, not into out_, so it stays valid as a
        // reference while the output grows.
        const ByteView raw = cut->before;
        if (auto status = append_text(raw, reference.empty() ? raw : reference, true); !status) {
            return fail(status.take_error());
        }
        rest_ = cut->after;
        return raw;
    }

    // The rest of the payload as one text, re-encoded without terminator.
    Status convert_rest(ByteView reference = {}) {
        const ByteView raw = rest_;
        rest_ = {};
        return append_text(raw, reference.empty() ? raw : reference, false);
    }

private:
    Status append_text(ByteView raw, ByteView reference, bool terminated) {
        auto decoded = id3::decode_id3_text_inheriting_bom(raw, source_, reference);
        if (!decoded) return fail(decoded.take_error());
        auto encoded = terminated ? id3::encode_id3_text_terminated(target_, *decoded)
                                  : id3::encode_id3_text(target_, *decoded);
        if (!encoded) return fail(encoded.take_error());
        out_.insert(out_.end(), encoded->begin(), encoded->end());
        return {};
    }

    ByteView rest_;
    std::uint8_t source_;
    std::uint8_t target_;
    Bytes out_;
};

Result<Bytes> rewrite_structured(std::string_view id, ByteView payload, std::uint8_t target_encoding) {
    if (payload.empty()) return fail(kMissingEncoding);
    FieldRewriter fields(payload.subspan(1), payload[0], target_encoding);

    if (id == "COMM" || id == "USLT" || id == "USER") {
        // One encoding byte and three language bytes make four. copy_bytes does not check its
        // count, so the length has to be tested here.
        if (payload.size() < 4) return fail("Truncated language text");
        fields.copy_bytes(3);
        if (id == "USER") {
            if (auto status = fields.convert_rest(); !status) return fail(status.take_error());
            return fields.take_output();
        }
        auto description = fields.convert_terminated();
        if (!description) return fail(description.take_error());
        // A comment text without its own byte-order mark is read in the byte order of the
        // description. An empty description has no mark to lend, so the text then falls back to
        // itself.
        if (auto status = fields.convert_rest(*description); !status) return fail(status.take_error());
        return fields.take_output();
    }
    if (id == "APIC") {
        if (auto status = fields.copy_latin1_terminated(); !status) return fail(status.take_error());
        // One picture type byte follows the MIME type and must exist before copy_bytes takes it.
        // Of the fields after it only the description is text; the image data is copied as it is.
        if (fields.rest().empty()) return fail("Missing picture type");
        fields.copy_bytes(1);
        if (auto description = fields.convert_terminated(); !description) return fail(description.take_error());
        fields.copy_bytes(fields.rest().size());
        return fields.take_output();
    }
    if (id == "WXXX") {
        if (auto description = fields.convert_terminated(); !description) return fail(description.take_error());
        // The URL after the description does not follow the frame's text encoding, as ID3 fixes it
        // to Latin-1, so it is copied unchanged.
        fields.copy_bytes(fields.rest().size());
        return fields.take_output();
    }
    if (id == "GEOB") {
        if (auto status = fields.copy_latin1_terminated(); !status) return fail(status.take_error());
        auto file_name = fields.convert_terminated();
        if (!file_name) return fail(file_name.take_error());
        if (auto description = fields.convert_terminated(*file_name); !description) {
            return fail(description.take_error());
        }
        fields.copy_bytes(fields.rest().size());
        return fields.take_output();
    }
    if (id == "SYLT") {
        if (payload.size() < 6) return fail("Truncated synchronized lyrics");
        fields.copy_bytes(5);  // language, time stamp format, content type
        auto descriptor = fields.convert_terminated();
        if (!descriptor) return fail(descriptor.take_error());
        // Each pass consumes a terminator and four bytes, so the loop ends.
        while (!fields.rest().empty()) {
            // Each lyric text gets the descriptor as its reference, not the text before it, so a
            // byte-order mark given once at the start serves the whole list.
            if (auto text = fields.convert_terminated(*descriptor); !text) return fail(text.take_error());
            if (fields.rest().size() < 4) return fail("Truncated lyrics timestamp");
            fields.copy_bytes(4);
        }
        return fields.take_output();
    }
    if (id == "OWNE") {
        if (auto status = fields.copy_latin1_terminated(); !status) return fail(status.take_error());
        if (fields.rest().size() < 8) return fail("Truncated ownership date");
        fields.copy_bytes(8);
        if (auto status = fields.convert_rest(); !status) return fail(status.take_error());
        return fields.take_output();
    }
    // COMR
    if (auto status = fields.copy_latin1_terminated(); !status) return fail(status.take_error());
    // An identifier without a branch above ends up here, so an addition to kStructuredFrames needs
    // its own branch or it is read with the COMR layout.
    if (fields.rest().size() < 8) return fail("Truncated commercial date");
    fields.copy_bytes(8);
    if (auto status = fields.copy_latin1_terminated(); !status) return fail(status.take_error());
    if (fields.rest().empty()) return fail("Missing receipt type");
    fields.copy_bytes(1);
    auto seller = fields.convert_terminated();
    if (!seller) return fail(seller.take_error());
    if (auto description = fields.convert_terminated(*seller); !description) return fail(description.take_error());
    fields.copy_bytes(fields.rest().size());
    return fields.take_output();
}

Result<Frames> one_text_frame(std::string_view id, const std::vector<std::string>& values, std::uint8_t encoding) {
    // The zero character separates values in v2.4 text and the role and name strings of credits.
    // For plain text going to v2.3, convert_text_frame has already brought the list down to one
    // value, so nothing is joined.
    auto payload = id3::encode_text_payload(encoding, join_values(values, '\0'));
    if (!payload) return fail(payload.take_error());
    Frames frames;
    frames.push_back({std::string(id), std::move(payload).value()});
    return frames;
}

Result<Frames> convert_user_text(ByteView payload, ConversionTarget target, std::string_view resolution) {
    if (payload.empty()) return fail(kMissingEncoding);
    const std::uint8_t encoding = payload[0];
    auto cut = id3::split_terminated_text(payload.subspan(1), encoding);
    if (!cut) return fail(cut.take_error());
    auto description = id3::decode_id3_text_inheriting_bom(cut->before, encoding, cut->before);
    if (!description) return fail(description.take_error());
    auto values = id3::split_utf16_values_with_bom(cut->after, encoding, cut->before);
    if (!values) return fail(values.take_error());
    // Only the values count here, not the description: in v2.3 the text after the description is a
    // single string. "first" keeps the first value; other words, "reduce" included, leave the
    // refusal in place.
    if (target.version == 3 && values->size() >= 2) {
        if (resolution != "first") return fail("ID3v2.3 custom text supports only one value");
        values->resize(1);
    }
    auto head = id3::encode_id3_text_terminated(target.encoding, *description);
    if (!head) return fail(head.take_error());
    auto body = id3::encode_id3_text(target.encoding, join_values(*values, '\0'));
    if (!body) return fail(body.take_error());
    Bytes out;
    out.reserve(1 + head->size() + body->size());
    out.push_back(target.encoding);
    out.insert(out.end(), head->begin(), head->end());
    out.insert(out.end(), body->begin(), body->end());
    Frames frames;
    frames.push_back({"TXXX", std::move(out)});
    return frames;
}

// No resolution word is passed in, so a refused credit frame can be settled only by archiving or
// dropping it. TMCL is tested first to give a v2.3 target the more exact reason.
Result<Frames> convert_credits(const id3::Id3Frame& frame, std::uint8_t source_version, ConversionTarget target) {
    const std::string_view id = frame.id;
    if (id == "TMCL" && target.version == 3) return fail("Musician credits have no distinct ID3v2.3 frame");
    if ((id == "IPLS" && source_version != 3) || (id != "IPLS" && source_version != 4)) {
        return fail("Credit frame is not native to the source version");
    }
    if (frame.payload.empty()) return fail(kMissingEncoding);
    auto values = id3::split_text_values(ByteView(frame.payload).subspan(1), frame.payload[0]);
    if (!values) return fail(values.take_error());
    // Four values are two pairs; five leave a role without its name and are refused.
    if (values->size() % 2 != 0) return fail("Involved-person entries must be role/name pairs");
    return one_text_frame(renamed_frame_id(id, source_version, target.version), *values, target.encoding);
}

// The order of the steps matters. Ambiguous input, such as slashes and genre references, is
// resolved first, then timestamps take their own exits, and only at the end is the list fitted
// into the single value of v2.3. Joining or cutting the list earlier would hide what the first
// steps have to examine.
Result<Frames> convert_text_frame(const id3::Id3Frame& frame, std::uint8_t source_version, ConversionTarget target,
                                  std::string_view resolution) {
    const std::string_view source_id = frame.id;
    const std::string_view target_id = renamed_frame_id(source_id, source_version, target.version);
    const FrameTable target_table = target.version == 3 ? FrameTable(kTextFramesV3) : FrameTable(kTextFramesV4);
    if (!frame_id_in_list(target_table, target_id)) return fail(kNoRepresentation);

    if (frame.payload.empty()) return fail(kMissingEncoding);
    auto split = id3::split_text_values(ByteView(frame.payload).subspan(1), frame.payload[0]);
    if (!split) return fail(split.take_error());
    std::vector<std::string> values = std::move(split).value();

    const bool slash_credit = frame_id_in_list(kSlashCreditFrames, source_id);
    // "A/B" becomes the two values A and B with "split" and stays one value with "literal".
    // Without either word the slash could be a separator or part of a name, so the frame is
    // refused.
    if (source_version == 3 && target.version == 4 && slash_credit && id3::any_value_has_slash(values)) {
        if (resolution == "split") {
            values = id3::split_values_at_slash(values);
        } else if (resolution != "literal") {
            return fail("Legacy slash-separated credits are ambiguous; choose literal text or separate entries");
        }
    }

    // A legacy genre can be a reference in place of a name, and one value can yield several
    // genres. "literal" leaves the text alone only toward v2.4; toward v2.3 it is resolved anyway
    // and rebuilt by convert_genre_list below.
    if (source_version == 3 && source_id == "TCON" && !(resolution == "literal" && target.version == 4)) {
        std::vector<std::string> genres;
        for (const std::string& value : values) {
            auto resolved = resolve_legacy_genre(value);
            if (!resolved) return fail(resolved.take_error());
            for (std::string& genre : *resolved) genres.push_back(std::move(genre));
        }
        values = std::move(genres);
    }

    if (target.version == 3 && source_id == "TDRC") {
        if (values.size() > 1) {
            if (resolution != "first" && resolution != "reduce") {
                return fail("Multiple recording timestamps require an archive or first-value decision");
            }
        }
        // With several timestamps either word selects the first, but only "reduce" is passed on as
        // leave to give up precision.
        auto pairs = convert_recording_time(values.front(), resolution == "reduce");
        if (!pairs) return fail(pairs.take_error());
        return collect_timestamp_frames(*pairs, target);
    }

    if (target.version == 3 && source_id == "TDOR") {
        const std::string& first = values.front();
        // The size test comes first so that begin() + 4 stays inside the string. "1999" passes
        // without a word, while "1999-05-01" needs "reduce", which keeps 1999; "first" does not
        // help here.
        const bool leading_year = first.size() >= 4 && std::all_of(first.begin(), first.begin() + 4, is_ascii_digit);
        const bool lone_year = values.size() == 1 && first.size() == 4 && leading_year;
        if (!lone_year && !(resolution == "reduce" && leading_year)) {
            return fail("ID3v2.3 retains only the original release year");
        }
        return one_text_frame("TORY", {first.substr(0, 4)}, target.encoding);
    }

    if (target.version == 4 && (source_id == "TYER" || source_id == "TORY")) {
        // A four-digit year is also a valid v2.4 timestamp, so "1999" carries over unchanged into
        // TDRC or TDOR, where other text could be malformed.
        if (values.size() != 1 || !id3::all_four_digit_years(values)) {
            return fail("Legacy year is not a single four-digit year");
        }
    }

    if (target.version == 3 && values.size() >= 2) {
        if (resolution == "first") {
            values.resize(1);
        } else if (slash_credit && !id3::any_value_has_slash(values)) {
            // Joining A and B as "A/B" can be undone by splitting. If a value already holds a
            // slash, as in "A/B" and "C", the border between values would be lost, so such a list
            // is not joined. Genres skip the refusal below because the next step takes the whole
            // list.
            values = {join_values(values, '/')};
        } else if (target_id != "TCON") {
            return fail("ID3v2.3 cannot represent this ordered value list");
        }
    }

    if (target.version == 3 && target_id == "TCON") {
        auto genre = convert_genre_list(values);
        if (!genre) return fail(genre.take_error());
        values = {std::move(genre).value()};
    }

    return one_text_frame(target_id, values, target.encoding);
}

}  // namespace

bool frame_id_in_list(FrameTable table, std::string_view id) {
    return std::find(table.begin(), table.end(), id) != table.end();
}

// The two directions mirror each other, and within one version the name stays. The result is a
// literal or a view of `id` itself, so it must not outlive the caller's string.
std::string_view renamed_frame_id(std::string_view id, std::uint8_t source_version, std::uint8_t target_version) {
    if (source_version == 3 && target_version == 4) {
        if (id == "IPLS") return "TIPL";
        if (id == "TYER") return "TDRC";
        if (id == "TORY") return "TDOR";
    } else if (source_version == 4 && target_version == 3) {
        if (id == "TIPL") return "IPLS";
        if (id == "TDRC") return "TYER";
        if (id == "TDOR") return "TORY";
    }
    return id;
}

Result<std::vector<ConvertedFrame>> convert_id3_frame(const id3::Id3Frame& frame, std::uint8_t source_version,
                                                      ConversionTarget target, std::string_view resolution) {
    // Flags can mean that the payload is compressed or encrypted, and converted frames are written
    // with zero flags, so this check has to come before any field is read.
    if (frame.flags[0] != 0 || frame.flags[1] != 0) {
        return fail("Frame flags require an explicit archive or discard decision");
    }
    const std::string_view id = frame.id;
    if (frame_id_in_list(kKeptDataFrames, id) || frame_id_in_list(kKeptUrlFrames, id)) {
        Frames frames;
        frames.push_back({frame.id, frame.payload});
        return frames;
    }
    if (frame_id_in_list(kStructuredFrames, id)) {
        auto payload = rewrite_structured(id, frame.payload, target.encoding);
        if (!payload) return fail(payload.take_error());
        Frames frames;
        frames.push_back({frame.id, std::move(payload).value()});
        return frames;
    }
    if (id == "TXXX") return convert_user_text(frame.payload, target, resolution);
    if (id == "IPLS" || id == "TIPL" || id == "TMCL") return convert_credits(frame, source_version, target);
    // The default for the remaining identifiers, not only those beginning with T;
    // convert_text_frame refuses what the target table does not list.
    return convert_text_frame(frame, source_version, target, resolution);
}

}  // namespace fernlock::compat
