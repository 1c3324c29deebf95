// What the DSF and DFF tests share about the ID3v2 tag a container carries:
// a title tag, a tag with a picture and a custom field, and the checks of a
// report that offers nothing to edit.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string_view>

#include "id3_builder.h"
#include "json/json.h"

namespace embeddedtest {

using id3test::Bytes;

inline Bytes utf8(std::string_view text) { return id3test::text_payload(3, id3test::ascii(text)); }

// An ID3v2.4 tag with TIT2 (and TPE1 when `artist` is given), then `padding` zero bytes.
inline Bytes title_tag(std::string_view title, std::string_view artist = {}, std::size_t padding = 0) {
    id3test::TagBuilder tag(4);
    tag.frame("TIT2", utf8(title));
    if (!artist.empty()) tag.frame("TPE1", utf8(artist));
    return tag.padding(padding).build();
}

// A 1x1 PNG front cover (APIC payload).
inline Bytes apic_png() {
    using id3test::ascii;
    using id3test::be32;
    using id3test::bytes;
    const Bytes png = id3test::cat({bytes({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}), be32(13), ascii("IHDR"),
                                    be32(1), be32(1), bytes({8, 6, 0, 0, 0}), be32(0)});
    return id3test::cat({bytes({0}), ascii("image/png"), bytes({0, 3, 0}), png});
}

// TIT2 "Song", TXXX MOOD = calm and a front cover.
inline Bytes song_with_picture_and_custom() {
    const Bytes txxx = id3test::cat({id3test::bytes({3}), id3test::ascii("MOOD"), id3test::bytes({0}),
                                     id3test::ascii("calm")});
    return id3test::TagBuilder(4).frame("TIT2", utf8("Song")).frame("TXXX", txxx).frame("APIC", apic_png()).build();
}

// The report of song_with_picture_and_custom on a source the module will
// not rewrite: nothing writable, and the one picture and the one custom entry
// marked readOnly, so no edit is offered that the module would refuse.
inline void expect_nothing_writable(const fernlock::json::Json& r) {
    using fernlock::json::Json;
    EXPECT_EQ(r["sourceReadOnly"], true);
    EXPECT_EQ(r["artworkWritable"], false);
    EXPECT_EQ(r["writableFields"], Json::array());
    EXPECT_EQ(r["multiWritableFields"], Json::array());
    EXPECT_EQ(r["customWritable"], false);
    EXPECT_EQ(r["lyricsWritable"], false);
    EXPECT_EQ(r["chaptersWritable"], false);
    ASSERT_EQ(r["artwork"].size(), 1u);
    EXPECT_EQ(r["artwork"][0]["readOnly"], true);
    ASSERT_EQ(r["custom"].size(), 1u);
    EXPECT_EQ(r["custom"][0]["readOnly"], true);
}

}  // namespace embeddedtest
