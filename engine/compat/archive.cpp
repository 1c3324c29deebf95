/*
 * Wraps frames or whole tags as the payload of an unflagged PRIV frame and unwraps single frames
 * again. Writing and recognizing use one builder for the prefix, so the two cannot drift apart.
 * Restoring hands the archived bytes to the tag builder and parser, so a frame comes back only
 * after passing the same parse as an ordinary tag.
 */
#include "compat/archive.h"

#include <algorithm>

#include "id3/writer.h"

namespace fernlock::compat {

namespace {

constexpr std::array<std::uint8_t, 2> kNoFlags{0, 0};

bool unflagged(const id3::Id3Frame& frame) { return frame.flags[0] == 0 && frame.flags[1] == 0; }

}  // namespace

id3::Bytes archive_prefix(std::string_view owner) {
    id3::Bytes prefix(owner.begin(), owner.end());
    prefix.push_back(0);
    prefix.insert(prefix.end(), kArchiveMagic.begin(), kArchiveMagic.end());
    return prefix;
}

bool has_original_archive_prefix(id3::ByteView payload) {
    // std::equal below reads as many payload bytes as the prefix has, so this length check must
    // come first. The constant has to match the built prefix: 32 owner characters, one zero byte
    // and 4 magic bytes make 37.
    if (payload.size() < kOriginalArchivePrefixSize) return false;
    const id3::Bytes prefix = archive_prefix(kOriginalArchiveOwner);
    return std::equal(prefix.begin(), prefix.end(), payload.begin());
}

id3::Bytes archive_original_frame(const id3::Id3Frame& frame, std::uint8_t source_version,
                                  std::uint8_t target_version) {
    // The stored version byte survives as well: a v2.3 frame archived again while passing through
    // v2.4 still says 3 and can return to v2.3.
    if (frame.id == "PRIV" && unflagged(frame) && has_original_archive_prefix(frame.payload)) {
        return id3::encode_id3_frame("PRIV", frame.payload, kNoFlags, target_version);
    }
    id3::Bytes payload = archive_prefix(kOriginalArchiveOwner);
    payload.reserve(payload.size() + 1 + frame.raw.size());
    payload.push_back(source_version);
    payload.insert(payload.end(), frame.raw.begin(), frame.raw.end());
    return id3::encode_id3_frame("PRIV", payload, kNoFlags, target_version);
}

std::optional<id3::Id3Frame> restore_archived_frame(const id3::Id3Frame& frame,
                                                    std::uint8_t target_version) {
    if (!unflagged(frame)) return std::nullopt;
    // A bare prefix (no version byte) is never an archive.
    if (frame.payload.size() < kOriginalArchivePrefixSize + 1) return std::nullopt;
    if (!has_original_archive_prefix(frame.payload)) return std::nullopt;
    if (frame.payload[kOriginalArchivePrefixSize] != target_version) return std::nullopt;

    const id3::ByteView archived =
        id3::ByteView(frame.payload).subspan(kOriginalArchivePrefixSize + 1);
    auto tag_bytes = id3::build_id3_tag(target_version, archived);
    if (!tag_bytes) return std::nullopt;
    auto parsed = id3::parse_id3_tag(*tag_bytes);
    // The bytes must parse as exactly one frame; none or several count as not restorable.
    if (!parsed || parsed->frames.size() != 1) return std::nullopt;
    return std::move(parsed->frames.front());
}

id3::Bytes build_source_archive_frame(id3::ByteView source_tag, std::uint8_t target_version) {
    id3::Bytes payload = archive_prefix(kSourceArchiveOwner);
    payload.reserve(payload.size() + source_tag.size());
    payload.insert(payload.end(), source_tag.begin(), source_tag.end());
    return id3::encode_id3_frame("PRIV", payload, kNoFlags, target_version);
}

}  // namespace fernlock::compat
