#include "fuzz/fuzz_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace fuzz {

void fault(std::string_view what) {
    std::fprintf(stderr, "fuzz invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
    std::fflush(stderr);
    std::abort();
}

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

void record_reply(const char* json, std::uint64_t json_length, const std::uint8_t* bytes,
                  std::uint64_t bytes_length, void* context) {
    auto* reply = static_cast<Reply*>(context);
    ++reply->calls;
    check(json != nullptr || json_length == 0, "reply text pointer is null");
    reply->json.assign(json, static_cast<std::size_t>(json_length));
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

const Value* member(const Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(std::string(key));
    return it == object.end() ? nullptr : &*it;
}

const Reply& check_reply(Reply& reply, BytesRule rule) {
    check(reply.calls == 1, "not exactly one reply per call");
    check(reply.context == &reply, "reply callback got another context");
    check(valid_utf8(reply.json), "reply is not valid UTF-8");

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
        check(value.size() == 2 && value.begin().key() == "ok" && std::next(value.begin()).key() == "error",
              "failure reply is not exactly ok, error");
        const Value& error = value["error"];
        check(error.is_string() && !error.get_ref<const std::string&>().empty(),
              "failure reply has no error text");
        reply.error = error.get<std::string>();
    }

    switch (rule) {
    case BytesRule::Never: check(reply.bytes_length == 0, "bytes where the entry produces none"); break;
    case BytesRule::OnSuccess: check(reply.ok || reply.bytes_length == 0, "bytes with a failure reply"); break;
    case BytesRule::NullNever:
        check(reply.bytes_length == 0 && reply.bytes_pointer == nullptr, "reply carries a byte buffer");
        break;
    }
    reply.value = std::move(value);
    return reply;
}

Value check_tag_reads_again(ByteView tag, std::string_view what) {
    Reply again;
    fernlock_rich_metadata(data_or_empty(tag), tag.size(), nullptr, 0, record_reply, &again);
    check_reply(again, BytesRule::Never);
    if (!again.ok) fault(std::string(what) + " does not read again: " + again.error);
    return std::move(again.value);
}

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

}  // namespace fuzz
