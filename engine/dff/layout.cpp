/*
 * Reads the chunk tree of a DSDIFF file through a caller stream and gathers it in one layout
 * record. Bytes come in through a reader that remembers its position; a header parser and a chunk
 * walker built on it turn byte ranges into chunk records, and the main function picks the records
 * it needs and decodes their payloads. Two outcomes run side by side: a broken structure ends the
 * whole read with a failure, while a readable but unusual one adds a warning to a shared list.
 * That list is copied into the layout last, and a single entry makes the file read only.
 */
#include "dff/layout.h"

#include <algorithm>

#include "core/byte_order.h"
#include "id3/legacy_header.h"

namespace fernlock::dff {

namespace {

constexpr std::uint32_t kMaxSampleRate = 50000000;
constexpr std::uint16_t kMaxChannels = 64;
// The largest value four bytes can hold, which is the width of the size field in a DST index
// entry.
constexpr std::uint64_t kMaxFrameSize = 4294967295;
constexpr std::size_t kMaxNativeText = 65536;

// The length test comes first, so a buffer too short for the ID gives false and is not read past
// its end.
bool is_id(std::span<const std::uint8_t> b, std::size_t at, std::string_view id) {
    return b.size() >= at + id.size() &&
           std::equal(id.begin(), id.end(), b.begin() + static_cast<std::ptrdiff_t>(at),
                      [](char c, std::uint8_t byte) { return static_cast<std::uint8_t>(c) == byte; });
}

Failure requires_one(std::string_view id) { return fail("DFF requires one " + std::string(id) + " chunk"); }

// The pointers lead into `chunks`, so they hold only while that vector is neither changed nor
// destroyed.
std::vector<const DffChunkRecord*> with_id(const std::vector<DffChunkRecord>& chunks, std::string_view id) {
    std::vector<const DffChunkRecord*> out;
    for (const auto& c : chunks) {
        if (c.id == id) out.push_back(&c);
    }
    return out;
}

// Returns a copy of the record. A missing chunk and a repeated one fail with the same message.
Result<DffChunkRecord> exactly_one(const std::vector<DffChunkRecord>& chunks, std::string_view id) {
    auto found = with_id(chunks, id);
    if (found.size() != 1) return requires_one(id);
    return *found.front();
}

bool is_id3_chunk(const DffChunkRecord& c) { return c.id == "ID3 " || c.id == "id3 "; }

}  // namespace

void DffWarnings::add(std::string text) {
    // Texts beyond the cap are dropped, which cannot change the read-only verdict: that depends
    // only on the list not being empty.
    if (list_.size() >= kMaxDffWarnings) return;
    if (std::find(list_.begin(), list_.end(), text) != list_.end()) return;
    list_.push_back(std::move(text));
}

// The pointer leads into `native_text` and lasts as long as that entry. A stored empty text gives
// a pointer to an empty string, not null.
const std::string* DffLayout::native_value(std::string_view name) const {
    for (const auto& [key, value] : native_text) {
        if (key == name) return &value;
    }
    return nullptr;
}

// An unset position differs from every requested one, so the first read and any read after a
// failure seek again. The buffer is allocated at full length before reading, so callers have to
// bound `length` first.
Result<Bytes> DffReader::read(std::uint64_t position, std::uint64_t length) {
    if (position_ != position) {
        // Forgotten before the seek, so that a failed seek does not leave a stale position behind.
        position_.reset();
        if (!caller_stream_seek(stream_, SeekFrom::start(position))) return fail(kStreamFailedMessage);
    }
    Bytes out(static_cast<std::size_t>(length));
    if (auto read = caller_stream_read_exact(stream_, out); !read) {
        position_.reset();
        return fail(read.take_error());
    }
    position_ = position + length;
    return out;
}

Result<Bytes> read_dff_range(DffReader& reader, std::uint64_t position, std::uint64_t length) {
    return reader.read(position, length);
}

Result<Bytes> read_dff_payload(DffReader& reader, std::uint64_t offset, std::uint64_t size) {
    // Checked before the read because the size comes from the file and would otherwise decide how
    // much memory is allocated.
    if (size > kMaxDffMetadata) return fail(kDffMetadataTooLargeMessage);
    return read_dff_range(reader, offset + kDffChunkHeaderLength, size);
}

// Parses a four-byte ID and an eight-byte size, then checks that payload and pad byte fit before
// `end`. The payload is not read, so large sound chunks cost only their header and perhaps one pad
// byte.
Result<DffChunkRecord> read_dff_chunk_header(DffReader& reader, std::uint64_t position, std::uint64_t end,
                                             DffWarnings& warnings) {
    // The first test keeps the unsigned subtraction from wrapping around.
    if (end < position || end - position < kDffChunkHeaderLength) return fail("DFF chunk extent exceeds bounds");
    auto header = read_dff_range(reader, position, kDffChunkHeaderLength);
    if (!header) return fail(header.take_error());
    const Bytes& h = *header;
    const std::uint64_t room = end - position - kDffChunkHeaderLength;
    const std::uint64_t size = read_be(h, 4, 8);
    const bool printable = std::all_of(h.begin(), h.begin() + 4, [](std::uint8_t b) { return b >= 0x20 && b <= 0x7E; });
    // An odd payload needs one more byte for padding: size 5 is refused with 5 bytes of room and
    // accepted with 6. Since `size > room` is tested earlier, `size + 1` cannot overflow.
    if (!printable || h[0] == ' ' || size > room || ((size & 1) && size + 1 > room)) {
        return fail("Invalid DFF chunk header/extent");
    }
    if (size & 1) {
        auto pad = read_dff_range(reader, position + kDffChunkHeaderLength + size, 1);
        if (!pad) return fail(pad.take_error());
        if ((*pad)[0] != 0) warnings.add("Nonzero DFF alignment padding retained read only");
    }
    return DffChunkRecord{position, size, std::string(h.begin(), h.begin() + 4)};
}

// Chunks have to fill the range exactly: one to eleven leftover bytes fail as a short header, and
// an empty range gives an empty list. Each step advances by at least the 12-byte header, so the
// loop ends.
Result<std::vector<DffChunkRecord>> walk_dff_chunks(DffReader& reader, std::uint64_t start, std::uint64_t end,
                                                    DffWarnings& warnings) {
    std::vector<DffChunkRecord> chunks;
    std::uint64_t position = start;
    while (position < end) {
        if (chunks.size() >= kMaxDffChunksPerContainer) return fail("DFF chunk count exceeds bounds");
        auto chunk = read_dff_chunk_header(reader, position, end, warnings);
        if (!chunk) return fail(chunk.take_error());
        // Taken before the record is moved away. A chunk of size 5 advances by 12 + 5 + 1 = 18.
        position += chunk->extent();
        chunks.push_back(std::move(chunk).value());
    }
    return chunks;
}

// Walks the chunks inside the sound chunk whose header is at `offset`, collecting where the frames
// lie without reading their data. The frame information chunk must come first, because its count
// bounds the rest of the walk.
Result<std::vector<DstFrameRecord>> check_dff_dst_frames(DffReader& reader, std::uint64_t offset, std::uint64_t size,
                                                         DffWarnings& warnings) {
    const std::uint64_t end = offset + kDffChunkHeaderLength + size;
    std::uint64_t position = offset + kDffChunkHeaderLength;
    auto first = read_dff_chunk_header(reader, position, end, warnings);
    if (!first) return fail(first.take_error());
    if (first->id != "FRTE" || first->size != 6) return fail("DFF DST must start with one Frame Information chunk");
    auto info = read_dff_payload(reader, first->offset, first->size);
    if (!info) return fail(info.take_error());
    // The six bytes are a four-byte frame count and a two-byte rate, and only a rate of 75 is
    // accepted. The count limit also bounds the reservation below.
    const std::uint64_t frame_count = read_be(*info, 0, 4);
    if (frame_count == 0 || frame_count > kMaxDstFrames || read_be(*info, 4, 2) != 75) {
        return fail("Unsupported DFF DST frame count/rate");
    }
    position += first->extent();

    std::vector<DstFrameRecord> frames;
    frames.reserve(static_cast<std::size_t>(frame_count));
    std::size_t local = 0;
    std::size_t crcs = 0;
    std::string previous;
    while (position < end) {
        if (local > kMaxDstLocalChunks) return fail("DFF DST chunk count exceeds bounds");
        auto chunk = read_dff_chunk_header(reader, position, end, warnings);
        if (!chunk) return fail(chunk.take_error());
        ++local;
        if (chunk->id == "FRTE") return fail("Duplicate DFF DST Frame Information");
        if (chunk->id == "DSTF") {
            if (chunk->size == 0 || chunk->size > kMaxFrameSize || frames.size() >= frame_count) {
                return fail("DFF DST frame count/size exceeds bounds");
            }
            // Stores the payload position, not the header position, since the DST index is later
            // compared with these values.
            frames.push_back({chunk->offset + kDffChunkHeaderLength, chunk->size});
        } else if (chunk->id == "DSTC") {
            ++crcs;
            // A CRC chunk has to follow its frame directly; anything in between, even an unknown
            // chunk, leads to the warning.
            if (chunk->size != 4 || previous != "DSTF") {
                warnings.add("Unmodeled DFF DST CRC ordering/size retained read only");
            }
        } else {
            warnings.add("Unknown DFF DST local chunk retained read only");
        }
        position += chunk->extent();
        previous = std::move(chunk->id);
    }
    if (frames.size() != frame_count) return fail("DFF DST frame count mismatch");
    // CRCs are optional, but once one appears there must be as many as frames and the last chunk
    // must be one. Three frames with two CRCs give a warning, three frames with none do not.
    if (crcs > 0 && (previous != "DSTC" || crcs != frame_count)) {
        warnings.add("Incomplete DFF DST CRC sequence retained read only");
    }
    return frames;
}

Result<std::string> read_dff_native_text(std::span<const std::uint8_t> payload) {
    if (payload.size() < 4) return fail("Truncated DFF native text");
    const std::uint64_t n = read_be(payload, 0, 4);
    const auto text = payload.subspan(4);
    // The stored length must match the rest of the payload exactly, so both missing and surplus
    // bytes are refused. The bytes 00 00 00 02 followed by "Ab" give "Ab"; a zero length with
    // nothing after it gives an empty text.
    if (text.size() != n || n > kMaxNativeText ||
        !std::all_of(text.begin(), text.end(), [](std::uint8_t b) { return b >= 0x20 && b <= 0x7E; })) {
        return fail("Nonstandard DFF native ASCII text retained read only");
    }
    return std::string(text.begin(), text.end());
}

Result<DffLayout> read_dff_layout(CallerStream& stream) {
    auto length = caller_stream_length(stream);
    if (!length) return fail(kStreamFailedMessage);
    if (*length < 16 || *length > kMaxDffLength) return fail("DFF file size exceeds bounds");
    DffReader reader(stream);
    DffWarnings warnings;

    // Sixteen bytes cover the form ID, its eight-byte size and the form type; the top-level chunks
    // start right after them.
    auto head = read_dff_range(reader, 0, 16);
    if (!head) return fail(head.take_error());
    if (!is_id(*head, 0, "FRM8") || !is_id(*head, 12, "DSD ")) return fail("Invalid DFF Form");
    // The form size leaves out its own 12-byte header: a file of 1000 bytes should store 988.
    if (read_be(*head, 4, 8) != *length - 12) warnings.add("DFF Form/physical size mismatch retained read only");

    DffLayout layout;
    layout.length = *length;
    auto chunks = walk_dff_chunks(reader, 16, *length, warnings);
    if (!chunks) return fail(chunks.take_error());
    layout.chunks = std::move(chunks).value();
    // Later steps keep pointers into this vector, so `layout.chunks` must not change from here on.
    const auto& top = layout.chunks;

    // Format version.
    auto version_chunk = exactly_one(top, "FVER");
    if (!version_chunk) return fail(version_chunk.take_error());
    if (top.front().id != "FVER") warnings.add("Nonstandard DFF version placement retained read only");
    auto version = read_dff_payload(reader, version_chunk->offset, version_chunk->size);
    if (!version) return fail(version.take_error());
    if (version->size() != 4) return fail("Invalid DFF format version");
    if ((*version)[0] != 1 || (*version)[1] > 5 || (*version)[2] != 0 || (*version)[3] != 0) {
        warnings.add("Unknown DFF version retained read only");
    }

    // Sound properties.
    auto prop = exactly_one(top, "PROP");
    if (!prop) return fail(prop.take_error());
    layout.prop = *prop;
    // Makes room for the property type and also keeps the start of the walk below, 16 bytes past
    // the header's offset, from lying beyond its end.
    if (prop->size < 4) return fail("Invalid DFF Sound Property");
    auto property_type = read_dff_range(reader, prop->offset + kDffChunkHeaderLength, 4);
    if (!property_type) return fail(property_type.take_error());
    if (!is_id(*property_type, 0, "SND ")) return fail("Invalid DFF Sound Property");
    auto locals = walk_dff_chunks(reader, prop->offset + 16, prop->offset + kDffChunkHeaderLength + prop->size, warnings);
    if (!locals) return fail(locals.take_error());

    Bytes payloads[3];
    const char* const property_ids[3] = {"FS  ", "CHNL", "CMPR"};
    for (int i = 0; i < 3; ++i) {
        auto chunk = exactly_one(*locals, property_ids[i]);
        if (!chunk) return fail(chunk.take_error());
        auto payload = read_dff_payload(reader, chunk->offset, chunk->size);
        if (!payload) return fail(payload.take_error());
        payloads[i] = std::move(payload).value();
    }
    const Bytes& fs = payloads[0];
    const Bytes& chnl = payloads[1];
    const Bytes& cmpr = payloads[2];
    // Five bytes of `cmpr` are needed before its name count at index 4 can be read.
    if (fs.size() != 4 || chnl.size() < 2 || cmpr.size() < 5) return fail("Truncated DFF audio description");
    const std::uint64_t rate = read_be(fs, 0, 4);
    const std::uint64_t channels = read_be(chnl, 0, 2);
    // The compression name is a count byte and that many characters; writers
    // add the pad byte that keeps the name's count and text even (a zero after
    // an even count), which is accepted too.
    const std::size_t name_end = 5u + cmpr[4];
    // A count of 3 requires 5 + 3 = 8 bytes. A count of 4 allows 9, or 10 when the last byte is
    // zero.
    const bool name_fits = cmpr.size() == name_end ||
                           (cmpr[4] % 2 == 0 && cmpr.size() == name_end + 1 && cmpr.back() == 0);
    // Each channel has a four-byte ID after the two-byte count, so stereo needs exactly 10 bytes.
    // Refusing zero channels here also protects the modulo below.
    if (rate == 0 || rate > kMaxSampleRate || channels == 0 || channels > kMaxChannels ||
        chnl.size() != 2 + 4 * channels || !name_fits) {
        return fail("Invalid DFF audio description");
    }

    // Sound data.
    std::vector<const DffChunkRecord*> sound;
    for (const auto& c : top) {
        if (c.id == "DSD " || c.id == "DST ") sound.push_back(&c);
    }
    // The count is tested first because `front()` needs an element. The compression ID must equal
    // the ID of the sound chunk, so "DST " properties with a "DSD " chunk fail.
    if (sound.size() != 1 || !std::equal(cmpr.begin(), cmpr.begin() + 4, sound.front()->id.begin(),
                                         [](std::uint8_t b, char c) { return b == static_cast<std::uint8_t>(c); }) ||
        sound.front()->size == 0) {
        return fail("DFF sound/compression identity mismatch");
    }
    const DffChunkRecord sound_chunk = *sound.front();
    if (prop->offset >= sound_chunk.offset) warnings.add("Nonstandard DFF property placement retained read only");
    if (sound_chunk.id == "DSD ") {
        // Interleaved data holds the same number of bytes for each channel, so the size must
        // divide evenly.
        if (sound_chunk.size % channels != 0) return fail("DFF interleaved DSD length mismatch");
    } else {
        auto frames = check_dff_dst_frames(reader, sound_chunk.offset, sound_chunk.size, warnings);
        if (!frames) return fail(frames.take_error());
        layout.dst_frames = std::move(frames).value();
    }

    // DST frame index.
    if (auto indexes = with_id(top, "DSTI"); !indexes.empty()) {
        if (indexes.size() > 1) warnings.add("Duplicate DFF DST indexes retained read only");
        layout.dst_index = *indexes.front();
        auto index = read_dff_payload(reader, indexes.front()->offset, indexes.front()->size);
        if (!index) return fail(index.take_error());
        const auto& frames = layout.dst_frames;
        // An entry is an eight-byte offset and a four-byte size, so 3 frames need 36 bytes. Plain
        // DSD sound has no frames, so an index beside it ends in the warning branch.
        if (!frames.empty() && index->size() == 12 * frames.size()) {
            for (std::size_t i = 0; i < frames.size(); ++i) {
                if (read_be(*index, 12 * i, 8) != frames[i].offset || read_be(*index, 12 * i + 8, 4) != frames[i].size) {
                    warnings.add("DFF DST index/frame offsets mismatch retained read only");
                    break;
                }
            }
        } else {
            warnings.add("Unmodeled DFF DST index retained read only");
        }
    }

    // Native text.
    if (auto containers = with_id(top, "DIIN"); !containers.empty()) {
        if (containers.size() > 1) warnings.add("Duplicate DFF native containers retained read only");
        const DffChunkRecord& container = *containers.front();
        // Recorded even if no text inside it can be decoded, so the container's presence and
        // `native_text` are separate facts.
        layout.native = container;
        auto texts = walk_dff_chunks(reader, container.offset + kDffChunkHeaderLength,
                                     container.offset + kDffChunkHeaderLength + container.size, warnings);
        if (!texts) return fail(texts.take_error());
        // This order puts the title before the artist in `native_text`, whatever their order in
        // the file.
        const std::pair<const char*, const char*> fields[2] = {{"DITI", "title"}, {"DIAR", "artist"}};
        for (const auto& [id, name] : fields) {
            auto found = with_id(*texts, id);
            if (found.empty()) continue;
            if (found.size() > 1) warnings.add("Duplicate native " + std::string(name) + " retained read only");
            auto payload = read_dff_payload(reader, found.front()->offset, found.front()->size);
            if (!payload) return fail(payload.take_error());
            auto value = read_dff_native_text(*payload);
            if (!value) {
                // Undecodable text only makes the file read only; the other fields are still read.
                warnings.add(value.take_error());
            } else {
                layout.native_text.emplace_back(name, std::move(value).value());
            }
        }
    }

    // ID3 chunk: top-level candidates first, then those inside PROP.
    std::vector<std::pair<const DffChunkRecord*, bool>> candidates;
    for (const auto& c : top) {
        if (is_id3_chunk(c)) candidates.emplace_back(&c, false);
    }
    for (const auto& c : *locals) {
        if (is_id3_chunk(c)) candidates.emplace_back(&c, true);
    }
    if (!candidates.empty()) {
        if (candidates.size() > 1) {
            warnings.add("Multiple DFF ID3 tags require explicit source resolution; retained read only");
        }
        const DffChunkRecord& chosen = *candidates.front().first;
        layout.id3 = chosen;
        layout.id3_in_prop = candidates.front().second;
        auto payload = read_dff_payload(reader, chosen.offset, chosen.size);
        if (!payload) return fail(payload.take_error());
        if (payload->size() < 3 || !is_id(*payload, 0, "ID3")) return fail("DFF ID3 chunk lacks an ID3 header");
        auto extent = id3::probe_legacy_header(*payload);
        if (!extent) return fail(extent.take_error());
        // Must precede the scan below, whose start iterator would otherwise pass the end of the
        // payload.
        if (*extent > payload->size()) return fail("Truncated DFF ID3");
        // Zero bytes after the tag are accepted as padding and stay in `id3_payload`.
        if (std::any_of(payload->begin() + static_cast<std::ptrdiff_t>(*extent), payload->end(),
                        [](std::uint8_t b) { return b != 0; })) {
            warnings.add("Unmodeled DFF ID3 trailing bytes retained read only");
        }
        layout.id3_payload = std::move(payload).value();
    }

    // Copied only after the last check, since the steps above may still add warnings.
    layout.warnings = warnings.list();
    layout.read_only = !layout.warnings.empty();
    return layout;
}

}  // namespace fernlock::dff
