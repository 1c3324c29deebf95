#include "json/json.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <charconv>
#include <cstring>
#include <random>
#include <vector>

#include "text/base64.h"
#include "text/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace fernlock::json {

// ---------------------------------------------------------------------------
// Seeded key hash

std::uint64_t seeded_hash(std::string_view key) {
    thread_local const std::uint64_t seed = [] {
        std::random_device device;
        return (static_cast<std::uint64_t>(device()) << 32) ^ device() ^ 0x243F6A8885A308D3ull;
    }();
    auto mix = [](std::uint64_t x) {
        x ^= x >> 32;
        x *= 0xD6E8FEB86659FD93ull;
        x ^= x >> 32;
        x *= 0xD6E8FEB86659FD93ull;
        x ^= x >> 32;
        return x;
    };
    std::uint64_t h = seed ^ (key.size() * 0x9E3779B97F4A7C15ull);
    const char* p = key.data();
    std::size_t n = key.size();
    while (n >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        h = mix(h ^ w) + 0x9E3779B97F4A7C15ull;
        p += 8;
        n -= 8;
    }
    std::uint64_t tail = 0;
    std::memcpy(&tail, p, n);
    return mix(h ^ tail ^ (static_cast<std::uint64_t>(n) << 56));
}

// ---------------------------------------------------------------------------
// ObjectBuilder

namespace {

constexpr std::size_t kIndexThreshold = 16;

// Open-addressed table of member positions, with each member's hash kept so
// that growing never rehashes a key.
struct PositionIndex {
    std::vector<std::uint32_t> slots;  // position + 1, 0 for an empty slot
    std::vector<std::uint64_t> hashes;  // per member position
    std::size_t mask = 0;

    void place(std::uint32_t position) {
        std::size_t i = hashes[position] & mask;
        while (slots[i] != 0) i = (i + 1) & mask;
        slots[i] = position + 1;
    }
    void grow(std::size_t wanted) {
        std::size_t size = 64;
        while (size < wanted * 2) size <<= 1;
        slots.assign(size, 0);
        mask = size - 1;
        for (std::uint32_t p = 0; p < hashes.size(); ++p) place(p);
    }
    void add(std::uint64_t hash) {
        hashes.push_back(hash);
        if (hashes.size() * 2 > slots.size()) {
            grow(hashes.size());
        } else {
            place(static_cast<std::uint32_t>(hashes.size() - 1));
        }
    }
    // Position of the member with this hash for which is_key(position)
    // holds, or kNoPosition.
    template <class IsKey>
    std::size_t find(std::uint64_t hash, IsKey&& is_key) const {
        for (std::size_t i = hash & mask; const std::uint32_t slot = slots[i]; i = (i + 1) & mask) {
            const std::size_t position = slot - 1;
            if (hashes[position] == hash && is_key(position)) return position;
        }
        return kNoPosition;
    }

    static constexpr std::size_t kNoPosition = static_cast<std::size_t>(-1);
};

// The index of the `count` keys that key(k) gives, with room for one more.
template <class Key>
std::unique_ptr<PositionIndex> index_keys(std::size_t count, Key&& key) {
    auto index = std::make_unique<PositionIndex>();
    index->hashes.reserve(2 * count);
    for (std::size_t k = 0; k < count; ++k) index->hashes.push_back(seeded_hash(key(k)));
    index->grow(count + 1);
    return index;
}

bool has_byte_order_mark(std::string_view text) {
    return text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
           static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF;
}

// The library reads an integer that fits neither 64-bit kind as the nearest
// double. Such a number has no kind of its own in the data model, so it is
// refused: its text, as the library hands it over, is an optional minus sign
// and digits alone, where any double has a fraction or an exponent.
bool is_oversized_integer(std::string_view number) {
    if (number.starts_with('-')) number.remove_prefix(1);
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return !number.empty() && std::all_of(number.begin(), number.end(), digit);
}

std::string oversized_integer_message(std::string_view number) {
    return "integer " + std::string(number) +
           " is outside the 64-bit range [-9223372036854775808, 18446744073709551615]";
}

}  // namespace

struct ObjectBuilder::Index : PositionIndex {};

ObjectBuilder::ObjectBuilder(Json& target) {
    target = Json(nlohmann::detail::value_t::object);
    object_ = &members(target);
}
ObjectBuilder::~ObjectBuilder() = default;
ObjectBuilder::ObjectBuilder(ObjectBuilder&&) noexcept = default;
ObjectBuilder& ObjectBuilder::operator=(ObjectBuilder&&) noexcept = default;

std::size_t ObjectBuilder::size() const { return object_->size(); }

std::size_t ObjectBuilder::find(std::string_view key) const {
    if (!index_) {
        for (std::size_t i = 0; i < object_->size(); ++i) {
            if ((*object_)[i].first == key) return i;
        }
        return npos;
    }
    return index_->find(seeded_hash(key), [&](std::size_t position) { return (*object_)[position].first == key; });
}

bool ObjectBuilder::contains(std::string_view key) const { return find(key) != npos; }

namespace {

// The member vector holds pairs with a const key, whose move constructor may
// throw; the vector therefore grows by copying every value deeply. Grow it
// here instead: keys are copied (they are short), values are moved.
void make_room(Members& members) {
    if (members.size() < members.capacity()) return;
    Members bigger;
    bigger.reserve(std::max<std::size_t>(8, members.capacity() * 2));
    for (auto& member : members) bigger.emplace_back(member.first, std::move(member.second));
    members.swap(bigger);
}

}  // namespace

bool ObjectBuilder::try_append(std::string key, Json value) {
    if (contains(key)) return false;
    make_room(*object_);
    const std::uint64_t h = index_ || object_->size() + 1 > kIndexThreshold ? seeded_hash(key) : 0;
    object_->emplace_back(std::move(key), std::move(value));
    last_ = object_->size() - 1;
    if (!index_ && object_->size() > kIndexThreshold) {
        index_ = std::make_unique<Index>();
        index_->hashes.reserve(object_->size());
        for (std::size_t i = 0; i + 1 < object_->size(); ++i) {
            index_->hashes.push_back(seeded_hash((*object_)[i].first));
        }
        index_->hashes.push_back(h);
        index_->grow(object_->size());
    } else if (index_) {
        index_->add(h);
    }
    return true;
}

void ObjectBuilder::append_or_assign(std::string key, Json value) {
    const std::size_t existing = find(key);
    if (existing != npos) {
        (*object_)[existing].second = std::move(value);
        last_ = existing;
        return;
    }
    (void)try_append(std::move(key), std::move(value));
}

Json& ObjectBuilder::back() { return (*object_)[last_].second; }

// ---------------------------------------------------------------------------
// Reader

namespace {

// Position of the `ordinal`-th token (counted from 0) that starts a value or a
// key, in a text whose prefix up to that token is known to be valid JSON.
std::size_t locate_token(std::string_view text, std::size_t ordinal) {
    std::size_t i = 0;
    std::size_t seen = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ':' || c == '}' || c == ']') {
            ++i;
            continue;
        }
        if (seen == ordinal) return i;
        ++seen;
        if (c == '"') {
            ++i;
            while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
            ++i;
        } else if (c == '{' || c == '[') {
            ++i;
        } else {
            while (i < text.size() && std::strchr(" \t\r\n,:}]", text[i]) == nullptr) ++i;
        }
    }
    return text.size();
}

std::string position_text(std::string_view text, std::size_t position) {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < position && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(position - line_start + 1);
}

std::string nul_byte_message(std::string_view text, std::size_t position) {
    return "parse error at " + position_text(text, position) + ": a NUL byte is not allowed in JSON";
}

const char* kind_name(const Json& value) {
    switch (value.type()) {
        case nlohmann::detail::value_t::null: return "null";
        case nlohmann::detail::value_t::boolean: return "boolean";
        case nlohmann::detail::value_t::string: return "string";
        case nlohmann::detail::value_t::array: return "array";
        case nlohmann::detail::value_t::object: return "object";
        default: return "number";
    }
}

// Builds the document while enforcing the nesting bound and keeping member
// lookups constant-time for wide objects.
class BoundedBuilder {
public:
    BoundedBuilder(Json& root, std::string_view text) : root_(root), text_(text) {}

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    // "-0" is the integer zero, which is of the non-negative kind.
    bool number_integer(Json::number_integer_t v) {
        return v < 0 ? put(Json(v)) : put(Json(static_cast<Json::number_unsigned_t>(v)));
    }
    bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
    bool number_float(Json::number_float_t v, const std::string& text) {
        if (is_oversized_integer(text)) return refuse(oversized_integer_message(text));
        if (!std::isfinite(v)) return refuse("number is outside the range of a double");
        return put(Json(v));
    }
    bool string(std::string& v) { return put(Json(std::move(v))); }
    bool binary(Json::binary_t&) { return refuse("binary values are not JSON"); }
    bool key(std::string& k) {
        ++tokens_;
        Frame& top = frames_.back();
        // Each key is hashed once, and only in an object wide enough to index.
        const bool indexed = top.index || keys_.size() - top.keys + 1 > kIndexThreshold;
        const std::uint64_t hash = indexed ? seeded_hash(k) : 0;
        // A repeated key keeps its first position and takes the last value.
        top.repeated = find_key(top, k, hash);
        if (top.repeated == kNone) add_key(top, std::move(k), hash);
        return true;
    }
    bool start_object(std::size_t) { return open(); }
    bool start_array(std::size_t) { return open(); }
    bool end_object() {
        Frame& top = frames_.back();
        Object object;
        object.reserve(values_.size() - top.values);
        for (std::size_t i = top.values, k = top.keys; i < values_.size(); ++i, ++k) {
            object.emplace_back(std::move(keys_[k]), std::move(values_[i]));
        }
        return close(Json(std::move(object)));
    }
    bool end_array() {
        const std::size_t from = frames_.back().values;
        Array array;
        if (from == 0) {
            // Items from the bottom of the stack take the stack itself along.
            array.swap(values_);
        } else {
            array.assign(std::make_move_iterator(values_.begin() + static_cast<std::ptrdiff_t>(from)),
                         std::make_move_iterator(values_.end()));
        }
        return close(Json(std::move(array)));
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        std::string what = ex.what();
        // Drop the library's "[json.exception.parse_error.N] " tag.
        if (!what.empty() && what[0] == '[') {
            const auto end = what.find("] ");
            if (end != std::string::npos) what.erase(0, end + 2);
        }
        // Syntax errors name their position already; others (a number out of
        // range) get it here.
        if (!what.starts_with("parse error")) {
            what = "parse error at " + position_text(text_, position > 0 ? position - 1 : 0) + ": " + what;
        }
        message_ = complete_last_character(std::move(what), position);
        library_error_end_ = position;
        return false;
    }

    // Bytes the library had read when it reported an error; 0 when it
    // reported none (the text was read, or the builder refused a value).
    std::size_t library_error_end() const { return library_error_end_; }

    // Message of a refusal raised by the builder itself, positioned.
    std::string message() const {
        if (!own_refusal_) return message_;
        return "parse error at " + position_text(text_, locate_token(text_, tokens_ - 1)) + ": " + message_;
    }

private:
    // The library quotes the token it stopped at byte by byte, so a token that
    // ends inside a multi-byte character (a stray no-break space or "é") would
    // quote part of it and the message would not be UTF-8. The character is
    // completed from the input. `position` counts the bytes read.
    std::string complete_last_character(std::string what, std::size_t position) const {
        if (position == 0 || position > text_.size()) return what;
        const auto continuation = [&](std::size_t i) {
            return (static_cast<unsigned char>(text_[i]) & 0xC0) == 0x80;
        };
        std::size_t start = position - 1;
        while (start > 0 && position - start < 4 && continuation(start)) --start;
        std::size_t end = position;
        while (end < text_.size() && end - start < 4 && continuation(end)) ++end;
        if (end == position) return what;
        const std::string quoted = std::string(text_.substr(start, position - start)) + "'";
        const auto at = what.rfind(quoted);
        if (at != std::string::npos) what.insert(at + position - start, text_.substr(position, end - position));
        return what;
    }

    static constexpr std::size_t kNone = PositionIndex::kNoPosition;

    // An open array or object. Its items, or its members' keys and values,
    // wait on the shared stacks from the recorded positions until it closes,
    // and then move into a container of their exact number: the containers
    // are never grown, and an object costs no index unless it is wide.
    struct Frame {
        std::size_t values = 0;       // first position on values_
        std::size_t keys = 0;         // first position on keys_ (objects)
        std::size_t repeated = kNone;  // member whose value the next one replaces
        std::unique_ptr<PositionIndex> index;  // hashed keys, once the object is wide
    };

    bool refuse(std::string why) {
        ++tokens_;
        own_refusal_ = true;
        message_ = std::move(why);
        return false;
    }

    // Position of the key among the open object's members, or kNone.
    std::size_t find_key(const Frame& frame, const std::string& key, std::uint64_t hash) const {
        if (!frame.index) {
            for (std::size_t k = frame.keys; k < keys_.size(); ++k) {
                if (keys_[k] == key) return k - frame.keys;
            }
            return kNone;
        }
        return frame.index->find(hash, [&](std::size_t position) { return keys_[frame.keys + position] == key; });
    }

    void add_key(Frame& frame, std::string&& key, std::uint64_t hash) {
        if (frame.index) {
            frame.index->add(hash);
        } else if (keys_.size() - frame.keys + 1 > kIndexThreshold) {
            frame.index = index_keys(keys_.size() - frame.keys,
                                     [&](std::size_t k) -> const std::string& { return keys_[frame.keys + k]; });
            frame.index->add(hash);
        }
        keys_.push_back(std::move(key));
    }

    // Places a finished value: the root, the next item, the next member's
    // value, or the new value of a repeated member.
    void place(Json&& value) {
        if (frames_.empty()) {
            root_ = std::move(value);
            return;
        }
        Frame& top = frames_.back();
        if (top.repeated != kNone) {
            values_[top.values + top.repeated] = std::move(value);
            top.repeated = kNone;
            return;
        }
        values_.push_back(std::move(value));
    }

    bool put(Json&& value) {
        ++tokens_;
        place(std::move(value));
        return true;
    }

    bool open() {
        if (frames_.size() >= kMaxReadNesting) {
            return refuse("nesting exceeds " + std::to_string(kMaxReadNesting) + " levels");
        }
        ++tokens_;
        Frame frame;
        frame.values = values_.size();
        frame.keys = keys_.size();
        frames_.push_back(std::move(frame));
        return true;
    }

    bool close(Json&& container) {
        const Frame& top = frames_.back();
        values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(top.values), values_.end());
        keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(top.keys), keys_.end());
        frames_.pop_back();
        place(std::move(container));
        return true;
    }

    Json& root_;
    std::string_view text_;
    std::vector<Frame> frames_;
    std::vector<Json> values_;
    std::vector<std::string> keys_;
    std::size_t tokens_ = 0;
    std::size_t library_error_end_ = 0;
    bool own_refusal_ = false;
    std::string message_;
};

}  // namespace

Result<Json> parse(std::string_view text, Expect expect) {
    if (has_byte_order_mark(text)) {
        return fail("parse error at line 1, column 1: a byte-order mark is not allowed before JSON");
    }
    Json root;
    BoundedBuilder builder(root, text);
    const bool ok = Json::sax_parse(text.data(), text.data() + text.size(), &builder,
                                    nlohmann::detail::input_format_t::json, true, false);
    // The library's lexer takes a NUL byte outside a string for the end of
    // the input, so a complete value followed by a NUL and anything at all
    // would be read as the whole text. Its reading stops at the first NUL
    // (one inside a string is an error there), so the NUL is what ends the
    // text when the read succeeded or failed on that byte.
    if (ok || builder.library_error_end() > 0) {
        const std::size_t nul = text.find('\0');
        if (nul != std::string_view::npos && (ok || builder.library_error_end() > nul)) {
            return fail(nul_byte_message(text, nul));
        }
    }
    if (!ok) return fail(builder.message());
    if (expect == Expect::ObjectValue && !root.is_object()) {
        std::size_t start = 0;
        while (start < text.size() && std::strchr(" \t\r\n", text[start]) != nullptr) ++start;
        return fail(std::string("type error at ") + position_text(text, start) + ": expected an object, found " +
                    kind_name(root));
    }
    return root;
}

// ---------------------------------------------------------------------------
// Writer

namespace {

// The compact writer: the same text as the library's serializer, but strings
// without anything to escape (long base64 picture data, most keys) are
// copied in one piece instead of character by character.
// Whether any of eight bytes needs a closer look: a control character, a
// quote, a backslash or a byte of a multi-byte character.
inline bool block_needs_attention(std::uint64_t w) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
    return (below_space | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\')) | (w & kHigh)) != 0;
}

#if defined(__SSE2__)
// The bytes among sixteen that must be escaped (a quote, a backslash, a
// control character), as a bit mask; `non_ascii` is set when any of them
// belongs to a multi-byte character.
inline unsigned escape_mask16(const char* p, bool& non_ascii) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);  // unsigned v <= 0x1F
    non_ascii |= _mm_movemask_epi8(v) != 0;
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), control)));
}
#endif

void write_string(std::string& out, const std::string& text) {
    out.push_back('"');
    const char* p = text.data();
    const std::size_t n = text.size();
    std::size_t run = 0;
    bool non_ascii = false;
    std::size_t i = 0;
    while (i < n) {
#if defined(__SSE2__)
        if (i + 16 <= n) {
            const unsigned escapes = escape_mask16(p + i, non_ascii);
            if (escapes == 0) {
                i += 16;
                continue;
            }
            // Straight to the first byte that needs an escape.
            i += static_cast<std::size_t>(__builtin_ctz(escapes));
        }
#endif
        if (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            if (!block_needs_attention(w)) {
                i += 8;
                continue;
            }
        }
        const auto c = static_cast<unsigned char>(p[i]);
        if (c >= 0x80) {
            non_ascii = true;
            ++i;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        out.append(p + run, i - run);
        run = ++i;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                static constexpr char kHex[] = "0123456789abcdef";
                const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0F]};
                out.append(escape, sizeof escape);
            }
        }
    }
    // Only text that holds multi-byte characters needs the full check.
    if (non_ascii) {
        if (auto bad = text::validate_utf8(text)) throw std::runtime_error("JSON string is not UTF-8: " + *bad);
    }
    out.append(p + run, n - run);
    out.push_back('"');
}

template <class Number>
void write_integer(std::string& out, Number n) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, n);
    out.append(buffer, result.ptr);
}

constexpr std::size_t kMaxWriteNesting = 4096;

// The subtype that marks a binary value made by base64_bytes; a placeholder
// of defer_bytes has its list position as subtype, which never comes near.
constexpr std::uint64_t kBase64BytesSubtype = ~std::uint64_t{0};

// The bytes a binary value is written as: those of a base64_bytes value, or
// those a placeholder of defer_bytes stands for; nothing for any other.
std::optional<std::span<const std::uint8_t>> written_bytes_of(const Json& value, const DeferredBytes& deferred) {
    const auto& binary = value.get_binary();
    if (!binary.has_subtype()) return std::nullopt;
    if (binary.subtype() == kBase64BytesSubtype) return std::span<const std::uint8_t>(binary);
    if (!binary.empty() || binary.subtype() >= deferred.size()) return std::nullopt;
    return deferred[static_cast<std::size_t>(binary.subtype())];
}

void write_value(std::string& out, const Json& value, std::size_t depth, const DeferredBytes& deferred) {
    switch (value.type()) {
        case nlohmann::detail::value_t::null: out += "null"; return;
        case nlohmann::detail::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
        case nlohmann::detail::value_t::number_integer: write_integer(out, value.get<std::int64_t>()); return;
        case nlohmann::detail::value_t::number_unsigned: write_integer(out, value.get<std::uint64_t>()); return;
        case nlohmann::detail::value_t::number_float: {
            const double x = value.get<double>();
            if (!std::isfinite(x)) {
                out += "null";
                return;
            }
            char buffer[64];
            char* end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, x);
            out.append(buffer, end);
            return;
        }
        case nlohmann::detail::value_t::string: write_string(out, *value.get_ptr<const std::string*>()); return;
        case nlohmann::detail::value_t::array: {
            if (depth >= kMaxWriteNesting) throw std::runtime_error("JSON value nests too deeply to write");
            out.push_back('[');
            bool first = true;
            for (const Json& item : *value.get_ptr<const Array*>()) {
                if (!first) out.push_back(',');
                first = false;
                write_value(out, item, depth + 1, deferred);
            }
            out.push_back(']');
            return;
        }
        case nlohmann::detail::value_t::object: {
            if (depth >= kMaxWriteNesting) throw std::runtime_error("JSON value nests too deeply to write");
            out.push_back('{');
            bool first = true;
            for (const auto& [key, member] : members(value)) {
                if (!first) out.push_back(',');
                first = false;
                write_string(out, key);
                out.push_back(':');
                write_value(out, member, depth + 1, deferred);
            }
            out.push_back('}');
            return;
        }
        case nlohmann::detail::value_t::binary:
            if (const auto bytes = written_bytes_of(value, deferred)) {
                out.push_back('"');
                text::base64_encode_append(*bytes, out);
                out.push_back('"');
                return;
            }
            throw std::runtime_error("value cannot be written as JSON");
        default: throw std::runtime_error("value cannot be written as JSON");
    }
}

std::size_t decimal_digits(std::uint64_t v) {
    std::size_t digits = 1;
    for (; v >= 10; v /= 10) ++digits;
    return digits;
}

std::size_t decimal_digits(std::int64_t n) {
    return n < 0 ? 1 + decimal_digits(std::uint64_t{0} - static_cast<std::uint64_t>(n))
                 : decimal_digits(static_cast<std::uint64_t>(n));
}

std::size_t size_hint(const Json& value, std::size_t depth, const DeferredBytes& deferred) {
    switch (value.type()) {
        case nlohmann::detail::value_t::null: return 4;
        case nlohmann::detail::value_t::boolean: return value.get<bool>() ? 4 : 5;
        case nlohmann::detail::value_t::number_integer: return decimal_digits(value.get<std::int64_t>());
        case nlohmann::detail::value_t::number_unsigned: return decimal_digits(value.get<std::uint64_t>());
        case nlohmann::detail::value_t::number_float: return 24;
        case nlohmann::detail::value_t::string: return value.get_ptr<const std::string*>()->size() + 2;
        case nlohmann::detail::value_t::array: {
            // Too deep to write: the writer refuses it, so there is nothing to reserve.
            if (depth >= kMaxWriteNesting) return 0;
            const Array& items = *value.get_ptr<const Array*>();
            std::size_t size = 2 + (items.empty() ? 0 : items.size() - 1);
            for (const Json& item : items) size += size_hint(item, depth + 1, deferred);
            return size;
        }
        case nlohmann::detail::value_t::object: {
            if (depth >= kMaxWriteNesting) return 0;
            const Members& all = members(value);
            std::size_t size = 2 + (all.empty() ? 0 : all.size() - 1);
            for (const auto& [key, member] : all) size += key.size() + 3 + size_hint(member, depth + 1, deferred);
            return size;
        }
        case nlohmann::detail::value_t::binary: {
            const auto bytes = written_bytes_of(value, deferred);
            return bytes ? (bytes->size() + 2) / 3 * 4 + 2 : 0;
        }
        default: return 0;
    }
}

// The length of what write_value writes, measured without keeping it:
// containers are walked here, and each key and scalar is written into a
// scratch text that is reused, so the writer's own decisions (escapes, the
// digits of a double, its refusals) decide every length.
std::size_t measure_value(const Json& value, std::size_t depth, std::string& scratch) {
    if (!value.is_array() && !value.is_object()) {
        scratch.clear();
        write_value(scratch, value, depth, {});
        return scratch.size();
    }
    if (depth >= kMaxWriteNesting) throw std::runtime_error("JSON value nests too deeply to write");
    if (value.is_array()) {
        const Array& items = *value.get_ptr<const Array*>();
        std::size_t size = 2 + (items.empty() ? 0 : items.size() - 1);
        for (const Json& item : items) size += measure_value(item, depth + 1, scratch);
        return size;
    }
    const Members& all = members(value);
    std::size_t size = 2 + (all.empty() ? 0 : all.size() - 1);
    for (const auto& [key, member] : all) {
        scratch.clear();
        write_string(scratch, key);
        size += scratch.size() + 1 + measure_value(member, depth + 1, scratch);
    }
    return size;
}

}  // namespace

Json base64_bytes(std::vector<std::uint8_t> bytes) {
    return Json::binary(std::move(bytes), kBase64BytesSubtype);
}

const std::vector<std::uint8_t>* base64_bytes_of(const Json& value) {
    if (!value.is_binary()) return nullptr;
    const auto& binary = value.get_binary();
    if (!binary.has_subtype() || binary.subtype() != kBase64BytesSubtype) return nullptr;
    return &binary;
}

Json defer_bytes(DeferredBytes& deferred, std::span<const std::uint8_t> bytes) {
    deferred.push_back(bytes);
    return Json::binary(Json::binary_t::container_type{}, deferred.size() - 1);
}

void dump_to(const Json& value, std::string& out) { write_value(out, value, 0, {}); }

void dump_to(const Json& value, std::string& out, const DeferredBytes& deferred) {
    write_value(out, value, 0, deferred);
}

std::size_t compact_size_hint(const Json& value, const DeferredBytes& deferred) {
    return size_hint(value, 0, deferred);
}

std::size_t compact_length(const Json& value) {
    std::string scratch;
    return measure_value(value, 0, scratch);
}

std::string dump(const Json& value) {
    std::string out;
    dump_to(value, out);
    return out;
}

namespace {

// Writes the compact text while the library reads the input, so no value is
// built. It gives up (answers false) where the reader would refuse the text
// and where the reader would replace the value of a repeated key, which a
// text written as it is read cannot do.
class CompactRewriter {
public:
    explicit CompactRewriter(std::string& out) : out_(out) {}

    bool null() { return scalar("null"); }
    bool boolean(bool v) { return scalar(v ? "true" : "false"); }
    bool number_integer(Json::number_integer_t v) {
        value_separator();
        write_integer(out_, v);  // "-0" reads as the integer 0 and writes as "0"
        return true;
    }
    bool number_unsigned(Json::number_unsigned_t v) {
        value_separator();
        write_integer(out_, v);
        return true;
    }
    bool number_float(Json::number_float_t v, const std::string& text) {
        if (!std::isfinite(v) || is_oversized_integer(text)) return false;
        value_separator();
        dump_to(Json(v), out_);  // as the writer writes a double
        return true;
    }
    bool string(std::string& v) {
        value_separator();
        write_string(out_, v);
        return true;
    }
    bool binary(Json::binary_t&) { return false; }
    bool key(std::string& k) {
        Frame& top = frames_.back();
        if (!top.first) out_.push_back(',');
        top.first = false;
        // Keys are compared as written: escaping is one-to-one.
        const std::size_t offset = out_.size();
        write_string(out_, k);
        const std::string_view written(out_.data() + offset, out_.size() - offset);
        if (is_repeated(top, written)) return false;
        keys_.push_back({offset, written.size()});
        out_.push_back(':');
        return true;
    }
    bool start_object(std::size_t) { return open(true, '{'); }
    bool start_array(std::size_t) { return open(false, '['); }
    bool end_object() { return close('}'); }
    bool end_array() { return close(']'); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    struct Written {
        std::size_t offset;
        std::size_t length;
    };
    struct Frame {
        bool object = false;
        bool first = true;
        std::size_t keys = 0;  // first position on keys_
        std::unique_ptr<PositionIndex> index;  // hashed keys, once the object is wide
    };

    std::string_view written(const Written& key) const {
        return std::string_view(out_.data() + key.offset, key.length);
    }

    // Whether the object already holds the key; records it in the index.
    bool is_repeated(Frame& frame, std::string_view key) {
        const std::size_t count = keys_.size() - frame.keys;
        if (!frame.index && count + 1 <= kIndexThreshold) {
            for (std::size_t k = frame.keys; k < keys_.size(); ++k) {
                if (written(keys_[k]) == key) return true;
            }
            return false;
        }
        if (!frame.index) {
            frame.index = index_keys(count, [&](std::size_t k) { return written(keys_[frame.keys + k]); });
        }
        const std::uint64_t hash = seeded_hash(key);
        const auto is_key = [&](std::size_t position) { return written(keys_[frame.keys + position]) == key; };
        if (frame.index->find(hash, is_key) != PositionIndex::kNoPosition) return true;
        frame.index->add(hash);
        return false;
    }

    // The comma before an array item; a member value follows its key.
    void value_separator() {
        if (frames_.empty()) return;
        Frame& top = frames_.back();
        if (top.object) return;
        if (!top.first) out_.push_back(',');
        top.first = false;
    }

    bool scalar(std::string_view text) {
        value_separator();
        out_.append(text);
        return true;
    }

    bool open(bool object, char bracket) {
        if (frames_.size() >= kMaxReadNesting) return false;
        value_separator();
        out_.push_back(bracket);
        Frame frame;
        frame.object = object;
        frame.keys = keys_.size();
        frames_.push_back(std::move(frame));
        return true;
    }

    bool close(char bracket) {
        out_.push_back(bracket);
        keys_.resize(frames_.back().keys);
        frames_.pop_back();
        return true;
    }

    std::string& out_;
    std::vector<Frame> frames_;
    std::vector<Written> keys_;
};

}  // namespace

std::optional<std::string> rewrite_compact(std::string_view text) {
    if (has_byte_order_mark(text)) return std::nullopt;
    std::string out;
    out.reserve(text.size());
    CompactRewriter rewriter(out);
    if (!Json::sax_parse(text.data(), text.data() + text.size(), &rewriter, nlohmann::detail::input_format_t::json,
                         true, false)) {
        return std::nullopt;
    }
    // A NUL ended the reading early (see parse), which then refuses the text.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    return out;
}

// ---------------------------------------------------------------------------
// Equality

namespace {

constexpr std::size_t kMaxCompareNesting = 1024;

// The three kinds of number: engine code may hold a non-negative integer as
// either integer type, so the kind is decided by sign, not by storage.
enum class NumberKind { NonNegative, Negative, Double };

NumberKind number_kind(const Json& n) {
    if (n.is_number_float()) return NumberKind::Double;
    if (n.is_number_unsigned()) return NumberKind::NonNegative;
    return n.get<Json::number_integer_t>() < 0 ? NumberKind::Negative : NumberKind::NonNegative;
}

bool equal_at(const Json& a, const Json& b, std::size_t depth) {
    if (a.is_number() && b.is_number()) {
        const NumberKind kind = number_kind(a);
        if (kind != number_kind(b)) return false;
        switch (kind) {
            case NumberKind::Double: return a.get<double>() == b.get<double>();
            case NumberKind::Negative: return a.get<std::int64_t>() == b.get<std::int64_t>();
            case NumberKind::NonNegative: return a.get<std::uint64_t>() == b.get<std::uint64_t>();
        }
    }
    if (a.type() != b.type()) {
        // Bytes held for base64 are the string of their base64 text.
        const Json& text = a.is_string() ? a : b;
        const auto* bytes = base64_bytes_of(a.is_string() ? b : a);
        if (!text.is_string() || bytes == nullptr) return false;
        return *text.get_ptr<const std::string*>() == text::base64_encode(*bytes);
    }
    switch (a.type()) {
        case nlohmann::detail::value_t::null: return true;
        case nlohmann::detail::value_t::boolean: return a.get<bool>() == b.get<bool>();
        case nlohmann::detail::value_t::string: return *a.get_ptr<const std::string*>() == *b.get_ptr<const std::string*>();
        case nlohmann::detail::value_t::binary: return a == b;
        case nlohmann::detail::value_t::discarded: return true;
        default: break;
    }
    if (depth >= kMaxCompareNesting) return false;
    if (a.is_array()) {
        const Array& x = *a.get_ptr<const Array*>();
        const Array& y = *b.get_ptr<const Array*>();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (!equal_at(x[i], y[i], depth + 1)) return false;
        }
        return true;
    }
    const Members& x = members(a);
    const Members& y = members(b);
    if (x.size() != y.size()) return false;
    // Members usually stand in the same order: compare in step until the keys
    // part, then look the rest up through a hash index of the other side.
    std::size_t i = 0;
    for (; i < x.size() && x[i].first == y[i].first; ++i) {
        if (!equal_at(x[i].second, y[i].second, depth + 1)) return false;
    }
    if (i == x.size()) return true;
    Json scratch;
    ObjectBuilder index(scratch);
    for (std::size_t k = i; k < y.size(); ++k) {
        if (!index.try_append(y[k].first, Json())) return false;  // a repeated key
    }
    for (std::size_t k = i; k < x.size(); ++k) {
        const std::size_t at = index.find(x[k].first);
        if (at == ObjectBuilder::npos || !equal_at(x[k].second, y[i + at].second, depth + 1)) return false;
    }
    return true;
}

}  // namespace

bool equal(const Json& a, const Json& b) { return equal_at(a, b, 0); }

const Json* find_member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::uint64_t> non_negative_integer(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    return std::nullopt;
}

}  // namespace fernlock::json
