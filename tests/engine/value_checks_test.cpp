/*
 * Checks the rules for edit input that comes as JSON: lists of values, custom names, and members
 * that must be objects. The first two tests are tables that compare the answer with an exact
 * message or verdict, and the last walks through the three outcomes of a member lookup. Limits are
 * tested on both sides, with two-byte characters to show that characters are counted and not
 * bytes.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/value_checks.h"

namespace value_checks_test {

namespace json = fernlock::json;

namespace {

// The messages are compared byte for byte, including the en dash in the range.
const char* kValueMessage = "Each value must contain 1–4096 characters and no NUL";
const char* kNameMessage =
    "Custom names must contain 1–128 characters without surrounding spaces or control characters";

// Repeats a unit of several bytes, which the fill constructor of std::string cannot do for a
// character such as U+00E9.
std::string repeat(std::string_view unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

}  // namespace

TEST(ValueList, AcceptsAndRefuses) {
    // 65 entries with a number in front break two rules at once. The expected answer is the one
    // about the count, so the count is checked before the types.
    json::Json many_first_number = json::Json::array();
    many_first_number.push_back(1);
    for (int i = 0; i < 64; ++i) many_first_number.push_back("v");
    json::Json full = json::Json::array();
    // Sits on both limits together, 64 values of 4,096 characters, and must still be accepted.
    for (int i = 0; i < 64; ++i) full.push_back(std::string(4096, 'a'));

    struct Case {
        json::Json value;
        std::string message;  // empty when accepted
    };
    const Case cases[] = {
        {json::Json::object(), "Values must be an array"},
        {"a", "Values must be an array"},
        {many_first_number, "At most 64 values are supported"},
        {json::Json::array({"a", 2}), "Values must be strings"},
        {json::Json::array({"a", ""}), kValueMessage},
        {json::Json::array({std::string(4097, 'a')}), kValueMessage},
        {json::Json::array({std::string("a\0b", 3)}), kValueMessage},
        {json::Json::array({repeat("\xc3\xa9", 4096)}), ""},  // characters, not bytes
        {json::Json::array({repeat("\xc3\xa9", 4097)}), kValueMessage},
        {full, ""},
        {json::Json::array(), ""},
    };
    for (const auto& c : cases) {
        // The failure label is cut to 60 characters because some rows hold thousands.
        auto result = fernlock::read_value_list(c.value);
        EXPECT_EQ(result.ok() ? std::string() : result.error(), c.message) << json::dump(c.value).substr(0, 60);
    }
    auto kept = fernlock::read_value_list(json::Json::array({" b ", "a", " b "}));
    ASSERT_TRUE(kept.ok());
    // Accepted values come back untouched: spaces, order and the duplicate stay.
    EXPECT_EQ(kept.value(), (std::vector<std::string>{" b ", "a", " b "}));
}

// Spaces are refused at either end but allowed inside, and the wide space U+3000 counts as one.
// Control characters are refused anywhere, including DEL and U+0085 from beyond ASCII.
TEST(CustomName, Rule) {
    struct Case {
        std::string name;
        bool ok;
    };
    const Case cases[] = {
        {"Mood", true},
        {std::string(128, 'n'), true},
        {repeat("\xc3\xa9", 128), true},
        {"", false},
        {std::string(129, 'n'), false},
        {" Mood", false},
        {"Mood ", false},
        {"Mo\tod", false},
        {"Mo\xc2\x85od", false},           // U+0085
        {"Mo\x7fod", false},               // DEL
        {"Mood\xe3\x80\x80", false},       // trailing ideographic space
        {"Mo od", true},
        {"Mo\xc2\xa0od", true},            // no-break space inside
    };
    for (const auto& c : cases) {
        auto status = fernlock::validate_custom_name(c.name);
        EXPECT_EQ(status.ok(), c.ok) << c.name;
        if (!status.ok()) EXPECT_EQ(status.error(), kNameMessage);
    }
}

// A missing member is a success with a null pointer, so callers must test the pointer as well as
// the status. A member that is present but null is refused just like an array, and not treated as
// missing.
TEST(ObjectMember, AbsentObjectOrMessage) {
    const json::Json edits = json::parse(R"({"__custom":null,"__values":{"a":[]},"__lyrics":[]})").value();
    auto absent = fernlock::find_object_member(edits, "__artwork");
    ASSERT_TRUE(absent.ok());
    EXPECT_EQ(absent.value(), nullptr);
    auto present = fernlock::find_object_member(edits, "__values");
    ASSERT_TRUE(present.ok());
    EXPECT_TRUE(present.value()->contains("a"));
    for (const char* key : {"__custom", "__lyrics"}) {
        auto refused = fernlock::find_object_member(edits, key);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), std::string(key) + " must be an object");
    }
}

}  // namespace value_checks_test
