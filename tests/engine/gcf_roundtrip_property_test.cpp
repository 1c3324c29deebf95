// Whatever the GCF writer produces, the reader gives back the same value:
// thousands of generated values, biased toward the shapes that become tables
// and keyed maps, go JSON -> GCF -> JSON through the public transcoding entry.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fernlock.h"
#include "gcf/gcf.h"
#include "json/json.h"

namespace fernlock::gcf_roundtrip_property_test {
namespace {

using json::Json;

// A small deterministic generator (splitmix64), so that every run sees the
// same values whatever the standard library's distributions do.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
    bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }
    template <typename T, std::size_t N>
    const T& pick(const T (&items)[N]) {
        return items[below(N)];
    }

private:
    std::uint64_t state_;
};

// Texts that mean something to GCF when written bare: markers, numbers,
// line starts, delimiters, quotes and white space.
const char* const kTrickyTexts[] = {
    "~", "^", "-", "^{a}", "^{", "a|b", "|", "@0 x", "@1", "## x", "##!", ".x", ".", "#x", " lead", "trail ",
    "1", "-1", "0.5", "+1", "01", ".5", "1e5", "true", "false", "null", "", "x", "hello world", "a,b", "a}b",
    "{}", "[0]", "[2]: a", "a=b", "=", "\"q\"", "back\\slash", "line\nbreak", "tab\t", "\xC3\xA9t\xC3\xA9",
    "\xE2\x80\xA8", "key", "_key", "a>b", "x>", ">y",
};

// Member names: identifiers, the key column's names, path-like names with
// ">", and names that must be quoted.
const char* const kKeys[] = {
    "id", "name", "v", "x", "y", "z", "tags", "meta", "pos", "key", "_key", "__key", "a>b", "a>c", "x>", ">y",
    "a>>b", "my key", "", "@0 x", "## x", ".x", "#x", " lead", "a|b", "1", "true", "-", "~", "^", "^{a}",
    "a,b", "a}b", "a=b", "\"q\"", "\xC3\xA9",
};

Json random_scalar(Random& rng) {
    switch (rng.below(9)) {
        case 0: return nullptr;
        case 1: return rng.chance(50);
        case 2: return static_cast<std::int64_t>(rng.below(2001)) - 1000;
        case 3: {
            const std::int64_t extremes[] = {std::numeric_limits<std::int64_t>::min(),
                                             std::numeric_limits<std::int64_t>::max(), 0, -1};
            return rng.chance(30) ? Json(rng.pick(extremes)) : Json(static_cast<std::int64_t>(rng.next() >> 1));
        }
        case 4: {
            // Never an integral double: it would read back as an integer.
            const double fractions[] = {0.5, -2.25, 1e-7, 3.14159, -0.001, 1.5e-300, 6.02e-23, 123456.789};
            const double x = rng.pick(fractions) + (rng.chance(50) ? static_cast<double>(rng.below(1000)) : 0.0);
            return x == std::floor(x) ? x + 0.5 : x;
        }
        default: return std::string(rng.pick(kTrickyTexts));
    }
}

std::vector<std::string> random_key_list(Random& rng, std::size_t min, std::size_t max) {
    std::vector<std::string> keys;
    const std::size_t wanted = min + rng.below(max - min + 1);
    for (std::size_t attempt = 0; keys.size() < wanted && attempt < 4 * wanted + 8; ++attempt) {
        std::string key = rng.chance(70) ? std::string(rng.pick(kKeys)) : "k" + std::to_string(rng.below(6));
        bool known = false;
        for (const auto& k : keys) known = known || k == key;
        if (!known) keys.push_back(std::move(key));
    }
    return keys;
}

Json random_value(Random& rng, int depth);

// An object of scalars over one key list, members in that order: what an
// inline schema is made of.
Json schema_object(Random& rng, const std::vector<std::string>& keys) {
    Json object = Json::object();
    for (const auto& key : keys) object[key] = random_scalar(rng);
    return object;
}

// Items sharing (mostly) one key list: a table, with room for constants,
// missing members, nested tables, inline schemas and remembered schemas.
Json random_table(Random& rng, int depth) {
    const auto keys = random_key_list(rng, 1, 6);
    struct ColumnStyle {
        int kind;  // 0 varying scalars, 1 a constant, 2 inline-schema objects, 3 nested tables, 4 anything
        Json constant;
        std::vector<std::string> nested_keys;
    };
    std::vector<ColumnStyle> styles;
    for (std::size_t k = 0; k < keys.size(); ++k) {
        ColumnStyle style{static_cast<int>(rng.below(depth > 0 ? 5 : 2)), random_scalar(rng), {}};
        if (style.kind == 2) style.nested_keys = random_key_list(rng, 2, 5);
        if (style.kind == 3) style.nested_keys = random_key_list(rng, 1, 3);
        styles.push_back(std::move(style));
    }
    const std::size_t rows = 1 + rng.below(5);
    Json items = Json::array();
    for (std::size_t r = 0; r < rows; ++r) {
        Json row = Json::object();
        std::vector<std::size_t> order(keys.size());
        for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
        if (rng.chance(20)) {
            for (std::size_t k = order.size(); k > 1; --k) std::swap(order[k - 1], order[rng.below(k)]);
        }
        for (const std::size_t k : order) {
            if (rng.chance(12)) continue;  // a missing member
            const ColumnStyle& style = styles[k];
            Json value;
            switch (style.kind) {
                case 0: value = random_scalar(rng); break;
                case 1: value = rng.chance(90) ? style.constant : random_scalar(rng); break;
                case 2:
                    value = rng.chance(15) ? Json(nullptr) : schema_object(rng, style.nested_keys);
                    break;
                case 3: {
                    value = Json::array();
                    const std::size_t n = rng.below(4);
                    for (std::size_t i = 0; i < n; ++i) {
                        Json item = Json::object();
                        for (const auto& key : style.nested_keys) {
                            if (rng.chance(85)) item[key] = random_scalar(rng);
                        }
                        value.push_back(std::move(item));
                    }
                    break;
                }
                default: value = random_value(rng, depth - 1); break;
            }
            row[keys[k]] = std::move(value);
        }
        if (rng.chance(8)) row["extra" + std::to_string(rng.below(3))] = random_value(rng, depth - 1);
        items.push_back(std::move(row));
    }
    return items;
}

// An object whose member values are objects: a keyed map, whose member
// objects may hold "key" and "_key" themselves.
Json random_keyed_map(Random& rng, int depth) {
    Json table = random_table(rng, depth);
    Json object = Json::object();
    for (const Json& row : table) {
        std::string key = rng.chance(60) ? std::string(rng.pick(kTrickyTexts)) : "m" + std::to_string(rng.below(9));
        object[key] = row;
    }
    if (rng.chance(30)) object[std::string(rng.pick(kKeys))] = Json::object();
    return object;
}

Json random_value(Random& rng, int depth) {
    if (depth <= 0) return random_scalar(rng);
    switch (rng.below(10)) {
        case 0:
        case 1: return random_scalar(rng);
        case 2:
        case 3: return random_table(rng, depth);
        case 4:
        case 5: return random_keyed_map(rng, depth);
        case 6: {
            Json object = Json::object();
            for (const auto& key : random_key_list(rng, 0, 4)) object[key] = random_value(rng, depth - 1);
            return object;
        }
        case 7: {
            Json array = Json::array();
            const std::size_t n = rng.below(5);
            for (std::size_t i = 0; i < n; ++i) array.push_back(random_scalar(rng));
            return array;
        }
        default: {
            Json array = Json::array();
            const std::size_t n = rng.below(4);
            for (std::size_t i = 0; i < n; ++i) array.push_back(random_value(rng, depth - 1));
            return array;
        }
    }
}

struct Output {
    bool ok = false;
    std::string text;
};

void collect(const char* data, uint64_t length, void* context) {
    static_cast<Output*>(context)->text.assign(data, length);
}

Output transcode(const std::string& input, StructuredFormat format) {
    Output output;
    output.ok = fernlock_structured_transcode(input.data(), input.size(), format, collect, &output);
    return output;
}

TEST(GcfRoundTripProperty, GeneratedValuesReadBackEqual) {
    Random rng(20240611);
    constexpr int kCases = 6000;
    int failures = 0;
    for (int i = 0; i < kCases && failures < 5; ++i) {
        const std::string json_text = json::dump(random_value(rng, 1 + static_cast<int>(rng.below(5))));
        // Compared with the value as read from its text, where non-negative
        // integers have the kind the entry's reader gives them.
        const Json value = json::parse(json_text).value();

        const Output gcf = transcode(json_text, FERNLOCK_FORMAT_GCF);
        Output back;
        if (gcf.ok) back = transcode(gcf.text, FERNLOCK_FORMAT_JSON);
        bool same = false;
        if (back.ok) {
            auto parsed = json::parse(back.text);
            same = parsed.ok() && json::equal(parsed.value(), value);
        }
        if (same) continue;

        ++failures;
        // The entry says nothing on failure: show what the writer wrote and
        // what the reader made of it.
        auto encoded = gcf::encode_gcf_generic(value);
        std::string detail = encoded.ok() ? encoded.value() : "encode failed: " + encoded.error();
        if (encoded.ok()) {
            auto decoded = gcf::decode_gcf(encoded.value());
            detail += decoded.ok() ? "read back as " + json::dump(decoded.value()) : "decode failed: " + decoded.error();
        }
        ADD_FAILURE() << "case " << i << "\nJSON: " << json_text << "\nGCF:\n" << detail;
    }
}

// Every scalar below `value`, for changing one in place.
void collect_leaves(Json& value, std::vector<Json*>& leaves) {
    if (value.is_array()) {
        for (Json& item : value) collect_leaves(item, leaves);
    } else if (value.is_object()) {
        for (auto& member : json::members(value)) collect_leaves(member.second, leaves);
    } else {
        leaves.push_back(&value);
    }
}

// A value near `value` that may or may not still be equal to it: a scalar of
// another kind or value, members in another order, a part left out.
Json perturbed(const Json& value, Random& rng) {
    Json other = value;
    std::vector<Json*> leaves;
    collect_leaves(other, leaves);
    switch (rng.below(4)) {
        case 0:
            if (!leaves.empty()) {
                Json& leaf = *leaves[rng.below(leaves.size())];
                if (leaf.is_number_float()) {
                    leaf = static_cast<std::int64_t>(leaf.get<double>());
                } else if (leaf.is_number()) {
                    leaf = leaf.get<double>();
                } else if (leaf.is_string()) {
                    leaf = leaf.get<std::string>() + "x";
                } else {
                    leaf = 0;
                }
            }
            break;
        case 1:
            if (other.is_object()) {
                auto& members = json::members(other);
                json::Members reversed;
                for (auto it = members.rbegin(); it != members.rend(); ++it) {
                    reversed.emplace_back(it->first, it->second);
                }
                members = std::move(reversed);
            }
            break;
        case 2:
            if (other.is_array() && !other.empty()) {
                other.erase(other.size() - 1);
            } else if (other.is_object() && !other.empty()) {
                json::members(other).pop_back();
            }
            break;
        default:
            break;  // unchanged
    }
    return other;
}

TEST(GcfRoundTripProperty, CheckAgreesWithWholeDecode) {
    Random rng(20250301);
    for (int i = 0; i < 3000; ++i) {
        const Json value = json::parse(json::dump(random_value(rng, 1 + static_cast<int>(rng.below(5))))).value();
        auto encoded = gcf::encode_gcf_generic(value);
        if (!encoded.ok()) continue;
        const Json other = perturbed(value, rng);
        auto whole = gcf::decode_gcf(encoded.value());
        const bool reference = whole.ok() && json::equal(whole.value(), other);
        ASSERT_EQ(gcf::decodes_to(encoded.value(), other), reference)
            << "case " << i << "\nGCF:\n" << encoded.value() << "compared with " << json::dump(other);
    }
}

}  // namespace
}  // namespace fernlock::gcf_roundtrip_property_test
