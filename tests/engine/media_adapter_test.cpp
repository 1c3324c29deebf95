/*
 * Tests how a media stream is recognised by its bytes and handed to the one module responsible for
 * it. Byte builders make small files, a FakeStream serves them and can be told to fail, and
 * recording routes stand in for the modules, noting which were called, in what order and with
 * which edits. Other tests go through the C entry fernlock_media_adapter with the real modules,
 * and the last one uses files that ffmpeg writes. Recurring rules are that a failed edit leaves
 * the stream unchanged, that recognition reads a bounded amount, and that a call with both
 * callbacks replies once.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "asf_builder.h"
#include "core/request.h"
#include "dispatch/adapter.h"
#include "dsd_builder.h"
#include "gcf/gcf.h"
#include "fake_stream.h"
#include "fernlock.h"
#include "id3_builder.h"
#include "json/json.h"
#include "media/recognition.h"
#include "stream/span.h"
#include "reply_capture.h"
#include "temp_dir.h"

namespace media_adapter_test {

namespace json = fernlock::json;
namespace media = fernlock::media;
using fernlock::testing::FakeStream;
using id3test::ascii;
using id3test::be32;
using id3test::bytes;
using id3test::Bytes;
using id3test::cat;
using id3test::syncsafe;
using media::MediaFileType;
using media::SignatureContainer;

namespace {

// ---------------------------------------------------------------------------
// Byte builders

Bytes zeros(std::size_t n) { return Bytes(n, 0); }

// Exactly 16 bytes, the length of a signature, so it fills one without padding. The signature
// table also has a copy with a different last byte, which must not match.
const Bytes kAsfGuid = bytes({0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62,
                              0xCE, 0x6C});

// An ID3v2.4 tag of `body` padding bytes; `footer` adds the footer flag and 10 bytes.
Bytes id3_tag(std::uint32_t body, bool footer = false) {
    // The size field counts the body alone, without the 10-byte header or the footer. A body of 30
    // with a footer therefore makes 50 bytes while the field says 30, and a reader that overlooks
    // the footer flag lands 10 bytes too early. syncsafe spreads the size over seven bits per
    // byte.
    Bytes tag = cat({ascii("ID3"), bytes({4, 0, footer ? 0x10 : 0}), syncsafe(body), zeros(body)});
    if (footer) tag = cat({tag, ascii("3DI"), bytes({4, 0, 0x10}), syncsafe(body)});
    return tag;
}

// The first Ogg page holding the start of a packet.
Bytes ogg_page(const Bytes& packet) {
    // The page has one segment, and its single length byte is the packet size. A packet must stay
    // below 255 bytes, because 255 would mean that the packet goes on in a further segment. The
    // checksum field is left at zero.
    return cat({ascii("OggS"), bytes({0, 2}), zeros(8), be32(1), zeros(4), zeros(4),
                bytes({1, static_cast<int>(packet.size())}), packet});
}

// MPEG-1 layer III, 128 kbit/s, 44.1 kHz, no padding: 417-byte frames.
Bytes mpeg_frames(int count) {
    // The 4 header bytes and 413 zeros make 417, which is 144 x 128000 / 44100 rounded down. If
    // the two did not agree, the next header would not stand where the first one says it does, and
    // a chain of frames would not be found.
    Bytes out;
    for (int i = 0; i < count; ++i) {
        Bytes frame = cat({bytes({0xFF, 0xFB, 0x90, 0x64}), zeros(413)});
        out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
}

// AAC LC, 44.1 kHz, stereo ADTS frames of `length` bytes, no CRC.
Bytes adts_frames(int count, std::uint32_t length = 200) {
    // ADTS stores the frame length, header included, in 13 bits spread over three bytes: the top 2
    // bits, the middle 8 and the low 3. For 200 that gives 0, 0x19 and 0, so the sixth byte is
    // 0x1F. The largest length is 8191, which a probe row uses.
    Bytes out;
    for (int i = 0; i < count; ++i) {
        Bytes frame = bytes({0xFF, 0xF1, 0x50, 0x80 | int((length >> 11) & 3), int((length >> 3) & 0xFF),
                             int(((length & 7) << 5) | 0x1F), 0xFC});
        // Fills the frame up to its declared length. The header takes 7 of these bytes, so a
        // smaller length would cut into it.
        frame.resize(length, 0x21);
        out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
}

// The recorded calls become one string separated by spaces, so order and number are compared in a
// single check.
std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
    return out;
}

// ---------------------------------------------------------------------------
// Routes that record what the adapter asked of them

struct Trace {
    // Shared by the recording routes, which hold it by reference. A route notes its call before it
    // fails, so a failing step still appears in the list; what is absent from the list was not
    // reached.
    std::vector<std::string> calls;
    std::optional<std::string> edits;  // the decoded edits a module got, as compact JSON
    // Kept apart from the edits text, so that "a null pointer was passed" can be checked directly.
    bool edits_given = false;
    std::string raw_edits;             // the undecoded text handed to the tag-library path
    // When set, the route of that name answers with this message instead of its normal result.
    std::optional<std::string> fail_read_file, fail_read_vorbis, fail_ape, fail_tak_layout;
    // What the APE route writes before it answers: `overwrite` at the start,
    // then `append` at the end, and the stream cut to `cut_to` bytes.
    Bytes overwrite, append;
    // The cut comes after both writes, so an append followed by a cut leaves the stream at cut_to
    // bytes whatever was added.
    std::optional<std::uint64_t> cut_to;
    fernlock::Result<media::TakLayout> layout = media::TakLayout{};
};

// The format member names the route that answered, which lets a test tell a report passed through
// from one that the adapter built itself.
json::Json route_report(const std::string& route) {
    json::Json report = json::Json::object();
    report["ok"] = true;
    report["format"] = route;
    return report;
}

// The lambdas capture the trace by reference, so it must outlive the routes. Reusing one trace for
// a second run would add to its list of calls.
media::MediaRoutes recording_routes(Trace& trace) {
    // Makes a route for the modules that take just a stream and edits. The name is captured as a
    // pointer, which works because string literals live as long as the program.
    const auto module = [&trace](const char* name) {
        return [&trace, name](fernlock::CallerStream&, const json::Json* edits) -> media::MediaAnswer {
            trace.calls.push_back(name);
            trace.edits_given = edits != nullptr;
            if (edits) trace.edits = json::dump(*edits);
            return route_report(name);
        };
    };
    media::MediaRoutes routes;
    routes.asf = module("asf");
    routes.caf = module("caf");
    routes.dsf = module("dsf");
    routes.dff = module("dff");
    routes.mp4 = module("mp4");
    // Unlike the simple modules, this route can damage the stream before it answers. That gives
    // the adapter something to undo, whether the failure comes from here or from the layout step
    // after it.
    routes.ape = [&trace](fernlock::CallerStream& stream, std::string_view type, const json::Json* edits) -> media::MediaAnswer {
        trace.calls.push_back("ape:" + std::string(type));
        trace.edits_given = edits != nullptr;
        if (edits) trace.edits = json::dump(*edits);
        if (!trace.overwrite.empty()) {
            // Replaces as many bytes as it writes, so the stream keeps its length at this step.
            EXPECT_TRUE(fernlock::replace_stream_span(stream, 0, trace.overwrite.size(), trace.overwrite));
        }
        if (!trace.append.empty()) {
            auto length = fernlock::caller_stream_length(stream);
            // Replacing zero bytes at the current end is an append. The length is asked for here
            // and not earlier, so it is the end as it stands at this moment.
            EXPECT_TRUE(length && fernlock::replace_stream_span(stream, *length, 0, trace.append));
        }
        if (trace.cut_to) {
            EXPECT_TRUE(fernlock::caller_stream_set_length(stream, *trace.cut_to));
        }
        // The failure comes after the writes on purpose; failing before them would leave nothing
        // to restore.
        if (trace.fail_ape) return fernlock::fail(*trace.fail_ape);
        return route_report("ape");
    };
    routes.tak_layout = [&trace](fernlock::CallerStream&) -> fernlock::Result<media::TakLayout> {
        trace.calls.push_back("tak_layout");
        if (trace.fail_tak_layout) return fernlock::fail(*trace.fail_tak_layout);
        return trace.layout;
    };
    routes.read_file = [&trace](fernlock::CallerStream&, MediaFileType type)
        -> fernlock::Result<std::shared_ptr<media::TagLibraryFile>> {
        trace.calls.push_back("read_file:" + std::string(media::media_file_type_name(type)));
        if (trace.fail_read_file) return fernlock::fail(*trace.fail_read_file);
        // A null handle is a successful read here. The recording tag_library route ignores the
        // file it gets, so no real object is needed.
        return std::shared_ptr<media::TagLibraryFile>();
    };
    routes.read_vorbis = [&trace](fernlock::CallerStream&, MediaFileType type)
        -> fernlock::Result<std::shared_ptr<media::VorbisState>> {
        trace.calls.push_back("read_vorbis:" + std::string(media::media_file_type_name(type)));
        if (trace.fail_read_vorbis) return fernlock::fail(*trace.fail_read_vorbis);
        // Any non-null handle: the path must receive exactly what was read.
        return std::shared_ptr<media::VorbisState>(reinterpret_cast<media::VorbisState*>(&trace), [](auto*) {});
    };
    routes.tag_library = [&trace](fernlock::CallerStream&, MediaFileType type, media::TagLibraryFile*,
                                  media::VorbisState* vorbis, media::EditsSpan edits) -> media::MediaAnswer {
        // The suffix "+vorbis" appears if this is the very pointer that read_vorbis returned. For
        // types without a Vorbis read, such as Wav, the expected call has no suffix.
        const bool has_state = vorbis == reinterpret_cast<media::VorbisState*>(&trace);
        trace.calls.push_back("tag_library:" + std::string(media::media_file_type_name(type)) +
                              (has_state ? "+vorbis" : ""));
        trace.edits_given = edits.data != nullptr;
        // Copied by length, since the edits are a span that need not end in a NUL.
        if (edits.data) trace.raw_edits.assign(edits.data, edits.length);
        return route_report("tag_library");
    };
    return routes;
}

// On failure the answer holds the message and ok is false; the calls list is filled in both cases.
struct Adapted {
    std::string answer;  // the report or the message
    bool ok = false;
    std::string calls;
};

// Runs the adapter with the recording routes. A null edits pointer means inspection, and the
// fake's writable knob is switched off for it, so a caller need not set that knob.
Adapted adapt(FakeStream& fake, Trace& trace, const char* edits = nullptr, std::uint64_t edits_length = 0) {
    fake.writable = edits != nullptr;
    auto stream = fake.stream();
    auto answer = media::adapt_media(stream, {edits, edits_length}, recording_routes(trace));
    Adapted out;
    out.ok = answer.ok();
    out.answer = answer.ok() ? json::dump(answer.value()) : answer.error();
    out.calls = joined(trace.calls);
    return out;
}

Adapted adapt(const Bytes& data, const char* edits = nullptr) {
    FakeStream fake(data);
    Trace trace;
    // The length is measured up to the first NUL, so edits with an embedded NUL need the other
    // overload. A null pointer is kept away from the measuring call and gets length 0.
    return adapt(fake, trace, edits, edits ? std::char_traits<char>::length(edits) : 0);
}

std::uint64_t bytes_read(const FakeStream& fake) {
    std::uint64_t total = 0;
    for (const auto& call : fake.calls) {
        // An answer at or below zero brought no bytes. Without the test a negative one would turn
        // into a huge number in the unsigned sum.
        if (call.op == FERNLOCK_STREAM_READ && call.answer > 0) total += static_cast<std::uint64_t>(call.answer);
    }
    return total;
}

// An empty optional means that the probe worked and recognised nothing. A stream failure is
// reported by the EXPECT and then also returned as empty, so a "none" beside such a report is not
// a verdict on the bytes.
std::optional<MediaFileType> probe(const Bytes& data) {
    FakeStream fake(data);
    auto stream = fake.stream();
    auto found = media::probe_media_content(stream, fake.length());
    EXPECT_TRUE(found.ok()) << (found.ok() ? "" : found.error());
    return found.ok() ? *found : std::nullopt;
}

std::string type_name(std::optional<MediaFileType> type) {
    return type ? std::string(media::media_file_type_name(*type)) : std::string("none");
}

// ---------------------------------------------------------------------------
// The entry

using Reply = enginetest::ReplyCapture;

std::string error_reply(const std::string& message) {
    return json::dump(json::Json::object({{"ok", false}, {"error", message}}));
}

}  // namespace

// Matches the first 16 bytes alone, without a stream. The rows show that letter case matters, that
// "caff" counts at offset 0 but not at offset 4, and that FRM8 depends on the form type in the
// last four bytes.
TEST(MediaAdapter, SignatureTable) {
    struct Case {
        Bytes head;
        SignatureContainer container;
    };
    const Case cases[] = {
        {kAsfGuid, SignatureContainer::Asf},
        {cat({ascii("FRM8"), zeros(8), ascii("DSD ")}), SignatureContainer::Dff},
        {cat({ascii("FRM8"), zeros(8), ascii("DST ")}), SignatureContainer::None},
        // A form type other than DSD makes no later test true either.
        {cat({ascii("FRM8"), ascii("caff"), zeros(4), ascii("DSDX")}), SignatureContainer::None},
        {cat({ascii("caff"), zeros(12)}), SignatureContainer::Caf},
        {cat({ascii("DSD "), zeros(12)}), SignatureContainer::Dsf},
        {cat({ascii("tBaK"), zeros(12)}), SignatureContainer::Tak},
        {cat({ascii("TBAK"), zeros(12)}), SignatureContainer::None},
        {cat({zeros(4), ascii("caff"), zeros(8)}), SignatureContainer::None},
        {cat({bytes({0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6D})}),
         SignatureContainer::None},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // The span below has a fixed extent of 16, so a shorter row would be read past its end.
        // The ASSERT stops such a row first.
        ASSERT_EQ(cases[i].head.size(), 16u) << i;
        EXPECT_EQ(media::match_signature(std::span<const std::uint8_t, 16>(cases[i].head.data(), 16)),
                  cases[i].container)
            << i;
    }
}

TEST(MediaAdapter, ProbeNamesTheFileTypeFromBytes) {
    struct Case {
        const char* name;
        Bytes data;
        const char* type;
    };
    const Bytes flac = cat({ascii("fLaC"), zeros(40)});
    // A tag that claims 5000 bytes in a stream of 54 names nothing, even though fLaC stands right
    // behind its header. One MPEG frame counts if it ends the stream, but if other bytes follow,
    // no second header confirms it. Junk of 1024 bytes before the frames is accepted and 1025 is
    // not. The row "ogg without a packet" has 26 bytes and so stops before the segment count.
    const Case cases[] = {
        {"flac", flac, "Flac"},
        {"flac behind ID3v2", cat({id3_tag(100), flac}), "Flac"},
        {"flac behind a tag with footer", cat({id3_tag(30, true), flac}), "Flac"},
        {"flac behind stacked tags", cat({id3_tag(5), id3_tag(7), flac}), "Flac"},
        {"tag claiming more than the stream", cat({ascii("ID3"), bytes({4, 0, 0}), syncsafe(5000), flac}), "none"},
        {"ogg vorbis", ogg_page(cat({bytes({1}), ascii("vorbis"), zeros(22)})), "Vorbis"},
        {"ogg opus", ogg_page(cat({ascii("OpusHead"), zeros(11)})), "Opus"},
        {"ogg speex", ogg_page(cat({ascii("Speex   "), zeros(72)})), "Speex"},
        {"ogg flac", ogg_page(cat({bytes({0x7F}), ascii("FLAC"), zeros(40)})), "none"},
        {"wav", cat({ascii("RIFF"), be32(36), ascii("WAVEfmt "), zeros(24)}), "Wav"},
        {"riff avi", cat({ascii("RIFF"), be32(36), ascii("AVI LIST"), zeros(24)}), "none"},
        {"aiff", cat({ascii("FORM"), be32(30), ascii("AIFFCOMM"), zeros(24)}), "Aiff"},
        {"aifc", cat({ascii("FORM"), be32(30), ascii("AIFCFVER"), zeros(24)}), "Aiff"},
        {"mp4", cat({be32(32), ascii("ftypM4A "), zeros(24)}), "Mp4"},
        {"ape", cat({ascii("MAC "), bytes({0x96, 0x0F}), zeros(40)}), "Ape"},
        {"musepack sv8", cat({ascii("MPCKSH"), zeros(40)}), "Mpc"},
        {"musepack sv7", cat({ascii("MP+"), bytes({0x17}), zeros(40)}), "Mpc"},
        {"wavpack", cat({ascii("wvpk"), zeros(40)}), "WavPack"},
        {"wavpack behind ID3v2", cat({id3_tag(20), ascii("wvpk"), zeros(40)}), "WavPack"},
        {"mpeg frames", mpeg_frames(3), "Mpeg"},
        {"mpeg behind ID3v2", cat({id3_tag(64), mpeg_frames(2)}), "Mpeg"},
        {"one mpeg frame ending the stream", mpeg_frames(1), "Mpeg"},
        {"one mpeg frame then other bytes", cat({mpeg_frames(1), zeros(500)}), "none"},
        {"1024 junk bytes", cat({Bytes(1024, 0x55), mpeg_frames(2)}), "Mpeg"},
        {"1025 junk bytes", cat({Bytes(1025, 0x55), mpeg_frames(2)}), "none"},
        {"adts frames", adts_frames(3), "Aac"},
        {"adts behind ID3v2", cat({id3_tag(10), adts_frames(2, 8191)}), "Aac"},
        {"tta", cat({ascii("TTA1"), zeros(40)}), "none"},
        {"ac3", cat({bytes({0x0B, 0x77}), zeros(60)}), "none"},
        {"ogg without a packet", cat({ascii("OggS"), zeros(22)}), "none"},
        {"empty", Bytes{}, "none"},
    };
    for (const auto& c : cases) EXPECT_EQ(type_name(probe(c.data)), c.type) << c.name;
}

TEST(MediaAdapter, AContainerStartBehindATagNamesNoType) {
    // Each start names its container when it begins the file; behind an
    // ID3v2 tag, with MPEG frames after it, it names nothing, so dropping the
    // tag cannot turn the file into another format.
    struct Case {
        const char* name;
        Bytes start;
        const char* alone;  // what the start names at the head of a file
    };
    // The value "signature" marks containers found by the 16-byte match; the other rows expect a
    // type name from the probe.
    const Case cases[] = {
        {"tak", cat({ascii("tBaK"), zeros(12)}), "signature"},
        {"asf", kAsfGuid, "signature"},
        {"caf", cat({ascii("caff"), zeros(12)}), "signature"},
        {"dsf", cat({ascii("DSD "), zeros(12)}), "signature"},
        {"dff", cat({ascii("FRM8"), zeros(8), ascii("DSD ")}), "signature"},
        {"wav", cat({ascii("RIFF"), be32(36), ascii("WAVEfmt ")}), "Wav"},
        {"aiff", cat({ascii("FORM"), be32(30), ascii("AIFFCOMM")}), "Aiff"},
        {"mp4", cat({be32(32), ascii("ftypM4A ")}), "Mp4"},
        {"ogg", ogg_page(cat({ascii("OpusHead"), zeros(11)})), "Opus"},
    };
    for (const auto& c : cases) {
        // The frames behind the start are what makes the test bite: a probe that went on looking
        // for them would answer Mpeg.
        const Bytes alone = cat({c.start, mpeg_frames(2)});
        if (std::string(c.alone) == "signature") {
            EXPECT_NE(media::match_signature(std::span<const std::uint8_t, 16>(alone.data(), 16)),
                      SignatureContainer::None)
                << c.name;
        } else {
            EXPECT_EQ(type_name(probe(alone)), c.alone) << c.name;
        }
        EXPECT_EQ(type_name(probe(cat({id3_tag(64), alone}))), "none") << c.name;
        // Two tags in a row check that the rule holds after the last skipped tag and not just
        // after the first.
        EXPECT_EQ(type_name(probe(cat({id3_tag(5), id3_tag(7), alone}))), "none") << c.name;
    }
    // Bytes that begin no container still let frames behind a tag count.
    EXPECT_EQ(type_name(probe(cat({id3_tag(64), ascii("TBAK"), mpeg_frames(2)}))), "Mpeg");
    EXPECT_EQ(type_name(probe(cat({id3_tag(64), ascii("RIFF"), be32(36), ascii("AVI "), mpeg_frames(2)}))), "Mpeg");
}

TEST(MediaAdapter, AnEditNeverTurnsTheFileIntoAnotherFormat) {
    // A tag that holds nothing is dropped by an edit, and the bytes behind it
    // begin the file: a TAK stream behind a tag whose padding holds an APE
    // preamble, an ASF header behind a tag with a garbage body.
    struct Case {
        const char* name;
        Bytes file;
        std::string edits;
    };
    // The tag is 74 bytes long. Copying 8 bytes to 12 before its end puts the preamble at offsets
    // 62 to 69 and leaves 4 zero bytes behind it, so it lies wholly inside the padding.
    Bytes padded = id3_tag(64);
    const Bytes preamble = ascii("APETAGEX");
    std::copy(preamble.begin(), preamble.end(), padded.end() - 12);
    // The garbage body is 7 + 9 = 16 bytes, which matches the declared size, so the ASF header
    // begins exactly where the tag ends.
    const Case cases[] = {
        {"tak", cat({padded, ascii("tBaK"), bytes({1, 13}), zeros(10), mpeg_frames(3)}), R"({"title":""})"},
        {"asf",
         cat({ascii("ID3"), bytes({4, 0, 0}), syncsafe(16), bytes({0xE6, 0, 0, 0, 0, 0x7A, 0x70}), Bytes(9, 0xFF),
              kAsfGuid, zeros(8), mpeg_frames(3)}),
         "{}"},
    };
    for (const auto& c : cases) {
        FakeStream fake(c.file);
        Reply reply;
        // The inspection runs first with writing switched off, then the edit runs on the same
        // stream. Both must give the same refusal, because an edit may not accept what an
        // inspection does not recognise.
        fake.writable = false;
        fernlock_media_adapter(&FakeStream::callback, &fake, nullptr, 0, enginetest::capture_reply, &reply);
        EXPECT_EQ(reply.json, error_reply(media::kUnknownContentMessage)) << c.name;
        fake.writable = true;
        fernlock_media_adapter(&FakeStream::callback, &fake, c.edits.data(), c.edits.size(), enginetest::capture_reply,
                               &reply);
        EXPECT_EQ(reply.json, error_reply(media::kUnknownContentMessage)) << c.name;
        // The whole content is compared, so a write that kept the length would be noticed as well.
        EXPECT_EQ(fake.data, c.file) << c.name;
    }
}

TEST(MediaAdapter, RoutesEachKindToOneModule) {
    struct Case {
        const char* name;
        Bytes data;
        const char* calls;
    };
    const Bytes flac = cat({ascii("fLaC"), zeros(40)});
    // The expected text is the full sequence of routes. TAK runs the APE step before its layout is
    // read; Ape, Mpc and WavPack are read as files first and then go to the APE route; the Ogg and
    // FLAC types add a Vorbis read. An ASF start wins over a fLaC behind it. A FLAC file of 8
    // bytes is too short for a signature and is still found by the probe.
    const Case cases[] = {
        {"asf, whatever follows", cat({kAsfGuid, ascii("fLaC"), zeros(40)}), "asf"},
        {"caf", cat({ascii("caff"), zeros(40)}), "caf"},
        {"dsf", cat({ascii("DSD "), zeros(40)}), "dsf"},
        {"dff", cat({ascii("FRM8"), zeros(8), ascii("DSD "), zeros(40)}), "dff"},
        {"tak", cat({ascii("tBaK"), zeros(40)}), "ape:Tak tak_layout"},
        {"mp4 on the probe alone", cat({be32(32), ascii("ftypM4A "), zeros(24)}), "mp4"},
        {"ape", cat({ascii("MAC "), zeros(40)}), "read_file:Ape ape:Ape"},
        {"musepack", cat({ascii("MPCK"), zeros(40)}), "read_file:Mpc ape:Mpc"},
        {"wavpack", cat({ascii("wvpk"), zeros(40)}), "read_file:WavPack ape:WavPack"},
        {"flac", flac, "read_file:Flac read_vorbis:Flac tag_library:Flac+vorbis"},
        {"flac shorter than a signature", cat({ascii("fLaC"), zeros(4)}), "read_file:Flac read_vorbis:Flac tag_library:Flac+vorbis"},
        {"opus", ogg_page(cat({ascii("OpusHead"), zeros(11)})), "read_file:Opus read_vorbis:Opus tag_library:Opus+vorbis"},
        {"wav", cat({ascii("RIFF"), be32(36), ascii("WAVE"), zeros(24)}), "read_file:Wav tag_library:Wav"},
        {"aiff", cat({ascii("FORM"), be32(36), ascii("AIFF"), zeros(24)}), "read_file:Aiff tag_library:Aiff"},
        {"mpeg", mpeg_frames(2), "read_file:Mpeg tag_library:Mpeg"},
        {"aac", adts_frames(2), "read_file:Aac tag_library:Aac"},
        {"frm8 of another form type", cat({ascii("FRM8"), zeros(8), ascii("AIFF"), zeros(40)}), ""},
        {"short and unknown", bytes({1, 2, 3, 4, 5}), ""},
    };
    for (const auto& c : cases) {
        const Adapted got = adapt(c.data);
        EXPECT_EQ(got.calls, c.calls) << c.name;
        // An empty list means that no route may run at all, not even a read, and the answer is the
        // message for unknown content.
        if (*c.calls == '\0') {
            EXPECT_EQ(got.answer, media::kUnknownContentMessage) << c.name;
        } else {
            EXPECT_TRUE(got.ok) << c.name << ": " << got.answer;
        }
    }
}

TEST(MediaAdapter, ModuleAnswersPassThrough) {
    // A report comes back unchanged, a message too.
    EXPECT_EQ(adapt(cat({ascii("DSD "), zeros(40)})).answer, R"({"ok":true,"format":"dsf"})");
    FakeStream fake(cat({ascii("MAC "), zeros(40)}));
    Trace trace;
    trace.fail_ape = "Invalid APE tag";
    EXPECT_EQ(adapt(fake, trace).answer, "Invalid APE tag");
}

// The tag-library path handed a file without the state of its primary tag
// refuses it by its type's name and leaves the stream alone.
TEST(MediaAdapter, TagLibraryPathRefusesATagItWasNotHanded) {
    const std::string edits = R"({"title":"x"})";
    // Calls the real path with neither a file nor a Vorbis state. Types with different primary
    // tags are tried, and the refusal must come before the first stream call, although edits are
    // given and the stream is writable.
    for (const MediaFileType type : {MediaFileType::Mp4, MediaFileType::WavPack, MediaFileType::Flac,
                                     MediaFileType::Mpeg}) {
        FakeStream fake(zeros(64));
        fake.writable = true;
        auto stream = fake.stream();
        const media::MediaAnswer answer =
            media::run_tag_library_path(stream, type, nullptr, nullptr, {edits.data(), edits.size()});
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), std::string(media::media_file_type_name(type)) +
                                      " metadata is not handled by the tag-library path");
        EXPECT_TRUE(fake.calls.empty());
    }
}

// The report for TAK is built from the layout and says "Tak", while the recording APE route
// answers with the format "ape". The APE step's own report is therefore not what the caller gets.
TEST(MediaAdapter, TakReportAndFailures) {
    const Bytes tak = cat({ascii("tBaK"), zeros(40)});
    {
        FakeStream fake(tak);
        Trace trace;
        // The members are the tag's offset and size, the end of the audio and the ID3v1 flag. The
        // missing third value must appear as null in the report and not be left out.
        trace.layout = media::TakLayout{1000, 64, std::nullopt, true};
        EXPECT_EQ(adapt(fake, trace).answer,
                  R"({"ok":true,"format":"Tak","apeOffset":1000,"apeSize":64,"nativeAudioEnd":null,)"
                  R"("secondaryId3v1Present":true})");
    }
    {
        FakeStream fake(tak);
        Trace trace;
        trace.layout = media::TakLayout{0, 0, 977, false};
        EXPECT_EQ(adapt(fake, trace).answer,
                  R"({"ok":true,"format":"Tak","apeOffset":0,"apeSize":0,"nativeAudioEnd":977,)"
                  R"("secondaryId3v1Present":false})");
    }
    {
        // The layout is read after the APE step, and its failure is the answer.
        FakeStream fake(tak);
        Trace trace;
        trace.fail_tak_layout = "Invalid TAK stream";
        const Adapted got = adapt(fake, trace, "{}", 2);
        EXPECT_EQ(got.answer, "Invalid TAK stream");
        EXPECT_EQ(got.calls, "ape:Tak tak_layout");
    }
    {
        FakeStream fake(tak);
        Trace trace;
        trace.fail_ape = "APE tag exceeds 16 MiB";
        const Adapted got = adapt(fake, trace);
        EXPECT_EQ(got.answer, "APE tag exceeds 16 MiB");
        // No tak_layout in the list: after a failed APE step the layout is not read.
        EXPECT_EQ(got.calls, "ape:Tak");
    }
}

// Lets the APE route change the stream in several ways and then fail, and expects the first 304
// bytes back, no more and no fewer. This covers restoring overwritten bytes, removing appended
// ones and growing a shortened stream again.
TEST(MediaAdapter, AFailedEditLeavesTheStreamAsItWas) {
    const Bytes tak = cat({ascii("tBaK"), zeros(300)});
    struct Case {
        const char* name;
        std::optional<std::string> fail_ape, fail_tak_layout;
        Bytes overwrite, append;
        std::optional<std::uint64_t> cut_to;
    };
    // The last row grows the stream from 304 to 804 bytes and then cuts it to 10. What has to be
    // restored thus includes bytes that the stream no longer holds when the failure is reported.
    const Case cases[] = {
        {"module fails after appending", "Unsupported APEv2 footer", {}, {}, Bytes(90, 7), {}},
        {"layout fails after the module wrote", {}, "Unsupported APEv2 footer", Bytes(20, 9), Bytes(90, 7), {}},
        {"module fails after cutting the stream", "Exact staged span readback failed", {}, Bytes(8, 1), {}, 100},
        {"module fails after cutting and growing", "Exact staged span readback failed", {}, {}, Bytes(500, 2), 10},
    };
    for (const auto& c : cases) {
        FakeStream fake(tak);
        Trace trace;
        trace.fail_ape = c.fail_ape;
        trace.fail_tak_layout = c.fail_tak_layout;
        trace.overwrite = c.overwrite;
        trace.append = c.append;
        trace.cut_to = c.cut_to;
        const Adapted got = adapt(fake, trace, "{}", 2);
        EXPECT_FALSE(got.ok) << c.name;
        // Each row sets one of the two failures, so the chain picks whichever message is present.
        EXPECT_EQ(got.answer, c.fail_ape.value_or(c.fail_tak_layout.value_or(""))) << c.name;
        EXPECT_EQ(fake.data, tak) << c.name;
    }
    // A successful edit keeps what it wrote.
    FakeStream fake(tak);
    Trace trace;
    // With no failure set, the 90 new bytes must stay. Otherwise an adapter that rolled back after
    // each edit would pass the table above.
    trace.append = Bytes(90, 7);
    ASSERT_TRUE(adapt(fake, trace, "{}", 2).ok);
    EXPECT_EQ(fake.data, cat({tak, Bytes(90, 7)}));
}

TEST(MediaAdapter, TagLibraryReadAndVorbisReadComeFirst) {
    {
        FakeStream fake(cat({ascii("wvpk"), zeros(40)}));
        Trace trace;
        trace.fail_read_file = "file is corrupt";
        const Adapted got = adapt(fake, trace, "{}", 2);
        EXPECT_EQ(got.answer, "file is corrupt");
        // The APE route is missing from the list, so a failed file read ends the run before the
        // module can write.
        EXPECT_EQ(got.calls, "read_file:WavPack");
    }
    {
        // The Vorbis read runs before the edits are decoded: its failure is
        // the answer even for an edits text that could not be decoded.
        FakeStream fake(cat({ascii("fLaC"), zeros(40)}));
        Trace trace;
        trace.fail_read_vorbis = "file contains multiple `VORBIS_COMMENT` blocks";
        // The length 9 covers the whole of the broken text, which would be a syntax error if it
        // were decoded first.
        const Adapted got = adapt(fake, trace, "{not json", 9);
        EXPECT_EQ(got.answer, "file contains multiple `VORBIS_COMMENT` blocks");
        EXPECT_EQ(got.calls, "read_file:Flac read_vorbis:Flac");
    }
    {
        // The tag-library path receives the edits text undecoded.
        FakeStream fake(mpeg_frames(2));
        Trace trace;
        // The 20 bytes include the line end. They are just a header line, which this path must
        // hand on as given.
        const Adapted got = adapt(fake, trace, "GCF profile=generic\n", 20);
        EXPECT_TRUE(got.ok);
        EXPECT_EQ(trace.raw_edits, "GCF profile=generic\n");
    }
}

TEST(MediaAdapter, EditsAreDecodedForModules) {
    const Bytes dsf = cat({ascii("DSD "), zeros(40)});
    const Bytes wavpack = cat({ascii("wvpk"), zeros(40)});
    const Bytes mp4 = cat({be32(32), ascii("ftypM4A "), zeros(24)});
    // The expected messages are taken from the decoder itself with the same length limit, so the
    // test checks that the adapter passes them on and does not depend on their wording.
    const std::string empty_message = fernlock::decode_structured_request("", 0, media::kMaxEditsLength).error();
    const std::string syntax_message = fernlock::decode_structured_request("{\"a\":", 5, media::kMaxEditsLength).error();
    const auto gcf = fernlock::gcf::encode_gcf_generic(json::Json::object({{"title", "A"}}));
    ASSERT_TRUE(gcf.ok());
    struct Case {
        const char* name;
        Bytes data;
        std::optional<std::string> edits;
        bool ok;
        std::string answer_or_edits;  // the decoded edits the module saw, or the message
    };
    // A missing optional is an inspection, while an empty string is an edit with a valid pointer
    // and length 0, which is refused. The value [1,2] is let through: whether edits must be an
    // object is left to the module.
    const Case cases[] = {
        {"inspection", dsf, std::nullopt, true, ""},
        {"json object", dsf, R"({"title":"A","__custom":{}})", true, R"({"title":"A","__custom":{}})"},
        {"any value reaches the module", wavpack, "[1,2]", true, "[1,2]"},
        {"gcf snapshot", mp4, gcf.value(), true, R"({"title":"A"})"},
        {"empty text with a pointer", dsf, "", false, empty_message},
        {"syntax error", mp4, "{\"a\":", false, syntax_message},
        {"not a snapshot", wavpack, "GCF profile=other\n", false, "Expected a complete generic GCF snapshot"},
    };
    for (const auto& c : cases) {
        FakeStream fake(c.data);
        Trace trace;
        // Even for the empty string data() is not null, which is what separates that row from the
        // inspection row.
        const Adapted got = c.edits ? adapt(fake, trace, c.edits->data(), c.edits->size()) : adapt(fake, trace);
        ASSERT_EQ(got.ok, c.ok) << c.name << ": " << got.answer;
        if (c.ok) {
            EXPECT_EQ(trace.edits_given, c.edits.has_value()) << c.name;
            EXPECT_EQ(trace.edits.value_or(""), c.answer_or_edits) << c.name;
        } else {
            EXPECT_EQ(got.answer, c.answer_or_edits) << c.name;
            // Nothing was handed to a module.
            EXPECT_TRUE(got.calls.empty() || got.calls == "read_file:WavPack") << c.name << ": " << got.calls;
        }
    }
}

TEST(MediaAdapter, EditSpanChecksComeBeforeTheStream) {
    // Large enough for the row at the limit. The row above the limit passes the same pointer with
    // a length one greater, and the refusal has to come from the length alone.
    const std::string at_limit(media::kMaxEditsLength, 'x');
    struct Case {
        const char* name;
        const char* edits;
        std::uint64_t length;
        bool refused;
    };
    const Case cases[] = {
        {"one byte above 32 MiB", at_limit.data(), media::kMaxEditsLength + 1, true},
        {"a length without a pointer", nullptr, 1, true},
        {"exactly 32 MiB", at_limit.data(), media::kMaxEditsLength, false},
    };
    for (const auto& c : cases) {
        // The tag-library path takes the text undecoded, so a span at the
        // limit costs no 32 MiB parse here.
        FakeStream fake(cat({ascii("fLaC"), zeros(40)}));
        Trace trace;
        const Adapted got = adapt(fake, trace, c.edits, c.length);
        if (c.refused) {
            EXPECT_EQ(got.answer, media::kInvalidEditSpanMessage) << c.name;
            // An empty call list shows that a bad span is refused before even the stream's length
            // is asked for.
            EXPECT_TRUE(fake.calls.empty()) << c.name;
        } else {
            EXPECT_TRUE(got.ok) << c.name << ": " << got.answer;
            // Comparing the size instead of the content keeps a failure message from printing 32
            // MiB.
            EXPECT_EQ(trace.raw_edits.size(), media::kMaxEditsLength) << c.name;
        }
    }
}

TEST(MediaAdapter, StreamFailuresAndLengthBound) {
    const Bytes dsf = cat({ascii("DSD "), zeros(40)});
    const Bytes flac = cat({ascii("fLaC"), zeros(40)});
    const std::string failed = fernlock::kStreamFailedMessage;
    struct Case {
        const char* name;
        Bytes data;
        // Sets the faults on a freshly built fake before the adapter runs, so rows cannot affect
        // each other.
        std::function<void(FakeStream&)> knobs;
        std::string answer;  // a message, or the route taken
    };
    // The numbers follow the order of stream calls: seeks 1 and 2 belong to the signature and seek
    // 3 is the probe's first. Reading the signature takes one read at full speed, so read 2 is the
    // probe's; with one byte per transfer, read 9 is still in the middle of the signature. A
    // length of exactly 4 GiB is accepted and searched, and one byte more is refused for its size.
    const Case cases[] = {
        {"length fails", dsf, [](FakeStream& f) { f.fail_op = FERNLOCK_STREAM_LENGTH; }, failed},
        {"first seek fails", dsf, [](FakeStream& f) { f.fail_op = FERNLOCK_STREAM_SEEK, f.fail_on_nth = 1; }, failed},
        {"rewind fails", dsf, [](FakeStream& f) { f.fail_op = FERNLOCK_STREAM_SEEK, f.fail_on_nth = 2; }, failed},
        {"signature read fails", dsf, [](FakeStream& f) { f.fail_op = FERNLOCK_STREAM_READ, f.fail_on_nth = 1; }, failed},
        {"signature read fails later", dsf,
         [](FakeStream& f) { f.max_transfer = 1, f.fail_op = FERNLOCK_STREAM_READ, f.fail_on_nth = 9; }, failed},
        {"cancelled during the signature", dsf, [](FakeStream& f) { f.max_transfer = 3, f.cancel_after = 4; }, failed},
        {"over-reported read", dsf, [](FakeStream& f) { f.over_report = 1; }, fernlock::kInvalidReadCountMessage},
        {"signature a byte at a time", dsf, [](FakeStream& f) { f.max_transfer = 1; }, "dsf"},
        // A stream whose reads end before 16 bytes has no signature; the
        // probe still sees what there is.
        {"reads end early", flac, [](FakeStream& f) { f.end_at = 10; }, "read_file:Flac read_vorbis:Flac tag_library:Flac+vorbis"},
        {"probe read fails", flac, [](FakeStream& f) { f.fail_op = FERNLOCK_STREAM_READ, f.fail_on_nth = 2; }, failed},
        {"probe seek fails", flac, [](FakeStream& f) { f.fail_op = FERNLOCK_STREAM_SEEK, f.fail_on_nth = 3; }, failed},
        {"exactly 4 GiB", {}, [](FakeStream& f) { f.virtual_prefix = FakeStream::kFourGiB; }, media::kUnknownContentMessage},
        {"above 4 GiB", {}, [](FakeStream& f) { f.virtual_prefix = FakeStream::kFourGiB + 1, f.max_position = FakeStream::kFourGiB + 1; },
         media::kAudioStreamTooLargeMessage},
    };
    for (const auto& c : cases) {
        FakeStream fake(c.data);
        c.knobs(fake);
        Trace trace;
        const Adapted got = adapt(fake, trace);
        // A row that succeeds is judged by its routes and one that fails by its message, which
        // lets one column serve both.
        EXPECT_EQ(got.ok ? got.calls : got.answer, c.answer) << c.name;
    }
}

TEST(MediaAdapter, ReadsAreBoundedWhateverTheLength) {
    // 4 GiB of bytes that match nothing: recognition reads the signature and
    // a few probe windows, never the stream.
    FakeStream fake;
    fake.virtual_prefix = FakeStream::kFourGiB;
    Trace trace;
    EXPECT_EQ(adapt(fake, trace).answer, media::kUnknownContentMessage);
    // For content that matches nothing, the bound is the signature plus a single probe window.
    EXPECT_LE(bytes_read(fake), media::kSignatureLength + media::kProbeWindow);

    // Stacked tags are skipped a bounded number of times.
    Bytes tags;
    // A tag with no body is just its 10-byte header, so fifty of them put fLaC at offset 500. It
    // would be in reach of one window; it stays unrecognised because the number of tags that may
    // be skipped is limited.
    for (int i = 0; i < 50; ++i) tags = cat({tags, id3_tag(0)});
    FakeStream stacked(cat({tags, ascii("fLaC"), zeros(40)}));
    Trace trace2;
    EXPECT_EQ(adapt(stacked, trace2).answer, media::kUnknownContentMessage);
    // Two seeks for the signature, one for the start of the probe and at most one for each tag
    // that may be skipped.
    EXPECT_LE(stacked.count(FERNLOCK_STREAM_SEEK), 2u + 1u + media::kProbeMaxLeadingTags);
}

TEST(MediaAdapter, EntryRepliesOnceWithoutBytes) {
    struct Case {
        const char* name;
        Bytes data;
        // Rows with an empty text check just that one reply arrives and that it has no bytes. Rows
        // with a message also show that the right module was reached, since the wording is that
        // module's own.
        std::string error;  // empty: the module's own answer, whatever it is
    };
    const Case cases[] = {
        {"caf", cat({ascii("caff"), zeros(16)}), "CAF file length exceeds bounds"},
        {"dsf", cat({ascii("DSD "), zeros(16)}), "DSF size exceeds bounds"},
        {"dff", cat({ascii("FRM8"), zeros(8), ascii("DSD "), zeros(16)}), "Invalid DFF chunk header/extent"},
        {"tak without stream information", cat({ascii("tBaK"), zeros(16)}), "Missing TAK stream metadata/audio"},
        {"mp4", cat({be32(32), ascii("ftypM4A "), zeros(24)}), ""},
        {"ape without a tag", cat({ascii("MAC "), zeros(16)}), ""},
        {"musepack without a tag", cat({ascii("MPCK"), zeros(16)}), ""},
        {"wavpack without a tag", cat({ascii("wvpk"), zeros(16)}), ""},
        {"flac", cat({ascii("fLaC"), zeros(16)}), ""},
        {"vorbis", ogg_page(cat({bytes({1}), ascii("vorbis"), zeros(22)})), ""},
        {"wav", cat({ascii("RIFF"), be32(36), ascii("WAVE"), zeros(24)}), ""},
        {"mpeg", mpeg_frames(2), ""},
        {"aac", adts_frames(2), ""},
        {"unknown", ascii("plain text, no audio"), media::kUnknownContentMessage},
    };
    for (const auto& c : cases) {
        // These heads are deliberately incomplete files, so the real modules run on streams that
        // end early.
        FakeStream fake(c.data);
        Reply reply;
        fernlock_media_adapter(&FakeStream::callback, &fake, nullptr, 0, enginetest::capture_reply, &reply);
        EXPECT_EQ(reply.calls, 1) << c.name;
        if (!c.error.empty()) {
            EXPECT_EQ(reply.json, error_reply(c.error)) << c.name;
        }
        EXPECT_EQ(reply.bytes_pointer, nullptr) << c.name;
        EXPECT_EQ(reply.bytes_length, 0u) << c.name;
    }

    // Span refusals and stream failures are replies as well.
    FakeStream fake(cat({ascii("DSD "), zeros(16)}));
    Reply reply;
    // A length of 3 without a pointer is refused, and the refusal travels through the callback
    // like any other answer.
    fernlock_media_adapter(&FakeStream::callback, &fake, nullptr, 3, enginetest::capture_reply, &reply);
    EXPECT_EQ(reply.json, error_reply(media::kInvalidEditSpanMessage));
    fake.fail_op = FERNLOCK_STREAM_LENGTH;
    // The stream fails at its first question, the length, although the edits are well formed.
    fernlock_media_adapter(&FakeStream::callback, &fake, "{}", 2, enginetest::capture_reply, &reply);
    EXPECT_EQ(reply.json, error_reply(fernlock::kStreamFailedMessage));
    // One reply for each of the two calls made with this object.
    EXPECT_EQ(reply.calls, 2);
}

// Goes through the entry with complete files, first to inspect and then to edit. It confirms that
// the real DSD modules are connected, which the recording routes cannot show.
TEST(MediaAdapter, DsdFilesReachTheirModules) {
    struct Case {
        const char* name;
        Bytes file;
        const char* format;
    };
    const Case cases[] = {
        {"dsf", dsdtest::build_dsf({}), R"("format":"Dsf")"},
        {"dff", dsdtest::form(dsdtest::join({dsdtest::fver(), dsdtest::prop(), dsdtest::dsd_sound()})),
         R"("format":"Dff")"},
    };
    for (const auto& c : cases) {
        FakeStream fake(c.file);
        Reply reply;
        fernlock_media_adapter(&FakeStream::callback, &fake, nullptr, 0, enginetest::capture_reply, &reply);
        EXPECT_NE(reply.json.find(c.format), std::string::npos) << c.name << ": " << reply.json;
        const std::string edits = R"({"title":"Through the entry"})";
        // Works on the same stream as the inspection, and the reply replaces the earlier one. The
        // new title must appear in the report of the edit.
        fernlock_media_adapter(&FakeStream::callback, &fake, edits.data(), edits.size(), enginetest::capture_reply,
                               &reply);
        EXPECT_NE(reply.json.find(R"("title":"Through the entry")"), std::string::npos) << c.name << ": " << reply.json;
        // The stream has to grow, which shows that the title was written to it and not just echoed
        // in the reply.
        EXPECT_GT(fake.data.size(), c.file.size()) << c.name;
    }
}

TEST(MediaAdapter, AsfFilesReachTheAsfModule) {
    // A whole ASF file answers its report; a head alone answers the module's own refusal.
    FakeStream whole(asftest::build_file({asftest::content_description({asftest::u16("Tone"), {}, {}, {}, {}})}));
    Reply reply;
    fernlock_media_adapter(&FakeStream::callback, &whole, nullptr, 0, enginetest::capture_reply, &reply);
    auto parsed = json::parse(reply.json);
    // Stops here if the reply is not JSON, because the next lines read members from the parsed
    // value.
    ASSERT_TRUE(parsed.ok()) << reply.json;
    EXPECT_EQ((*parsed)["format"], "Asf");
    EXPECT_EQ((*parsed)["fields"]["title"], "Tone");

    // The 16 bytes of the signature followed by zeros are enough to choose the ASF route but not
    // to make a file.
    FakeStream head(cat({kAsfGuid, zeros(16)}));
    fernlock_media_adapter(&FakeStream::callback, &head, nullptr, 0, enginetest::capture_reply, &reply);
    EXPECT_EQ(reply.json, error_reply("ASF header exceeds bounds or missing Data object"));
    EXPECT_EQ(reply.calls, 2);
}

TEST(MediaAdapter, EntryNullCallbacksAndInternalFailure) {
    FakeStream fake(cat({ascii("DSD "), zeros(16)}));
    Reply reply;
    // Without a stream callback there is no reply even though a reply callback is given.
    fernlock_media_adapter(nullptr, &fake, nullptr, 0, enginetest::capture_reply, &reply);
    fernlock_media_adapter(&FakeStream::callback, &fake, nullptr, 0, nullptr, &reply);
    // The span is invalid as well, but without a reply callback nobody can be told, so the call
    // must return without touching the stream.
    fernlock_media_adapter(&FakeStream::callback, &fake, nullptr, 99, nullptr, &reply);
    EXPECT_EQ(reply.calls, 0);
    EXPECT_TRUE(fake.calls.empty());

    // A failure inside the engine's call (here: out of memory in the stream
    // callback) becomes the fixed text, never an escaping exception.
    const CallerStreamCallback throwing = [](void*, uint32_t, int64_t, uint8_t*, int64_t) -> int64_t {
        throw std::bad_alloc();
    };
    fernlock_media_adapter(throwing, nullptr, nullptr, 0, enginetest::capture_reply, &reply);
    // The count is still 1 because the three calls above produced no reply.
    EXPECT_EQ(reply.calls, 1);
    EXPECT_EQ(reply.json, error_reply(media::kMediaAdapterFailedMessage));
    EXPECT_EQ(reply.bytes_pointer, nullptr);
}

// ---------------------------------------------------------------------------
// Real files made by ffmpeg at test time

namespace {

using enginetest::run_output;
using enginetest::TempDir;

// Reads the whole file in binary mode. A file that cannot be opened gives an empty result and not
// an error, so the caller checks first that it exists.
Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(MediaAdapter, RealFilesReachTheirRoutes) {
    // The list of encoders serves two purposes: without its heading ffmpeg is taken as missing and
    // the test is skipped, and the rows look up their encoder in it.
    const std::string encoders = run_output("ffmpeg -hide_banner -encoders 2>/dev/null");
    if (encoders.find("Encoders:") == std::string::npos) GTEST_SKIP() << "ffmpeg is not available";
    const auto has_encoder = [&](const std::string& name) {
        // The spaces around the name prevent partial matches, so "aac" is not found inside a
        // longer encoder name that merely begins with it.
        return encoders.find(" " + name + " ") != std::string::npos;
    };
    TempDir dir("media-adapter");
    ASSERT_FALSE(dir.path().empty());

    struct Case {
        const char* file;
        const char* encoder;
        const char* options;
        const char* calls;  // empty: no route claims the content
    };
    // The file name's extension lets ffmpeg choose the format unless the options name one with -f.
    // Speex is resampled to 16 kHz because the codec does not take the generator's default rate.
    // TTA and AC-3 are real audio that no route claims, so they must be answered as unknown
    // content.
    const Case cases[] = {
        {"a.mp3", "libmp3lame", "-c:a libmp3lame", "read_file:Mpeg tag_library:Mpeg"},
        {"a.mp2", "mp2", "-c:a mp2", "read_file:Mpeg tag_library:Mpeg"},
        {"a.flac", "flac", "-c:a flac", "read_file:Flac read_vorbis:Flac tag_library:Flac+vorbis"},
        {"a.ogg", "libvorbis", "-c:a libvorbis", "read_file:Vorbis read_vorbis:Vorbis tag_library:Vorbis+vorbis"},
        {"a.opus", "libopus", "-c:a libopus", "read_file:Opus read_vorbis:Opus tag_library:Opus+vorbis"},
        {"a.spx", "libspeex", "-ar 16000 -c:a libspeex -f ogg",
         "read_file:Speex read_vorbis:Speex tag_library:Speex+vorbis"},
        {"a.wav", "pcm_s16le", "-c:a pcm_s16le", "read_file:Wav tag_library:Wav"},
        {"a.aiff", "pcm_s16be", "-c:a pcm_s16be", "read_file:Aiff tag_library:Aiff"},
        {"a.m4a", "aac", "-c:a aac", "mp4"},
        {"a.aac", "aac", "-c:a aac -f adts", "read_file:Aac tag_library:Aac"},
        {"a.wma", "wmav2", "-c:a wmav2", "asf"},
        {"a.caf", "pcm_s16le", "-c:a pcm_s16le -f caf", "caf"},
        {"a.wv", "wavpack", "-c:a wavpack", "read_file:WavPack ape:WavPack"},
        {"a.tta", "tta", "-c:a tta", ""},
        {"a.ac3", "ac3", "-c:a ac3", ""},
    };
    for (const auto& c : cases) {
        if (!has_encoder(c.encoder)) {
            // Prints a note and goes on with the next row, since GTEST_SKIP would leave the whole
            // test because of one missing encoder.
            std::printf("[  SKIPPED ] %s: encoder %s is missing\n", c.file, c.encoder);
            continue;
        }
        const auto path = dir.path() / c.file;
        // Generates half a second of a 440 Hz tone, so no input file is needed. With -nostdin
        // ffmpeg does not read from the terminal of the test run, -y lets it overwrite without
        // asking, and the quotes keep a path with spaces in one piece.
        const std::string command = "ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i "
                                    "sine=frequency=440:duration=0.5 " +
                                    std::string(c.options) + " -y '" + path.string() + "' >/dev/null 2>&1";
        // An encoder can be listed and still fail to write this file, so a failed command skips
        // the row instead of counting against the adapter.
        if (std::system(command.c_str()) != 0 || !std::filesystem::exists(path)) {
            std::printf("[  SKIPPED ] %s: ffmpeg could not write it\n", c.file);
            continue;
        }
        FakeStream fake(read_file(path));
        Trace trace;
        const Adapted got = adapt(fake, trace);
        EXPECT_EQ(got.calls, c.calls) << c.file;
        if (*c.calls == '\0') {
            EXPECT_EQ(got.answer, media::kUnknownContentMessage) << c.file;
        }
        // Recognition reads the head of the file, not the file.
        EXPECT_LE(bytes_read(fake), media::kSignatureLength + 3 * media::kProbeWindow) << c.file;
    }
}

}  // namespace media_adapter_test
