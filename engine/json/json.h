// The engine's JSON value and the helpers every module shares: a bounded
// reader, the compact writer, kind-aware equality and an object builder whose
// appends stay linear for very wide objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace fernlock::json {

using Json = nlohmann::ordered_json;
using Object = Json::object_t;
using Array = Json::array_t;
// The member vector behind an object: index it by position (the object type's
// own operator[] and find look keys up linearly).
using Members = Object::Container;

inline Members& members(Json& object) { return *object.get_ptr<Object*>(); }
inline const Members& members(const Json& object) { return *object.get_ptr<const Object*>(); }

// Deepest nesting of arrays and objects the reader accepts.
inline constexpr std::size_t kMaxReadNesting = 128;

enum class Expect { AnyValue, ObjectValue };

// Reads one JSON value: white space (space, tab, line feed, carriage return)
// around it, nothing else after it, nesting limited to kMaxReadNesting, a
// leading byte-order mark refused. Members keep their order; a repeated key
// keeps its first position and takes the last value. An integer is read as
// one of the two integer kinds, so one below -9223372036854775808 or above
// 18446744073709551615 is refused; a number with a fraction or an exponent
// is a double. Messages name the line and column. With Expect::ObjectValue
// any other top-level value is refused with a type message.
Result<Json> parse(std::string_view text, Expect expect = Expect::AnyValue);

// Byte strings that the writer shows as base64 text straight from where they
// lie, so that their text is never built on its own: a value holds a
// placeholder made by defer_bytes, and the list keeps the bytes, which must
// stay alive until the value is written.
using DeferredBytes = std::vector<std::span<const std::uint8_t>>;

// The placeholder of `bytes` (an empty binary value whose subtype is the
// position of `bytes`, appended to `deferred`). Only dump_to with the same
// list writes it; to every other reader it is no string.
Json defer_bytes(DeferredBytes& deferred, std::span<const std::uint8_t> bytes);

// Bytes that the value holds itself and that the writer shows as their
// base64 string: a reply can carry a picture without a base64 text beside
// its bytes. `equal` takes the value as that string.
Json base64_bytes(std::vector<std::uint8_t> bytes);
// The bytes of a base64_bytes value, or nullptr for any other value.
const std::vector<std::uint8_t>* base64_bytes_of(const Json& value);

// Compact JSON: no white space between tokens, members in insertion order,
// control characters escaped, other characters written as UTF-8.
std::string dump(const Json& value);
void dump_to(const Json& value, std::string& out);
// dump(parse(text).value()) for a text that parse reads, written while the
// text is read instead of from a built value; nothing when parse would fail
// and when an object repeats a key (parse answers then).
std::optional<std::string> rewrite_compact(std::string_view text);
// The same, with each placeholder of `deferred` written as the base64 string
// of its bytes.
void dump_to(const Json& value, std::string& out, const DeferredBytes& deferred);
// The length of dump(value) when no string in it needs escaping (each escape
// makes the text longer): a reservation that lets a reply carrying large
// strings be written into one buffer. Walks only the value's structure.
std::size_t compact_size_hint(const Json& value, const DeferredBytes& deferred = {});
// The exact length of dump(value), found without keeping the text; throws
// where dump throws.
std::size_t compact_length(const Json& value);

// Equality of the engine's data model: different kinds are unequal (a
// non-negative integer, a negative integer and a double are three kinds),
// strings compare byte for byte, arrays in order, objects as sets of members.
bool equal(const Json& a, const Json& b);

// Appends members to an object under construction while refusing repeated
// keys. Small objects are searched directly; from a few dozen members on, a
// hash index (seeded per thread) keeps every append O(1).
class ObjectBuilder {
public:
    // Makes `target` an empty object and builds into it. The target must stay
    // where it is while the builder is in use.
    explicit ObjectBuilder(Json& target);
    ~ObjectBuilder();
    ObjectBuilder(ObjectBuilder&&) noexcept;
    ObjectBuilder& operator=(ObjectBuilder&&) noexcept;

    bool contains(std::string_view key) const;
    // Position of the member with that key, or npos.
    std::size_t find(std::string_view key) const;
    // Appends the member unless the key exists; answers whether it did.
    bool try_append(std::string key, Json value);
    // Appends the member, or replaces the value of an existing one in place.
    void append_or_assign(std::string key, Json value);
    // The value of the member appended or assigned last.
    Json& back();
    std::size_t size() const;

    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

private:
    struct Index;
    Members* object_;
    std::unique_ptr<Index> index_;
    std::size_t last_ = 0;
};

// A 64-bit hash of a key with a random seed chosen once per thread.
std::uint64_t seeded_hash(std::string_view key);

// The member `key` of an object; nullptr when it is absent or `object` is no
// object.
const Json* find_member(const Json& object, std::string_view key);
// An integer of either kind that is not negative; doubles never qualify.
std::optional<std::uint64_t> non_negative_integer(const Json& value);

}  // namespace fernlock::json
