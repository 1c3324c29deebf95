/*
 * Calls the engine's entry points and aborts the process at the first broken promise, so that a
 * fuzzer keeps the input. A reply travels through record_reply, which copies it into a Reply, and
 * then through check_reply, which judges and parses it; a fresh Reply must stay at one address
 * from the call to that check. Media files are played from memory by MemoryStream, which also
 * notes changes and can misbehave on request. check_adapter_edit ties this together: it inspects
 * the file, edits a copy, reads the result again and compares both the reported values and the
 * audio, which small format walkers here cut out without the engine's layouts, except for TAK.
 */
#include "fuzz/fuzz_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fuzz {

// The text is printed by its length, so a view without a terminator works. The flush comes first
// because abort need not write out buffered output.
void fault(std::string_view what) {
    std::fprintf(stderr, "fuzz invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
    std::fflush(stderr);
    std::abort();
}

// At least one part comes back, even for empty input, so callers may use parts[0] unchecked. The
// last part keeps any further separators: with max_parts 2, three pieces become the first piece
// and "second, separator, third". The parts are views into the input and own nothing.
std::vector<ByteView> split(ByteView input, std::size_t max_parts) {
    std::vector<ByteView> parts;
    const std::string_view text = as_text(input);
    std::size_t start = 0;
    while (parts.size() + 1 < max_parts) {
        const std::size_t at = text.find(kSeparator, start);
        if (at == std::string_view::npos) break;
        parts.push_back(input.subspan(start, at - start));
        start = at + kSeparator.size();
    }
    parts.push_back(input.subspan(start));
    return parts;
}

// Runs inside the entry call. It counts replies instead of faulting on a second one, which would
// overwrite the first; check_reply then judges the count.
void record_reply(const char* json, std::uint64_t json_length, const std::uint8_t* bytes,
                  std::uint64_t bytes_length, void* context) {
    auto* reply = static_cast<Reply*>(context);
    ++reply->calls;
    check(json != nullptr || json_length == 0, "reply text pointer is null");
    reply->json.assign(json, static_cast<std::size_t>(json_length));
    // Kept beside the copy because the copy cannot show whether an empty buffer came as a null
    // pointer, which BytesRule::NullNever asks for.
    reply->bytes_pointer = bytes;
    reply->bytes_length = bytes_length;
    reply->context = context;
    // The pointer of an empty byte buffer must not be read.
    if (bytes_length > 0) {
        check(bytes != nullptr, "reply bytes pointer is null with a non-zero length");
        reply->bytes.assign(bytes, bytes + bytes_length);
    } else {
        reply->bytes.clear();
    }
}

namespace {

// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // The lead byte fixes the length and, for four leads, a narrower range for the second
        // byte. E0 80 80 fails as an overlong form (80 is below A0), ED A0 80 fails as the
        // surrogate U+D800, and F4 90 80 80 fails as U+110000. C0 and C1 could only start overlong
        // forms, so they fall to the last branch.
        std::size_t length = 0;
        unsigned min_second = 0x80;
        unsigned max_second = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) min_second = 0xA0;
            if (lead == 0xED) max_second = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) min_second = 0x90;
            if (lead == 0xF4) max_second = 0x8F;
        } else {
            return false;
        }
        // Must come before the second byte is read: a sequence cut off at the end of the text is
        // refused here.
        if (text.size() - i < length) return false;
        const auto second = static_cast<unsigned char>(text[i + 1]);
        if (second < min_second || second > max_second) return false;
        for (std::size_t k = 2; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if (next < 0x80 || next > 0xBF) return false;
        }
        i += length;
    }
    return true;
}

}  // namespace

// Null stands both for a missing key and for a value that is no object, so lookups on a failed
// parse or an unexpected type need no check of their own. The pointer leads into the object and
// lasts only as long as it does.
const Value* member(const Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(std::string(key));
    return it == object.end() ? nullptr : &*it;
}

const Reply& check_reply(Reply& reply, BytesRule rule) {
    check(reply.calls == 1, "not exactly one reply per call");
    // Compares addresses, so the Reply must not be copied or moved between the entry call and this
    // check; afterwards it may be.
    check(reply.context == &reply, "reply callback got another context");
    check(valid_utf8(reply.json), "reply is not valid UTF-8");

    // Parses without exceptions: bad text gives a discarded value, which the next check reports as
    // a broken promise.
    Value value = Value::parse(reply.json, nullptr, false);
    check(!value.is_discarded(), "reply is not valid JSON");
    check(value.is_object(), "reply is not a JSON object");
    // Compact JSON in insertion order with the standard escapes is exactly
    // what the reference writer produces for the same value.
    check(value.dump(-1, ' ', false, Value::error_handler_t::strict) == reply.json, "reply is not compact JSON");

    const Value* ok = member(value, "ok");
    check(ok != nullptr && ok->is_boolean(), "reply has no boolean ok");
    reply.ok = ok->get<bool>();
    if (!reply.ok) {
        // The size is checked first so that stepping to the second member is valid. The order
        // matters too: ok, then error.
        check(value.size() == 2 && value.begin().key() == "ok" && std::next(value.begin()).key() == "error",
              "failure reply is not exactly ok, error");
        const Value& error = value["error"];
        check(error.is_string() && !error.get_ref<const std::string&>().empty(),
              "failure reply has no error text");
        reply.error = error.get<std::string>();
    }

    // OnSuccess permits bytes on a success but does not demand them. NullNever is stricter than
    // Never, since it also refuses a non-null pointer with length 0.
    switch (rule) {
    case BytesRule::Never: check(reply.bytes_length == 0, "bytes where the entry produces none"); break;
    case BytesRule::OnSuccess: check(reply.ok || reply.bytes_length == 0, "bytes with a failure reply"); break;
    case BytesRule::NullNever:
        check(reply.bytes_length == 0 && reply.bytes_pointer == nullptr, "reply carries a byte buffer");
        break;
    }
    // Moved last, because ok points into this value.
    reply.value = std::move(value);
    return reply;
}

Value check_tag_reads_again(ByteView tag, std::string_view what) {
    Reply again;
    // A null request with length 0 asks for the plain reading, which may carry no bytes.
    fernlock_rich_metadata(data_or_empty(tag), tag.size(), nullptr, 0, record_reply, &again);
    check_reply(again, BytesRule::Never);
    if (!again.ok) fault(std::string(what) + " does not read again: " + again.error);
    return std::move(again.value);
}

// The entry runs once without a request and, if one is given, a second time with it. A missing
// request is passed as null, while an empty one is still a request and gets its own call. Only the
// call with a request may answer bytes.
TagEntryReplies call_tag_entry(TagEntry entry, ByteView tag, std::optional<ByteView> request) {
    // A null tag pointer is only valid for an empty tail; the other entries
    // refuse it, so an empty tag travels as a non-null empty buffer.
    TagEntryReplies replies;
    entry(data_or_empty(tag), tag.size(), nullptr, 0, record_reply, &replies.plain);
    check_reply(replies.plain, BytesRule::Never);
    if (request) {
        replies.requested.emplace();
        entry(data_or_empty(tag), tag.size(), text_or_empty(*request), request->size(), record_reply,
              &*replies.requested);
        check_reply(*replies.requested, BytesRule::OnSuccess);
    }
    return replies;
}

// Tests the form first, exactly 128 bytes beginning with TAG, and then lets the engine review the
// same bytes, so that what one entry writes another must recognise.
void check_id3v1_tail(ByteView tail, std::string_view what) {
    check(tail.size() == 128 && as_text(tail).starts_with("TAG"),
          std::string(what) + " answered bytes that are no ID3v1 tag");
    Reply reviewed;
    fernlock_id3v1_request(tail.data(), tail.size(), nullptr, 0, record_reply, &reviewed);
    check_reply(reviewed, BytesRule::Never);
    const Value* present = member(reviewed.value, "present");
    check(reviewed.ok && present != nullptr && *present == true,
          std::string(what) + " answered an ID3v1 tag the review does not read");
}

Reply check_text_entry(TextEntry entry, ByteView request) {
    Reply reply;
    entry(text_or_empty(request), request.size(), record_reply, &reply);
    check_reply(reply, BytesRule::Never);
    return reply;
}


// ---------------------------------------------------------------------------
// The media adapter over bytes in memory

namespace {

// Highest position a seek or a write may reach in the stream; anything beyond it is answered with
// -1.
constexpr std::uint64_t kFourGiB = 4294967296;

}  // namespace

std::int64_t MemoryStream::callback(void* user_data, std::uint32_t op, std::int64_t offset, std::uint8_t* buffer,
                                    std::int64_t last) {
    return static_cast<MemoryStream*>(user_data)->answer(op, offset, buffer, last);
}

// Answers one stream request, with -1 as the failure. The order matters: refusals on a read-only
// stream come first, then the planned troubles, then the real work. The meaning of last depends on
// the operation: a byte count for read and write, the origin for seek.
std::int64_t MemoryStream::answer(std::uint32_t op, std::int64_t offset, std::uint8_t* buffer, std::int64_t last) {
    ++calls;
    // Counts per operation from 1, so trouble_at 3 with FailCall hits the third call of
    // trouble_op. An operation outside the table gets 0.
    const std::size_t nth = op < per_op.size() ? ++per_op[op] : 0;
    if ((op == FERNLOCK_STREAM_WRITE || op == FERNLOCK_STREAM_SET_LENGTH) && !writable) {
        asked_to_change_read_only = true;
        return -1;
    }
    // Cancel counts calls of all operations together and keeps failing: with trouble_at 5, the
    // first five calls pass this test and the sixth and later ones fail.
    if (trouble == Trouble::Cancel && calls > trouble_at) {
        misbehaved = true;
        return -1;
    }
    if (trouble == Trouble::FailCall && op == trouble_op && nth == trouble_at) {
        misbehaved = true;
        return -1;
    }
    // Only noted here: the transfer is still carried out below and its result replaced at the end,
    // so data and position move as in an honest call while the count reported is one more than was
    // asked for.
    const bool over = trouble == Trouble::OverReport && nth == trouble_at &&
                      (op == FERNLOCK_STREAM_READ || op == FERNLOCK_STREAM_WRITE);
    std::int64_t result = -1;
    switch (op) {
    case FERNLOCK_STREAM_READ: {
        if (last < 0 || (last > 0 && buffer == nullptr)) break;
        if (position >= data.size()) {
            result = 0;
            break;
        }
        // A transfer may be shorter than asked, limited by max_transfer and the bytes left. With
        // last 100, max_transfer 7 and 50 bytes left, 7 are copied, so the caller has to loop.
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>({static_cast<std::uint64_t>(last), max_transfer, data.size() - position}));
        if (n > 0) std::memcpy(buffer, data.data() + position, n);
        position += n;
        result = static_cast<std::int64_t>(n);
        break;
    }
    case FERNLOCK_STREAM_WRITE: {
        if (last < 0 || (last > 0 && buffer == nullptr)) break;
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(last), max_transfer));
        if (position + n > kFourGiB) break;
        // A seek may have left the position behind the end; the resize then also fills the gap
        // before the new bytes.
        if (position + n > data.size()) data.resize(static_cast<std::size_t>(position + n));
        if (n > 0) std::memcpy(data.data() + position, buffer, n);
        position += n;
        changed = true;
        result = static_cast<std::int64_t>(n);
        break;
    }
    case FERNLOCK_STREAM_SEEK: {
        std::int64_t base = 0;
        // Origins are 0 for the start, 1 for the end and 2 for the current position, not the order
        // of the C library's SEEK constants.
        if (last == 1) {
            base = static_cast<std::int64_t>(data.size());
        } else if (last == 2) {
            base = static_cast<std::int64_t>(position);
        } else if (last != 0) {
            break;
        }
        // The base is never negative, so only a positive offset can overflow the sum; a negative
        // one is caught by the test of the target.
        if (offset > 0 && base > std::numeric_limits<std::int64_t>::max() - offset) break;
        const std::int64_t target = base + offset;
        if (target < 0 || static_cast<std::uint64_t>(target) > kFourGiB) break;
        position = static_cast<std::uint64_t>(target);
        result = target;
        break;
    }
    case FERNLOCK_STREAM_LENGTH: result = static_cast<std::int64_t>(data.size()); break;
    case FERNLOCK_STREAM_SET_LENGTH:
        // Memory is the fuzzer's limit: a file never grows by more than a
        // few tags here.
        if (offset < 0 || static_cast<std::uint64_t>(offset) > data.size() + (64u << 20)) break;
        // The position stays where it was, even behind a shortened end, where a read then answers
        // 0 bytes.
        data.resize(static_cast<std::size_t>(offset));
        changed = true;
        result = 0;
        break;
    case FERNLOCK_STREAM_FLUSH: result = 0; break;
    default: break;
    }
    if (over && result >= 0) {
        misbehaved = true;
        return last + 1;
    }
    return result;
}

// A run serves one call, since a second would raise the reply count to 2 and fail check_reply.
// Only the data and writable are set on the stream, so a trouble chosen beforehand stays in force.
// The file is copied, which leaves the original for comparison.
void run_adapter(AdapterRun& run, ByteView file, const std::optional<std::string_view>& edits) {
    run.stream.data.assign(file.begin(), file.end());
    run.stream.writable = edits.has_value();
    // Null means inspect; an empty edit text must stay non-null so that it still counts as an
    // edit.
    const char* edits_pointer = edits ? (edits->empty() ? "" : edits->data()) : nullptr;
    fernlock_media_adapter(MemoryStream::callback, &run.stream, edits_pointer, edits ? edits->size() : 0,
                           record_reply, &run.reply);
    check_reply(run.reply, BytesRule::NullNever);
    if (!edits) {
        check(!run.stream.asked_to_change_read_only && !run.stream.changed,
              "a read-only call asked to write or change the length");
        check(std::equal(run.stream.data.begin(), run.stream.data.end(), file.begin(), file.end()),
              "a read-only call changed the file");
    }
}

namespace {

// Neither number reader checks bounds; the caller must have made sure that n bytes follow at. The
// bytes 00 00 01 02 give 258 here and 33619968 in le_n.
std::uint64_t be_n(ByteView b, std::size_t at, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | b[at + i];
    return v;
}
std::uint64_t le_n(ByteView b, std::size_t at, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = n; i-- > 0;) v = (v << 8) | b[at + i];
    return v;
}
bool has(ByteView b, std::size_t at, std::string_view magic) {
    // The first test keeps the subtraction from wrapping when at lies behind the end.
    return at <= b.size() && b.size() - at >= magic.size() && std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
}
Bytes bytes_of(ByteView b) { return Bytes(b.begin(), b.end()); }

// Where the content behind the ID3v2 tags at the start begins, each tag
// measured by the engine's header probe (at most eight tags).
std::size_t leading_tags_end(ByteView file) {
    std::size_t at = 0;
    for (int tags = 0; tags < 8 && at < file.size(); ++tags) {
        const ByteView head = file.subspan(at, std::min<std::size_t>(file.size() - at, 10));
        const std::int64_t extent = fernlock_legacy_header_probe(head.data(), head.size());
        if (extent <= 0) break;
        // A tag that claims to reach the end or beyond leaves no content, so the end of the file
        // is the answer. Otherwise tags add up: extents of 1000 and 200 followed by no tag give
        // 1200.
        if (static_cast<std::uint64_t>(extent) >= file.size() - at) return file.size();
        at += static_cast<std::size_t>(extent);
    }
    return at;
}

// The payload of the first chunk `id` of a chunk list from `at` (RIFF: sizes
// little-endian; IFF: big-endian; both padded to even sizes).
std::optional<Bytes> chunk_payload(ByteView file, std::size_t at, std::string_view id, bool little_endian) {
    while (at + 8 <= file.size()) {
        const std::uint64_t size = little_endian ? le_n(file, at + 4, 4) : be_n(file, at + 4, 4);
        if (has(file, at, id)) {
            // Only the wanted chunk must fit the file. A skipped one with too large a size carries
            // at behind the end, and the loop stops.
            if (size > file.size() - at - 8) return std::nullopt;
            return bytes_of(file.subspan(at + 8, static_cast<std::size_t>(size)));
        }
        // A chunk at 12 with size 5 takes 8 + 5 + 1 bytes, so the next one is read at 26.
        at += 8 + static_cast<std::size_t>(size) + (size & 1);
    }
    return std::nullopt;
}

// The payload of the first top-level MP4 `mdat` atom.
std::optional<Bytes> mdat_payload(ByteView file) {
    std::size_t at = 0;
    while (at + 8 <= file.size()) {
        std::uint64_t size = be_n(file, at, 4);
        std::size_t header = 8;
        // Size 1 means that a 64-bit size follows the type, and size 0 that the atom runs to the
        // end of the file.
        if (size == 1) {
            if (at + 16 > file.size()) return std::nullopt;
            size = be_n(file, at + 8, 8);
            header = 16;
        } else if (size == 0) {
            size = file.size() - at;
        }
        // A size below the header would make the walk stand still or step into the header, and the
        // payload length below would wrap.
        if (size < header || size > file.size() - at) return std::nullopt;
        if (has(file, at + 4, "mdat")) return bytes_of(file.subspan(at + header, static_cast<std::size_t>(size) - header));
        at += static_cast<std::size_t>(size);
    }
    return std::nullopt;
}

// The FLAC frames after the last metadata block.
std::optional<Bytes> flac_frames(ByteView file) {
    std::size_t at = leading_tags_end(file);
    if (!has(file, at, "fLaC")) return std::nullopt;
    at += 4;
    while (at + 4 <= file.size()) {
        // The high bit marks the last block, and the next three bytes give the length without the
        // 4-byte block header. With the magic at 0 and a single block of 34 bytes, the frames
        // start at 4 + 4 + 34 = 42.
        const bool last = (file[at] & 0x80) != 0;
        const std::size_t length = static_cast<std::size_t>(be_n(file, at + 1, 3));
        at += 4;
        if (length > file.size() - at) return std::nullopt;
        at += length;
        if (last) return bytes_of(file.subspan(at));
    }
    return std::nullopt;
}

// The body of the "data" chunk of a CAF file (size -1: to the end).
std::optional<Bytes> caf_data(ByteView file) {
    std::size_t at = 8;
    while (at + 12 <= file.size()) {
        const std::uint64_t raw = be_n(file, at + 4, 8);
        const std::uint64_t left = file.size() - at - 12;
        // An open size is accepted for the data chunk alone; on any other chunk it stays a huge
        // number and ends the walk below. Chunks are not padded here.
        const std::uint64_t size = raw == ~std::uint64_t{0} && has(file, at, "data") ? left : raw;
        if (size > left) return std::nullopt;
        if (has(file, at, "data")) return bytes_of(file.subspan(at + 12, static_cast<std::size_t>(size)));
        at += 12 + static_cast<std::size_t>(size);
    }
    return std::nullopt;
}

// Everything after the ASF header object.
std::optional<Bytes> asf_tail(ByteView file) {
    if (file.size() < 24) return std::nullopt;
    // The size stands behind the 16-byte object identifier and counts the whole object, so it is
    // also the offset of the tail.
    const std::uint64_t size = le_n(file, 16, 8);
    if (size > file.size()) return std::nullopt;
    return bytes_of(file.subspan(static_cast<std::size_t>(size)));
}

// DSF: the "fmt " and "data" chunks after the 28-byte "DSD " chunk.
std::optional<Bytes> dsf_audio(ByteView file) {
    if (file.size() < 40 || !has(file, 28, "fmt ")) return std::nullopt;
    const std::uint64_t format = le_n(file, 32, 8);
    // Both chunk sizes include their own 12-byte header. A format size of 52 puts the data chunk
    // at 80, and with a data size of 4108 the result is the 4160 bytes from 28 on. Metadata behind
    // them is left out.
    if (format < 12 || format > file.size() - 28 || file.size() - 28 - format < 12) return std::nullopt;
    const std::size_t data = 28 + static_cast<std::size_t>(format);
    if (!has(file, data, "data")) return std::nullopt;
    const std::uint64_t size = le_n(file, data + 4, 8);
    if (size > file.size() - data) return std::nullopt;
    return bytes_of(file.subspan(28, static_cast<std::size_t>(format + size)));
}

// DFF: the payload of the first "DSD " or "DST " chunk of the form.
std::optional<Bytes> dff_sound(ByteView file) {
    // Skips the form's header: 4 bytes of magic, 8 of size and 4 of form type. Unlike in
    // chunk_payload, each chunk passed on the way must fit the file.
    std::size_t at = 16;
    while (at + 12 <= file.size()) {
        const std::uint64_t size = be_n(file, at + 4, 8);
        if (size > file.size() - at - 12) return std::nullopt;
        if (has(file, at, "DSD ") || has(file, at, "DST ")) {
            return bytes_of(file.subspan(at + 12, static_cast<std::size_t>(size)));
        }
        at += 12 + static_cast<std::size_t>(size) + (size & 1);
    }
    return std::nullopt;
}

// APEv2-tagged files: everything before the tag and an ID3v1 tail. Where
// the tag starts is what its footer claims, but never before `floor` (the
// magic behind the leading tags, or the end of TAK's metadata): a claim
// reaching further still counts those bytes as audio.
Bytes before_tag(ByteView file, std::uint64_t floor, std::uint64_t tag_start, bool tail) {
    // For a 1000-byte file with floor 4, a tag start of 700 keeps 700 bytes, and a claimed start
    // of 2 keeps 4. The tail is appended, so an edit that alters the ID3v1 tag fails the audio
    // comparison as well.
    const auto keep = static_cast<std::size_t>(std::min<std::uint64_t>(std::max(tag_start, floor), file.size()));
    Bytes out(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(keep));
    if (tail && file.size() >= 128) out.insert(out.end(), file.end() - 128, file.end());
    return out;
}

// The tag as Monkey's Audio, Musepack and WavPack readers find it: a footer
// at the end, or else before an ID3v1 tail.
Bytes before_ape_tag(ByteView file) {
    std::size_t region_end = file.size();
    bool tail = false;
    const bool footer_at_end = file.size() >= 32 && has(file, file.size() - 32, "APETAGEX");
    // A footer at the very end wins; otherwise tag content that happens to hold TAG 128 bytes from
    // the end would pass for an ID3v1 tail.
    if (!footer_at_end && file.size() >= 128 && has(file, file.size() - 128, "TAG")) {
        region_end -= 128;
        tail = true;
    }
    std::uint64_t start = region_end;
    if (region_end >= 32 && has(file, region_end - 32, "APETAGEX")) {
        // The size counts the items and the footer but not the header, whose presence is the top
        // flag bit. With the region ending at 1000, a size of 200 and a header, the tag starts at
        // 768. A claim larger than the region gives 0, and the floor in before_tag then decides.
        const std::uint64_t size = le_n(file, region_end - 20, 4);
        const std::uint64_t header = (le_n(file, region_end - 12, 4) & 0x80000000u) ? 32 : 0;
        start = size + header <= region_end ? region_end - size - header : 0;
    }
    return before_tag(file, leading_tags_end(file) + 4, start, tail);
}

// The end of a TAK stream's metadata blocks, the end block included.
std::size_t tak_metadata_end(ByteView file) {
    std::size_t at = 4;
    while (at + 4 <= file.size()) {
        const std::size_t size = static_cast<std::size_t>(le_n(file, at + 1, 3));
        at += 4;
        // The low seven bits are the block type, and 0 ends the list. A block of 10 bytes at 4
        // leads to 18; an end block there gives 22. If no end block is found, the whole file is
        // the floor, and all of it counts as audio.
        if ((file[at - 4] & 0x7F) == 0) return at;
        if (size > file.size() - at) break;
        at += size;
    }
    return file.size();
}

// Whether two report members hold the same values, where a value that is
// absent, "" or a list of nothing but such values means none (a report of a
// file without a tag may leave its fields out; one of a new empty tag lists
// them empty, and one built before the write may still list an empty frame
// that the writer leaves out).
bool is_nothing(const Value* value) {
    if (value == nullptr) return true;
    if (value->is_string()) return value->get_ref<const std::string&>().empty();
    if (value->is_object()) return value->empty();
    return value->is_array() &&
           std::all_of(value->begin(), value->end(), [](const Value& element) { return is_nothing(&element); });
}
// Objects are walked from both sides, so a key that only one of them has is compared with null and
// passes if its value is nothing: {"title":"A","album":""} equals {"title":"A"}. Lists that hold a
// value must match exactly, so ["A",""] differs from ["A"].
bool same_values(const Value* a, const Value* b) {
    if (a != nullptr && b != nullptr && a->is_object() && b->is_object()) {
        for (const auto& pair : {std::pair{a, b}, std::pair{b, a}}) {
            for (const auto& [key, value] : pair.first->items()) {
                if (!same_values(&value, member(*pair.second, key))) return false;
            }
        }
        return true;
    }
    if (is_nothing(a) || is_nothing(b)) return is_nothing(a) && is_nothing(b);
    return *a == *b;
}

}  // namespace

// Picks the walker by the format the report names. No result means that the audio cannot be
// located, or that the format is not handled, and check_adapter_edit then skips its comparison for
// the file before the edit.
std::optional<Bytes> audio_bytes(ByteView file, const Value& report) {
    const Value* format_value = member(report, "format");
    if (format_value == nullptr || !format_value->is_string()) return std::nullopt;
    const std::string format = format_value->get<std::string>();
    // Everything behind the leading tags counts, including whatever trails the audio, so an edit
    // may not touch the end of such a file.
    if (format == "Mpeg" || format == "Aac") return bytes_of(file.subspan(leading_tags_end(file)));
    if (format == "Flac") return flac_frames(file);
    if (format == "Wav") return has(file, 0, "RIFF") ? chunk_payload(file, 12, "data", true) : std::nullopt;
    if (format == "Aiff") return has(file, 0, "FORM") ? chunk_payload(file, 12, "SSND", false) : std::nullopt;
    if (format == "Mp4") return mdat_payload(file);
    if (format == "Caf") return caf_data(file);
    if (format == "Asf") return asf_tail(file);
    if (format == "Dsf") return dsf_audio(file);
    if (format == "Dff") return dff_sound(file);
    if (format == "Ape" || format == "Mpc" || format == "WavPack") {
        return before_ape_tag(file);
    }
    if (format == "Tak") {
        // Here the tag's start and the tail come from the report rather than from the footer, so a
        // report without them is itself a fault.
        const Value* offset = member(report, "apeOffset");
        const Value* tail = member(report, "secondaryId3v1Present");
        if (offset == nullptr || !offset->is_number_unsigned() || tail == nullptr || !tail->is_boolean()) {
            fault("a TAK report without its layout");
        }
        return before_tag(file, tak_metadata_end(file), offset->get<std::uint64_t>(), tail->get<bool>());
    }
    return std::nullopt;
}

AdapterRun check_adapter_edit(ByteView file, std::string_view edits) {
    AdapterRun inspected;
    run_adapter(inspected, file, std::nullopt);

    AdapterRun edited;
    run_adapter(edited, file, edits);
    const Bytes& result = edited.stream.data;
    if (!edited.reply.ok) {
        // Compares the bytes rather than the stream's changed flag, so a refused edit may have
        // written as long as it restored the file.
        check(std::equal(result.begin(), result.end(), file.begin(), file.end()),
              "a refused edit changed the file: " + edited.reply.error);
        return edited;
    }
    AdapterRun reread;
    run_adapter(reread, result, std::nullopt);
    if (!reread.reply.ok) fault("an edited file does not read again: " + reread.reply.error);

    // What the edit reported is what the file now holds.
    for (const char* key : {"format", "fields", "multiple", "custom", "artwork"}) {
        const Value* reported = member(edited.reply.value, key);
        const Value* found = member(reread.reply.value, key);
        if (!same_values(reported, found)) {
            fault(std::string("an edited file reads again with other ") + key + ": reported " +
                  (reported ? reported->dump() : "nothing").substr(0, 400) + ", found " +
                  (found ? found->dump() : "nothing").substr(0, 400));
        }
    }
    // Edits that do not parse give a discarded value, in which member finds no title, so the check
    // below is skipped.
    const Value request = Value::parse(edits, nullptr, false);
    // A cleared title may show the title of a secondary tag the edit does
    // not own (an ID3v1 tail, say); a title set must read back.
    if (const Value* title = member(request, "title"); title != nullptr && title->is_string() &&
                                                        !title->get_ref<const std::string&>().empty() &&
                                                        member(request, "__values") == nullptr) {
        const Value* fields = member(reread.reply.value, "fields");
        check(same_values(fields != nullptr ? member(*fields, "title") : nullptr, title),
              "an edited file reads again with another title");
    }

    if (inspected.reply.ok) {
        if (const auto before = audio_bytes(file, inspected.reply.value)) {
            // Located with the report of the new file, since the edit may have moved the audio.
            // Once it was found before the edit, failing to find it afterwards is a fault too.
            const auto after = audio_bytes(result, reread.reply.value);
            check(after.has_value() && *after == *before,
                  "an edit changed the audio bytes of a " + member(inspected.reply.value, "format")->dump() + " file");
        }
    }
    return edited;
}

}  // namespace fuzz
