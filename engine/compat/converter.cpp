/*
 * Turns a parsed tag and a JSON options object into a review and, once no frame is unresolved, a
 * new tag. The options become one word per frame, and a merge of the v2.3 date frames is planned
 * before the main loop. The loop walks the frames in tag order and merges, drops, archives,
 * restores or converts each one. The keys of frames already written are shared state: they decide
 * whether a later frame is a duplicate, so frame order matters. The finished bytes are parsed
 * again before they are handed out.
 */
#include "compat/converter.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "compat/archive.h"
#include "compat/frame_rules.h"
#include "compat/timestamps.h"
#include "id3/text.h"
#include "id3/writer.h"
#include "rich/inspection.h"
#include "text/utf8.h"

namespace fernlock::compat {

namespace {

using id3::Bytes;
using id3::ByteView;
using json::Json;

constexpr std::array<std::uint8_t, 2> kNoFlags{0, 0};

// ---------------------------------------------------------------- options

enum class Word { Auto, First, Split, Literal, Reduce, Archive, Drop };

struct WordInfo {
    Word word;
    std::string_view name;
    std::string_view note;
};

// The entries must stand in the order of the Word enumerators, because info() uses the
// enumerator's value as the index; a new word needs its row at the same position.
constexpr std::array<WordInfo, 7> kWords{{
    {Word::Auto, "auto", ""},
    {Word::First, "first", "Only the first value is retained; later values are discarded"},
    {Word::Split, "split", "Every legacy slash is interpreted as a value separator"},
    {Word::Literal, "literal", "Legacy separators/references retained as literal text"},
    {Word::Reduce, "reduce", "Only the first timestamp is retained at the target version's supported precision"},
    {Word::Archive, "archive", "Original bytes retained privately; other players cannot use this archived field"},
    {Word::Drop, "drop", "Explicitly discarded"},
}};

constexpr std::string_view kRestoredNote = "Original frame restored from private archive; original encoding retained";
constexpr std::string_view kMergeNote = "Date/time combined into TDRC; content retained";
constexpr std::string_view kEncodingScope =
    "Converted text only; opaque and restored frames retain their original bytes";

const WordInfo& info(Word word) { return kWords[static_cast<std::size_t>(word)]; }

// The words the options may name ("auto" is only the absence of one).
std::optional<Word> word_from_option(std::string_view name) {
    for (const WordInfo& entry : kWords) {
        if (entry.word != Word::Auto && entry.name == name) return entry.word;
    }
    return std::nullopt;
}

struct Options {
    ConversionTarget target;
    std::string encoding_word;
    std::size_t page = 0;
    std::vector<Word> words;  // one per source frame
    bool has_resolution(std::size_t index) const { return words[index] != Word::Auto; }
};

using json::non_negative_integer;

// A frame index written canonically: ASCII digits, no sign, no leading zero.
std::optional<std::size_t> canonical_index(std::string_view key, std::size_t frame_count) {
    // Six digits at most keep the value below 1,000,000, so the multiplication cannot overflow.
    // Refusing "01" while taking "0" gives each frame a single spelling, so two different keys
    // cannot settle the same frame.
    if (key.empty() || key.size() > 6) return std::nullopt;
    if (key.size() > 1 && key.front() == '0') return std::nullopt;
    std::size_t value = 0;
    for (char c : key) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::size_t>(c - '0');
    }
    if (value >= frame_count) return std::nullopt;
    return value;
}

Result<Options> read_options(const Json& options, std::size_t frame_count) {
    static const Json kNone;
    if (!options.is_object()) return fail("Choose ID3v2.3 or ID3v2.4");
    for (const auto& member : json::members(options)) {
        const std::string& key = member.first;
        // Unknown keys refuse the whole request, so a misspelled option is reported and not
        // silently replaced by a default.
        if (key != "version" && key != "encoding" && key != "page" && key != "resolutions") {
            return fail("Unknown compatibility option");
        }
    }
    // Only the four known keys remain, so these lookups are short.
    const auto member = [&](const char* key) -> const Json* {
        const auto found = options.find(key);
        return found == options.end() ? nullptr : &*found;
    };

    Options out;
    const Json* version = member("version");
    const auto version_value = version ? non_negative_integer(*version) : std::nullopt;
    if (!version_value || (*version_value != 3 && *version_value != 4)) return fail("Choose ID3v2.3 or ID3v2.4");
    out.target.version = static_cast<std::uint8_t>(*version_value);

    const Json* encoding = member("encoding");
    // A present encoding of another type is an error, JSON null included; only an absent key
    // selects the default.
    if (encoding && !encoding->is_string()) return fail("Encoding must be a string");

    if (const Json* page = member("page")) {
        const auto page_value = non_negative_integer(*page);
        if (!page_value || *page_value > static_cast<std::uint64_t>(kMaxReviewPage)) {
            return fail("Page must be an integer from 0 to 128");
        }
        out.page = static_cast<std::size_t>(*page_value);
    }

    out.encoding_word = encoding ? encoding->get<std::string>() : (out.target.version == 3 ? "utf16" : "utf8");
    // The stored numbers are the ID3 text encoding bytes: 0 for Latin-1, 1 for UTF-16 with a
    // byte-order mark, 3 for UTF-8. UTF-8 arrived with v2.4, so asking for it with version 3 falls
    // through to the refusal.
    if (out.encoding_word == "utf16") {
        out.target.encoding = 1;
    } else if (out.encoding_word == "latin1") {
        out.target.encoding = 0;
    } else if (out.encoding_word == "utf8" && out.target.version == 4) {
        out.target.encoding = 3;
    } else {
        return fail("Choose UTF-16 or Latin-1 for v2.3; UTF-8 is available in v2.4");
    }

    out.words.assign(frame_count, Word::Auto);
    if (const Json* resolutions = member("resolutions")) {
        if (!resolutions->is_object()) return fail("Resolutions must be an object");
        // One bad entry refuses the request: a key outside the tag, a value that is not a string,
        // or "auto", which word_from_option does not accept.
        for (const auto& [key, value] : json::members(*resolutions)) {
            const auto index = canonical_index(key, frame_count);
            const auto word = value.is_string() ? word_from_option(value.get_ref<const std::string&>()) : std::nullopt;
            if (!index || !word) return fail("Invalid frame resolution");
            out.words[*index] = *word;
        }
    }
    return out;
}

// ------------------------------------------------------------ review text

struct ReviewText {
    std::string text;
    bool limited = false;
};

std::string join_lines(const std::vector<std::string>& values) {
    std::string out;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += '\n';
        out += values[i];
    }
    return out;
}

// Reads only the layouts the review can show as text and answers nothing for other frames or for
// text that does not decode; review_text then shows a byte count. In TXXX, COMM and USLT the text
// after the description may omit its byte-order mark, so the description's raw bytes are passed
// along to supply it.
std::optional<std::string> decoded_review_text(const id3::Id3Frame& frame) {
    const ByteView payload = frame.payload;
    const std::string_view id = frame.id;
    if (payload.empty()) return std::nullopt;
    const std::uint8_t encoding = payload[0];
    if (id == "TXXX") {
        auto cut = id3::split_terminated_text(payload.subspan(1), encoding);
        if (!cut) return std::nullopt;
        auto description = id3::decode_id3_text_inheriting_bom(cut->before, encoding, cut->before);
        if (!description) return std::nullopt;
        auto values = id3::split_utf16_values_with_bom(cut->after, encoding, cut->before);
        if (!values) return std::nullopt;
        return *description + '\n' + join_lines(*values);
    }
    if (id.front() == 'T' || id == "IPLS") {
        auto values = id3::split_text_values(payload.subspan(1), encoding);
        if (!values) return std::nullopt;
        return join_lines(*values);
    }
    if ((id == "COMM" || id == "USLT") && payload.size() >= 4) {
        auto cut = id3::split_terminated_text(payload.subspan(4), encoding);
        if (!cut) return std::nullopt;
        auto description = id3::decode_id3_text_inheriting_bom(cut->before, encoding, cut->before);
        if (!description) return std::nullopt;
        auto text = id3::decode_id3_text_inheriting_bom(cut->after, encoding, cut->before);
        if (!text) return std::nullopt;
        return *description + '\n' + *text;
    }
    return std::nullopt;
}

ReviewText review_text(const id3::Id3Frame& frame) {
    ReviewText review;
    if (auto decoded = decoded_review_text(frame)) {
        review.text = std::move(*decoded);
    } else {
        review.text = std::to_string(frame.payload.size()) + " encoded bytes; original raw frame";
    }
    std::size_t pos = 0;
    std::size_t characters = 0;
    // Stepping by code point puts the cut between characters and not inside a UTF-8 sequence. A
    // text of exactly 65,536 characters ends the loop with pos at its end and is not marked
    // limited; one more character sets the flag.
    while (pos < review.text.size() && characters < kMaxReviewTextCharacters) {
        text::next_code_point(review.text, pos);
        ++characters;
    }
    if (pos < review.text.size()) {
        review.text.resize(pos);
        review.limited = true;
    }
    return review;
}

// ---------------------------------------------------------- emitted frames

struct Emitted {
    std::string id;
    Bytes bytes;  // complete frame, header included
};

// Text frames collide by identifier, user text frames by decoded
// description; every other frame has no key and never collides.
std::optional<std::string> duplicate_key(const Bytes& frame) {
    if (frame.size() < 4) return std::nullopt;
    const std::string id(frame.begin(), frame.begin() + 4);
    if (id == "TXXX") {
        // An encoded frame has a 10-byte header, so byte 10 is the text encoding and the
        // description starts at 11. Comparing decoded text makes the same description collide even
        // when two frames store it in different encodings.
        if (frame.size() < 11) return std::nullopt;
        const std::uint8_t encoding = frame[10];
        auto cut = id3::split_terminated_text(ByteView(frame).subspan(11), encoding);
        if (!cut) return std::nullopt;
        auto description = id3::decode_id3_text_inheriting_bom(cut->before, encoding, cut->before);
        if (!description) return std::nullopt;
        // The prefix keeps a description such as "TIT2" apart from the key of a real TIT2 frame.
        return "TXXX:" + *description;
    }
    if (id.front() == 'T' || id == "IPLS") return id;
    return std::nullopt;
}

using KeySet = std::unordered_set<std::string>;

// Compares with the keys of frames already written, not the given frames with each other.
bool any_key_taken(const std::vector<Emitted>& frames, const KeySet& keys) {
    for (const Emitted& frame : frames) {
        const auto key = duplicate_key(frame.bytes);
        if (key && keys.count(*key) != 0) return true;
    }
    return false;
}

std::vector<Emitted> encode_converted(const std::vector<ConvertedFrame>& frames, std::uint8_t version) {
    std::vector<Emitted> out;
    out.reserve(frames.size());
    for (const ConvertedFrame& frame : frames) {
        out.push_back({frame.id, id3::encode_id3_frame(frame.id, frame.payload, kNoFlags, version)});
    }
    return out;
}

// ------------------------------------------------------- date/time merge

struct MergePiece {
    std::optional<std::size_t> index;
    std::string value;
};

// The one unflagged frame with `id` whose text decodes, if there is exactly
// one unflagged frame of that identifier.
MergePiece find_merge_piece(const id3::Id3Tag& tag, std::string_view id) {
    MergePiece piece;
    std::size_t count = 0;
    std::size_t found = 0;
    for (std::size_t i = 0; i < tag.frames.size(); ++i) {
        const id3::Id3Frame& frame = tag.frames[i];
        if (frame.id == id && frame.flags[0] == 0 && frame.flags[1] == 0) {
            ++count;
            found = i;
        }
    }
    // Two unflagged TYER frames give no index, since picking one would lose the other; the merge
    // is then off and both go through normal conversion.
    if (count != 1) return piece;
    const Bytes& payload = tag.frames[found].payload;
    if (payload.empty()) return piece;
    auto decoded = id3::decode_id3_text_inheriting_bom(ByteView(payload).subspan(1), payload[0]);
    if (!decoded) return piece;
    piece.index = found;
    piece.value = std::move(decoded).value();
    return piece;
}

struct Merge {
    std::size_t year_index = 0;
    std::unordered_set<std::size_t> consumed;  // TDAT and TIME
    Emitted recording_time;
};

Result<std::optional<Merge>> plan_merge(const id3::Id3Tag& tag, const Options& options) {
    if (tag.version != 3 || options.target.version != 4) return std::optional<Merge>();
    const MergePiece year = find_merge_piece(tag, "TYER");
    const MergePiece date = find_merge_piece(tag, "TDAT");
    const MergePiece time = find_merge_piece(tag, "TIME");
    if (!year.index || !date.index || !is_valid_day_month(year.value, date.value)) return std::optional<Merge>();
    // A TIME that decodes but is not valid stops the merge. A missing, repeated or undecodable one
    // has no index, so year and date still merge and no TIME frame is consumed.
    if (time.index && !is_valid_hour_minute(time.value)) return std::optional<Merge>();
    // Any word on one of the frames asks for them to be handled one by one.
    if (options.has_resolution(*year.index) || options.has_resolution(*date.index) ||
        (time.index && options.has_resolution(*time.index))) {
        return std::optional<Merge>();
    }

    // TDAT stores the day before the month, so the halves are swapped: year 1999, date 2512 and
    // time 1830 give 1999-12-25T18:30.
    std::string stamp = year.value + '-' + date.value.substr(2, 2) + '-' + date.value.substr(0, 2);
    if (time.index) stamp += 'T' + time.value.substr(0, 2) + ':' + time.value.substr(2, 2);
    auto payload = id3::encode_text_payload(options.target.encoding, stamp);
    if (!payload) return fail(payload.take_error());

    Merge merge;
    merge.year_index = *year.index;
    merge.consumed.insert(*date.index);
    if (time.index) merge.consumed.insert(*time.index);
    merge.recording_time = {"TDRC", id3::encode_id3_frame("TDRC", *payload, kNoFlags, options.target.version)};
    return std::optional<Merge>(std::move(merge));
}

// ---------------------------------------------------------------- choices

constexpr std::array<std::string_view, 6> kLiteralFrames{"TCON", "TCOM", "TEXT", "TOLY", "TOPE", "TPE1"};
constexpr std::array<std::string_view, 2> kReducibleFrames{"TDRC", "TDOR"};

// A cheap filter of words by identifier and direction. Passing it does not mean the word works;
// issue_choices finds that out by trying.
bool qualifies(Word word, std::string_view id, std::uint8_t source_version, std::uint8_t target_version) {
    const bool upgrade = source_version == 3 && target_version == 4;
    switch (word) {
        case Word::First:
            return !id.empty() && id.front() == 'T';
        case Word::Literal:
            return upgrade && frame_id_in_list(kLiteralFrames, id);
        case Word::Split:
            return upgrade && frame_id_in_list(kSlashCreditFrames, id);
        case Word::Reduce:
            return target_version == 3 && frame_id_in_list(kReducibleFrames, id);
        default:
            return false;
    }
}

// Archive and drop settle any frame and are listed without a trial. Each other word is listed only
// if the conversion succeeds with it and the result takes no key already in use. For a v2.3 credit
// refused over its slashes, "first" meets the same refusal, so only "literal" and "split" can be
// added.
Json issue_choices(const id3::Id3Frame& frame, std::uint8_t source_version, ConversionTarget target,
                   const KeySet& keys) {
    Json choices = Json::array({"archive", "drop"});
    for (Word word : {Word::First, Word::Literal, Word::Split, Word::Reduce}) {
        if (!qualifies(word, frame.id, source_version, target.version)) continue;
        auto converted = convert_id3_frame(frame, source_version, target, info(word).name);
        if (!converted) continue;
        if (any_key_taken(encode_converted(*converted, target.version), keys)) continue;
        choices.push_back(info(word).name);
    }
    return choices;
}

// ------------------------------------------------------------------- rows

bool on_page(std::size_t index, std::size_t page) { return index / kReviewPageSize == page; }

Json identifiers_of(const std::vector<Emitted>& frames) {
    Json out = Json::array();
    for (const Emitted& frame : frames) out.push_back(frame.id);
    return out;
}

}  // namespace

Result<CompatibilityConversion> convert_id3_tag(const id3::Id3Tag& tag, const json::Json& options_json) {
    const std::size_t frame_count = tag.frames.size();
    auto read = read_options(options_json, frame_count);
    if (!read) return fail(read.take_error());
    const Options& options = *read;
    const ConversionTarget target = options.target;
    const std::uint8_t source_version = tag.version;

    auto planned = plan_merge(tag, options);
    if (!planned) return fail(planned.take_error());
    const std::optional<Merge>& merge = *planned;

    Bytes output;
    KeySet keys;
    std::size_t unresolved = 0;
    std::size_t limited_conversions = 0;
    std::size_t archives = 0;
    std::size_t discarded = 0;
    std::size_t restored = 0;
    Json issues = Json::array();
    Json changes = Json::array();

    for (std::size_t i = 0; i < frame_count; ++i) {
        const id3::Id3Frame& frame = tag.frames[i];
        const Word word = options.words[i];
        // The page limits only which rows are built: with 512 rows a page, frame 511 is on page 0
        // and frame 512 on page 1. Counters, keys and output still cover the whole tag.
        const bool shown = on_page(i, options.page);

        ReviewText review = review_text(frame);
        if (review.limited && word != Word::Drop && word != Word::Archive) ++limited_conversions;

        // Checked before the word: a merge is planned only if its frames have no word, so no
        // choice of the user is passed over. TDAT and TIME write nothing here, because the
        // combined TDRC takes the year frame's place in the tag.
        if (merge && merge->consumed.count(i) != 0) {
            if (shown) {
                Json row = Json::object();
                row["index"] = i;
                row["frame"] = frame.id;
                row["action"] = "merge";
                row["note"] = kMergeNote;
                changes.push_back(std::move(row));
            }
            continue;
        }

        std::string_view note = info(word).note;
        std::vector<Emitted> emitted;
        std::optional<std::string> reason;

        if (word == Word::Drop) {
            ++discarded;
        } else if (word == Word::Archive) {
            emitted.push_back({"PRIV", archive_original_frame(frame, source_version, target.version)});
            ++archives;
        } else {
            std::optional<id3::Id3Frame> restored_frame;
            if (frame.id == "PRIV") restored_frame = restore_archived_frame(frame, target.version);
            if (restored_frame) {
                // CHAP frames hold times and byte offsets and CTOC frames refer to chapter
                // elements, so archived ones may not fit the present file; they become an issue
                // instead of being restored.
                if (restored_frame->id == "CHAP" || restored_frame->id == "CTOC") {
                    reason = "Chapter archive restoration requires explicit timing, offset and TOC review";
                } else {
                    ++restored;
                    note = kRestoredNote;
                    // The archived bytes go out as they are, header and flags included, which
                    // works because they were taken from this same version. Encoding the frame
                    // anew with kNoFlags would lose its flags.
                    emitted.push_back({restored_frame->id, std::move(restored_frame->raw)});
                }
            } else if (merge && merge->year_index == i) {
                // The combined frame can still fail the duplicate check below. Giving the year
                // frame a word then makes plan_merge plan no merge on the next call, and TDAT and
                // TIME are handled on their own again.
                emitted.push_back(merge->recording_time);
            } else {
                auto converted = convert_id3_frame(frame, source_version, target, info(word).name);
                if (converted) {
                    emitted = encode_converted(*converted, target.version);
                } else {
                    reason = converted.take_error();
                }
            }
            // The first frame to write a key keeps it and the later one becomes the issue. Dropped
            // frames and archives need no check: the one writes nothing, the other a PRIV, which
            // has no key.
            if (!reason && any_key_taken(emitted, keys)) reason = "Conversion would produce a duplicate text frame";
        }

        if (reason) {
            // Clearing keeps the refused frame's bytes and key out of the output, so it cannot
            // block a later frame.
            emitted.clear();
            ++unresolved;
            if (shown) {
                Json row = Json::object();
                row["index"] = i;
                row["frame"] = frame.id;
                row["reason"] = std::move(*reason);
                row["choices"] = issue_choices(frame, source_version, target, keys);
                row["selected"] = info(word).name;
                // Copied here, because the change row below moves the text out.
                row["text"] = review.text;
                row["reviewLimited"] = review.limited;
                row["bytes"] = frame.payload.size();
                issues.push_back(std::move(row));
            }
        }

        if (shown) {
            Json row = Json::object();
            row["index"] = i;
            row["frame"] = frame.id;
            row["output"] = identifiers_of(emitted);
            row["action"] = info(word).name;
            row["note"] = note;
            row["text"] = std::move(review.text);
            row["reviewLimited"] = review.limited;
            row["bytes"] = frame.payload.size();
            changes.push_back(std::move(row));
        }

        // Measured before appending, so an oversized conversion stops at the
        // first frame that crosses the bound without taking the memory.
        std::size_t grown = output.size();
        for (const Emitted& frame_out : emitted) grown += frame_out.bytes.size();
        if (grown > kMaxConvertedFrameBytes) {
            return fail(
                "Converted ID3 tag exceeds 16 MiB; choose a smaller representation or review individual archives");
        }
        for (Emitted& frame_out : emitted) {
            // Keys are recorded only once the frame is accepted; recorded earlier, they would make
            // it collide with itself in the checks above.
            if (auto key = duplicate_key(frame_out.bytes)) keys.insert(std::move(*key));
            output.insert(output.end(), frame_out.bytes.begin(), frame_out.bytes.end());
        }
    }

    CompatibilityConversion result;
    Json target_inspection = nullptr;
    // With a frame unresolved the tag stays empty and the target entry is null. Otherwise the
    // finished bytes are parsed again, so the inspection describes what was really written, and a
    // tag that this parser rejects is refused. The move into the result comes last because the
    // steps before it read the bytes.
    if (unresolved == 0) {
        auto built = id3::build_id3_tag(target.version, output);
        if (!built) return fail(built.take_error());
        auto reparsed = id3::parse_id3_tag(*built);
        if (!reparsed) return fail(reparsed.take_error());
        target_inspection = rich::inspect_rich_metadata(*reparsed);
        result.tag = std::move(built).value();
    }

    Json& review = result.review;
    review = Json::object();
    review["ok"] = true;
    review["ready"] = unresolved == 0;
    review["sourceVersion"] = source_version;
    review["targetVersion"] = target.version;
    review["encoding"] = options.encoding_word;
    review["encodingScope"] = kEncodingScope;
    review["frameCount"] = frame_count;
    review["unresolved"] = unresolved;
    review["limitedConversions"] = limited_conversions;
    review["archives"] = archives;
    review["discarded"] = discarded;
    review["restored"] = restored;
    review["issueCount"] = unresolved;
    review["page"] = options.page;
    review["pageSize"] = kReviewPageSize;
    review["issues"] = std::move(issues);
    // changeCount and issueCount cover the whole tag and not the page, so a caller can work out
    // how many pages there are. A page past the end has empty lists but the same counts.
    review["changeCount"] = frame_count;
    review["changes"] = std::move(changes);
    review["target"] = std::move(target_inspection);
    return result;
}

}  // namespace fernlock::compat
