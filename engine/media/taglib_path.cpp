#include "media/taglib_path.h"

#include <algorithm>
#include <array>
#include <utility>

#include <taglib/aifffile.h>
#include <taglib/apetag.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/commentsframe.h>
#include <taglib/id3v1genres.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/uniquefileidentifierframe.h>
#include <taglib/unsynchronizedlyricsframe.h>
#include <taglib/wavfile.h>

#include "media/generic_edits.h"
#include "media/riff_info.h"
#include "media/taglib_stream.h"
#include "text/utf8.h"

namespace fernlock::media {

namespace {

using G = GenericItem;

using json::find_member;

bool ascii_iequal(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// Tag texts as UTF-8 the reply writer accepts: anything the tag library
// decoded into an invalid sequence becomes U+FFFD.
std::string to_utf8(const TagLib::String& value) {
    std::string bytes = value.to8Bit(true);
    if (!text::validate_utf8(bytes)) return bytes;
    std::string clean;
    clean.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[at]);
        const std::size_t width = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
        if (width != 0 && at + width <= bytes.size() && !text::validate_utf8(std::string_view(bytes).substr(at, width))) {
            clean.append(bytes, at, width);
            at += width;
        } else {
            text::append_utf8(clean, U'\uFFFD');
            ++at;
        }
    }
    return clean;
}

TagLib::String from_utf8(std::string_view text) { return TagLib::String(std::string(text), TagLib::String::UTF8); }

// ---------------------------------------------------------------------------
// ID3v2 frames and generic items

enum class FrameShape {
    Text,         // a text frame, one item per value
    NumberTotal,  // TRCK and TPOS: number and total share the frame
    NonText,      // a frame whose value is not text (locators, counters)
};

struct FrameKey {
    std::string_view id;
    G item;
    FrameShape shape;
    G total = G::TrackTotal;  // the total of a NumberTotal frame
};

// Frames named by their identifier. The first row of an item is the one a
// new item is written to.
constexpr FrameKey kFrameKeys[] = {
    {"TALB", G::AlbumTitle, FrameShape::Text},
    {"TSST", G::SetSubtitle, FrameShape::Text},
    {"TIT1", G::ContentGroup, FrameShape::Text},
    {"TIT2", G::TrackTitle, FrameShape::Text},
    {"TIT3", G::TrackSubtitle, FrameShape::Text},
    {"TOAL", G::OriginalAlbumTitle, FrameShape::Text},
    {"TOPE", G::OriginalArtist, FrameShape::Text},
    {"TOLY", G::OriginalLyricist, FrameShape::Text},
    {"TSOA", G::AlbumTitleSortOrder, FrameShape::Text},
    {"TSO2", G::AlbumArtistSortOrder, FrameShape::Text},
    {"TSOT", G::TrackTitleSortOrder, FrameShape::Text},
    {"TSOP", G::TrackArtistSortOrder, FrameShape::Text},
    {"TSOC", G::ComposerSortOrder, FrameShape::Text},
    {"TPE2", G::AlbumArtist, FrameShape::Text},
    {"TPE1", G::TrackArtist, FrameShape::Text},
    {"TCOM", G::Composer, FrameShape::Text},
    {"TPE3", G::Conductor, FrameShape::Text},
    {"TEXT", G::Lyricist, FrameShape::Text},
    {"TPUB", G::Publisher, FrameShape::Text},
    {"TRSN", G::InternetRadioStationName, FrameShape::Text},
    {"TRSO", G::InternetRadioStationOwner, FrameShape::Text},
    {"TPE4", G::Remixer, FrameShape::Text},
    {"TPOS", G::DiscNumber, FrameShape::NumberTotal, G::DiscTotal},
    {"TRCK", G::TrackNumber, FrameShape::NumberTotal, G::TrackTotal},
    {"POPM", G::Popularimeter, FrameShape::NonText},
    {"TDRC", G::RecordingDate, FrameShape::Text},
    {"TDRL", G::ReleaseDate, FrameShape::Text},
    {"TDOR", G::OriginalReleaseDate, FrameShape::Text},
    {"TSRC", G::Isrc, FrameShape::Text},
    {"MVNM", G::Movement, FrameShape::Text},
    {"MVIN", G::MovementNumber, FrameShape::Text},
    {"TCMP", G::FlagCompilation, FrameShape::Text},
    {"PCST", G::FlagPodcast, FrameShape::NonText},
    {"TOWN", G::FileOwner, FrameShape::Text},
    {"TDTG", G::TaggingTime, FrameShape::Text},
    {"TLEN", G::Length, FrameShape::Text},
    {"TOFN", G::OriginalFileName, FrameShape::Text},
    {"TMED", G::OriginalMediaType, FrameShape::Text},
    {"TENC", G::EncodedBy, FrameShape::Text},
    {"TSSE", G::EncoderSoftware, FrameShape::Text},
    {"TDEN", G::EncodingTime, FrameShape::Text},
    {"WOAF", G::AudioFileUrl, FrameShape::NonText},
    {"WOAS", G::AudioSourceUrl, FrameShape::NonText},
    {"WCOM", G::CommercialInformationUrl, FrameShape::NonText},
    {"WCOP", G::CopyrightUrl, FrameShape::NonText},
    {"WOAR", G::TrackArtistUrl, FrameShape::NonText},
    {"WORS", G::RadioStationUrl, FrameShape::NonText},
    {"WPAY", G::PaymentUrl, FrameShape::NonText},
    {"WPUB", G::PublisherUrl, FrameShape::NonText},
    {"TCON", G::Genre, FrameShape::Text},
    {"TKEY", G::InitialKey, FrameShape::Text},
    {"TMOO", G::Mood, FrameShape::Text},
    {"TBPM", G::IntegerBpm, FrameShape::Text},
    {"TCOP", G::CopyrightMessage, FrameShape::Text},
    {"TDES", G::PodcastDescription, FrameShape::Text},
    {"TCAT", G::PodcastSeriesCategory, FrameShape::Text},
    {"WFED", G::PodcastUrl, FrameShape::Text},
    {"TGID", G::PodcastGlobalUniqueId, FrameShape::Text},
    {"TKWD", G::PodcastKeywords, FrameShape::Text},
    {"TLAN", G::Language, FrameShape::Text},
    {"GRP1", G::AppleId3v2ContentGroup, FrameShape::Text},
};

// TXXX frames named by their description (ASCII case ignored). The first
// description of an item is the one a new item is written with.
struct UserTextKey {
    std::string_view description;
    G item;
};

constexpr UserTextKey kUserTextKeys[] = {
    {"CATALOGNUMBER", G::CatalogNumber},
    {"BARCODE", G::Barcode},
    {"LABEL", G::Label},
    {"ARTISTS", G::TrackArtists},
    {"Acoustid Id", G::AcoustId},
    {"ACOUSTID_ID", G::AcoustId},
    {"Acoustid Fingerprint", G::AcoustIdFingerprint},
    {"ACOUSTID_FINGERPRINT", G::AcoustIdFingerprint},
    {"WORK", G::Work},
    {"MOVEMENTTOTAL", G::MovementTotal},
    {"MusicBrainz Album Release Country", G::ReleaseCountry},
    {"MusicBrainz Release Track Id", G::MusicBrainzTrackId},
    {"MusicBrainz Album Id", G::MusicBrainzReleaseId},
    {"MusicBrainz Release Group Id", G::MusicBrainzReleaseGroupId},
    {"MusicBrainz Artist Id", G::MusicBrainzArtistId},
    {"MusicBrainz Album Artist Id", G::MusicBrainzReleaseArtistId},
    {"MusicBrainz Work Id", G::MusicBrainzWorkId},
    {"MusicBrainz Album Type", G::MusicBrainzReleaseType},
    {"ENCODERSETTINGS", G::EncoderSettings},
    {"REPLAYGAIN_ALBUM_GAIN", G::ReplayGainAlbumGain},
    {"REPLAYGAIN_ALBUM_PEAK", G::ReplayGainAlbumPeak},
    {"REPLAYGAIN_TRACK_GAIN", G::ReplayGainTrackGain},
    {"REPLAYGAIN_TRACK_PEAK", G::ReplayGainTrackPeak},
    {"R128_TRACK_GAIN", G::R128TrackGain},
    {"R128_ALBUM_GAIN", G::R128AlbumGain},
    {"COLOR", G::Color},
    {"LICENSE", G::License},
    {"DESCRIPTION", G::Description},
    {"SCRIPT", G::Script},
};

constexpr std::string_view kMusicBrainzOwner = "http://musicbrainz.org";

std::string_view frame_id(const TagLib::ID3v2::Frame& frame) {
    const TagLib::ByteVector& id = frame.frameID();
    return std::string_view(id.data(), id.size());
}

const FrameKey* find_frame_key(std::string_view id) {
    for (const auto& key : kFrameKeys) {
        if (key.id == id) return &key;
    }
    return nullptr;
}

const UserTextKey* find_user_text_key(std::string_view description) {
    for (const auto& key : kUserTextKeys) {
        if (ascii_iequal(key.description, description)) return &key;
    }
    return nullptr;
}

// What a frame stands for: its item and, for TRCK and TPOS, the total's.
struct FrameItems {
    std::optional<G> item;
    std::optional<G> total;
    FrameShape shape = FrameShape::Text;
    const TagLib::ID3v2::TextIdentificationFrame* text = nullptr;  // the frame's values, for text shapes
};

FrameItems frame_items(const TagLib::ID3v2::Frame& frame) {
    using namespace TagLib::ID3v2;
    const std::string_view id = frame_id(frame);
    FrameItems found;
    if (id == "TXXX") {
        const auto* user = dynamic_cast<const UserTextIdentificationFrame*>(&frame);
        if (user == nullptr) return found;
        if (const auto* key = find_user_text_key(to_utf8(user->description()))) {
            found.item = key->item;
            found.text = user;
        }
        return found;
    }
    if (id == "COMM") {
        const auto* comment = dynamic_cast<const CommentsFrame*>(&frame);
        if (comment != nullptr && comment->description().isEmpty()) found.item = G::Comment;
        return found;
    }
    if (id == "USLT") {
        const auto* lyrics = dynamic_cast<const UnsynchronizedLyricsFrame*>(&frame);
        if (lyrics != nullptr && lyrics->description().isEmpty()) found.item = G::Lyrics;
        return found;
    }
    if (id == "UFID") {
        const auto* unique = dynamic_cast<const UniqueFileIdentifierFrame*>(&frame);
        if (unique != nullptr && to_utf8(unique->owner()) == kMusicBrainzOwner) found.item = G::MusicBrainzRecordingId;
        return found;
    }
    const FrameKey* key = find_frame_key(id);
    if (key == nullptr) return found;
    found.item = key->item;
    found.shape = key->shape;
    if (key->shape == FrameShape::NumberTotal) found.total = key->total;
    if (key->shape != FrameShape::NonText) {
        found.text = dynamic_cast<const TextIdentificationFrame*>(&frame);
        // A frame the tag library could not read as text is kept, not shown as text.
        if (found.text == nullptr) found.shape = FrameShape::NonText;
    }
    return found;
}

// Numeric genre references ("13", left by the tag library from "(13)") name
// an ID3v1 genre.
std::string genre_text(std::string value) {
    if (value.empty() || value.size() > 3 ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return value;
    }
    const TagLib::String name = TagLib::ID3v1::genre(std::stoi(value));
    return name.isEmpty() ? value : to_utf8(name);
}

void append_frame_items(const TagLib::ID3v2::Frame& frame, std::vector<MediaItem>& items) {
    using namespace TagLib::ID3v2;
    const FrameItems found = frame_items(frame);
    if (!found.item) return;
    const std::string_view id = frame_id(frame);
    if (id == "COMM") {
        items.push_back({*found.item, to_utf8(static_cast<const CommentsFrame&>(frame).text())});
        return;
    }
    if (id == "USLT") {
        items.push_back({*found.item, to_utf8(static_cast<const UnsynchronizedLyricsFrame&>(frame).text())});
        return;
    }
    if (id == "UFID") {
        const TagLib::ByteVector& identifier = static_cast<const UniqueFileIdentifierFrame&>(frame).identifier();
        items.push_back({*found.item, to_utf8(TagLib::String(identifier, TagLib::String::Latin1))});
        return;
    }
    if (found.shape == FrameShape::NonText || found.text == nullptr) {
        items.push_back({*found.item, std::nullopt});
        return;
    }
    TagLib::StringList values = found.text->fieldList();
    // A TXXX frame's first field is its description.
    const bool user = id == "TXXX";
    bool first = true;
    for (const auto& value : values) {
        if (std::exchange(first, false) && user) continue;
        std::string utf8 = to_utf8(value);
        if (found.shape == FrameShape::NumberTotal) {
            NumberTotal split = split_number_total(utf8);
            items.push_back({*found.item, std::move(split.number)});
            if (split.total && !split.total->empty()) items.push_back({*found.total, std::move(*split.total)});
            continue;
        }
        if (*found.item == G::Genre) utf8 = genre_text(std::move(utf8));
        items.push_back({*found.item, std::move(utf8)});
    }
}

MediaPicture picture_of(const TagLib::ID3v2::AttachedPictureFrame& frame) {
    MediaPicture picture;
    picture.type_code = static_cast<std::uint32_t>(frame.type());
    picture.mime = PictureMime::from_text(to_utf8(frame.mimeType()));
    picture.description = to_utf8(frame.description());
    const TagLib::ByteVector bytes = frame.picture();
    picture.data.assign(bytes.begin(), bytes.end());
    return picture;
}

std::vector<TagLib::ID3v2::AttachedPictureFrame*> picture_frames(const TagLib::ID3v2::Tag& tag) {
    std::vector<TagLib::ID3v2::AttachedPictureFrame*> frames;
    for (auto* frame : tag.frameList("APIC")) {
        if (auto* picture = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frame)) frames.push_back(picture);
    }
    return frames;
}

// The ID3v2 editor: generic items become frames of the tag the tag library
// holds; frames no generic item names are never touched.
class Id3v2TagEditor final : public GenericTagEditor {
public:
    explicit Id3v2TagEditor(TagLib::ID3v2::Tag& tag) : tag_(tag) {}

    std::vector<MediaItem> items() const override { return id3v2_media_tag(tag_).items; }

    std::vector<MediaPicture> pictures() const override {
        std::vector<MediaPicture> out;
        for (const auto* frame : picture_frames(tag_)) out.push_back(picture_of(*frame));
        return out;
    }

    void remove_items(GenericItem item) override {
        std::vector<TagLib::ID3v2::Frame*> doomed;
        for (auto* frame : tag_.frameList()) {
            const FrameItems found = frame_items(*frame);
            if (found.item == item || found.total == item) doomed.push_back(frame);
        }
        for (auto* frame : doomed) tag_.removeFrame(frame, true);
    }

    bool insert_text(GenericItem item, const std::string& text) override {
        using namespace TagLib::ID3v2;
        const TagLib::String value = from_utf8(text);
        if (item == G::Comment) {
            // In English, as the ID3 edit path writes it, rather than the
            // tag library's "XXX" (language not known).
            auto* frame = new CommentsFrame(TagLib::String::UTF8);
            frame->setLanguage("eng");
            frame->setText(value);
            tag_.addFrame(frame);
            return true;
        }
        if (item == G::TrackTotal || item == G::DiscTotal) {
            // The total joins the number in the frame just written.
            const char* id = item == G::TrackTotal ? "TRCK" : "TPOS";
            const auto& frames = tag_.frameList(id);
            if (frames.isEmpty()) return false;
            auto* frame = dynamic_cast<TextIdentificationFrame*>(frames.back());
            if (frame == nullptr) return false;
            frame->setText(frame->toString() + "/" + value);
            return true;
        }
        for (const auto& key : kUserTextKeys) {
            if (key.item != item) continue;
            auto* frame = new UserTextIdentificationFrame(from_utf8(key.description), TagLib::StringList(value),
                                                          TagLib::String::UTF8);
            tag_.addFrame(frame);
            return true;
        }
        for (const auto& key : kFrameKeys) {
            if (key.item != item) continue;
            if (key.shape == FrameShape::NonText) return false;
            auto* frame = new TextIdentificationFrame(TagLib::ByteVector(key.id.data(), key.id.size()),
                                                      TagLib::String::UTF8);
            frame->setText(value);
            tag_.addFrame(frame);
            return true;
        }
        return false;
    }

    void set_pictures(std::span<const PicturePlanItem> plan) override {
        using namespace TagLib::ID3v2;
        const auto current = picture_frames(tag_);
        std::vector<AttachedPictureFrame*> fresh;
        fresh.reserve(plan.size());
        for (const auto& step : plan) {
            auto* frame = new AttachedPictureFrame();
            if (step.source && *step.source < current.size()) {
                const AttachedPictureFrame& kept = *current[*step.source];
                frame->setTextEncoding(kept.textEncoding());
                frame->setMimeType(kept.mimeType());
                frame->setType(kept.type());
                frame->setDescription(kept.description());
                frame->setPicture(kept.picture());
            } else {
                const MediaPicture& picture = step.picture;
                frame->setTextEncoding(TagLib::String::UTF8);
                frame->setMimeType(from_utf8(picture.mime.text()));
                frame->setType(static_cast<AttachedPictureFrame::Type>(picture.type_code));
                frame->setDescription(from_utf8(picture.description.value_or(std::string())));
                frame->setPicture(TagLib::ByteVector(reinterpret_cast<const char*>(picture.data.data()),
                                                     static_cast<unsigned int>(picture.data.size())));
            }
            fresh.push_back(frame);
        }
        for (auto* frame : current) tag_.removeFrame(frame, true);
        for (auto* frame : fresh) tag_.addFrame(frame);
    }

private:
    TagLib::ID3v2::Tag& tag_;
};

// ---------------------------------------------------------------------------
// Secondary tags, shown when a file has no ID3v2 tag. The tag library keeps
// their fields by name, so they are listed in that order.

struct NamedKey {
    std::string_view name;
    G item;
    bool number_total = false;
    G total = G::TrackTotal;
};

constexpr NamedKey kApeKeys[] = {
    {"TITLE", G::TrackTitle},
    {"SUBTITLE", G::TrackSubtitle},
    {"ARTIST", G::TrackArtist},
    {"ALBUM", G::AlbumTitle},
    {"ALBUM ARTIST", G::AlbumArtist},
    {"ALBUMARTIST", G::AlbumArtist},
    {"COMPOSER", G::Composer},
    {"CONDUCTOR", G::Conductor},
    {"LYRICIST", G::Lyricist},
    {"PUBLISHER", G::Publisher},
    {"LABEL", G::Label},
    {"YEAR", G::RecordingDate},
    {"TRACK", G::TrackNumber, true, G::TrackTotal},
    {"DISC", G::DiscNumber, true, G::DiscTotal},
    {"GENRE", G::Genre},
    {"COMMENT", G::Comment},
    {"COPYRIGHT", G::CopyrightMessage},
    {"LANGUAGE", G::Language},
    {"ISRC", G::Isrc},
    {"BPM", G::IntegerBpm},
    {"GROUPING", G::ContentGroup},
    {"CATALOGNUMBER", G::CatalogNumber},
    {"BARCODE", G::Barcode},
    {"MOOD", G::Mood},
};

template <std::size_t N>
const NamedKey* find_named_key(const NamedKey (&keys)[N], std::string_view name) {
    for (const auto& key : keys) {
        if (ascii_iequal(key.name, name)) return &key;
    }
    return nullptr;
}

void append_named(const NamedKey& key, std::string value, std::vector<MediaItem>& items) {
    if (!key.number_total) {
        items.push_back({key.item, std::move(value)});
        return;
    }
    NumberTotal split = split_number_total(value);
    items.push_back({key.item, std::move(split.number)});
    if (split.total && !split.total->empty()) items.push_back({key.total, std::move(*split.total)});
}

MediaTag info_media_tag(const TagLib::RIFF::Info::Tag& tag) {
    MediaTag out;
    out.type = MediaTagType::RiffInfo;
    const auto fields = tag.fieldListMap();
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        const std::string id(it->first.data(), it->first.size());
        if (const auto item = info_id_item(id)) out.items.push_back({*item, to_utf8(it->second)});
    }
    return out;
}

MediaTag ape_media_tag(const TagLib::APE::Tag& tag) {
    MediaTag out;
    out.type = MediaTagType::Ape;
    const auto& items = tag.itemListMap();
    for (auto it = items.begin(); it != items.end(); ++it) {
        const NamedKey* key = find_named_key(kApeKeys, to_utf8(it->first));
        if (key == nullptr) continue;
        if (it->second.type() != TagLib::APE::Item::Text) {
            out.items.push_back({key->item, std::nullopt});
            continue;
        }
        for (const auto& value : it->second.values()) append_named(*key, to_utf8(value), out.items);
    }
    return out;
}

MediaTag id3v1_media_tag(const TagLib::ID3v1::Tag& tag) {
    MediaTag out;
    out.type = MediaTagType::Other;
    const auto add = [&out](G item, const TagLib::String& value) {
        if (!value.isEmpty()) out.items.push_back({item, to_utf8(value)});
    };
    add(G::TrackTitle, tag.title());
    add(G::TrackArtist, tag.artist());
    add(G::AlbumTitle, tag.album());
    if (tag.year() != 0) out.items.push_back({G::Year, std::to_string(tag.year())});
    add(G::Comment, tag.comment());
    if (tag.track() != 0) out.items.push_back({G::TrackNumber, std::to_string(tag.track())});
    add(G::Genre, tag.genre());
    return out;
}

// The ID3v2 side of a file of this path.
struct Id3v2Access {
    TagLib::ID3v2::Tag* tag = nullptr;  // the primary tag, created when asked
    bool present = false;               // the file had one when read
};

Id3v2Access id3v2_access(TagLibraryFile& file, bool create) {
    Id3v2Access access;
    switch (file.type) {
    case MediaFileType::Wav: {
        auto& wav = static_cast<TagLib::RIFF::WAV::File&>(*file.file);
        access.present = wav.hasID3v2Tag();
        access.tag = wav.ID3v2Tag();
        break;
    }
    case MediaFileType::Aiff: {
        auto& aiff = static_cast<TagLib::RIFF::AIFF::File&>(*file.file);
        access.present = aiff.hasID3v2Tag();
        access.tag = aiff.tag();
        break;
    }
    case MediaFileType::Aac: {
        auto& adts = static_cast<AdtsFile&>(*file.file);
        access.present = adts.hasID3v2Tag();
        access.tag = adts.ID3v2Tag();
        break;
    }
    case MediaFileType::Mpeg: {
        auto& mpeg = static_cast<TagLib::MPEG::File&>(*file.file);
        access.present = mpeg.hasID3v2Tag();
        access.tag = mpeg.ID3v2Tag(create);
        break;
    }
    default: break;
    }
    return access;
}

// The first tag of a file without an ID3v2 tag, in file order.
std::optional<MediaTag> secondary_tag(TagLibraryFile& file) {
    switch (file.type) {
    case MediaFileType::Wav: {
        auto& wav = static_cast<TagLib::RIFF::WAV::File&>(*file.file);
        if (wav.hasInfoTag() && wav.InfoTag() != nullptr) return info_media_tag(*wav.InfoTag());
        break;
    }
    case MediaFileType::Aac: {
        auto& adts = static_cast<AdtsFile&>(*file.file);
        if (adts.hasAPETag()) return ape_media_tag(*adts.APETag());
        if (adts.hasID3v1Tag()) return id3v1_media_tag(*adts.ID3v1Tag());
        break;
    }
    case MediaFileType::Mpeg: {
        auto& mpeg = static_cast<TagLib::MPEG::File&>(*file.file);
        if (mpeg.hasAPETag() && mpeg.APETag() != nullptr) return ape_media_tag(*mpeg.APETag());
        if (mpeg.hasID3v1Tag() && mpeg.ID3v1Tag() != nullptr) return id3v1_media_tag(*mpeg.ID3v1Tag());
        break;
    }
    default: break;
    }
    return std::nullopt;
}

// The version a saved tag keeps: a v2.3 tag stays v2.3 (players that read
// only v2.3 keep reading it); a v2.4 tag, a new tag and a v2.2 tag (which
// cannot be written back as v2.2) are saved as v2.4.
TagLib::ID3v2::Version kept_id3v2_version(const TagLib::ID3v2::Tag* tag) {
    if (tag != nullptr && tag->header() != nullptr && tag->header()->majorVersion() == 3) return TagLib::ID3v2::v3;
    return TagLib::ID3v2::v4;
}

// Saves only the ID3v2 tag: other tags stay byte for byte, none is created.
bool save_id3v2_only(TagLibraryFile& file) {
    using TagLib::File;
    switch (file.type) {
    case MediaFileType::Wav: {
        auto& wav = static_cast<TagLib::RIFF::WAV::File&>(*file.file);
        return wav.save(TagLib::RIFF::WAV::File::ID3v2, File::StripNone, kept_id3v2_version(wav.ID3v2Tag()));
    }
    case MediaFileType::Aiff: {
        auto& aiff = static_cast<TagLib::RIFF::AIFF::File&>(*file.file);
        return aiff.save(kept_id3v2_version(aiff.tag()));
    }
    case MediaFileType::Aac: {
        auto& adts = static_cast<AdtsFile&>(*file.file);
        return adts.save(kept_id3v2_version(static_cast<const TagLib::ID3v2::Tag*>(adts.tag())));
    }
    case MediaFileType::Mpeg: {
        // Not the library's own MPEG save: it replaces as many bytes as its
        // lenient reading of the old header claims.
        auto& mpeg = static_cast<TagLib::MPEG::File&>(*file.file);
        if (mpeg.readOnly() || file.read_only || mpeg.ID3v2Tag() == nullptr) return false;
        file.leading_id3v2_extent =
            write_leading_id3v2(mpeg, *mpeg.ID3v2Tag(), kept_id3v2_version(mpeg.ID3v2Tag()), file.leading_id3v2_extent);
        return true;
    }
    default: return false;
    }
}

// The standard fields an edits object changes, as the INFO list takes them:
// every field it sets to a text other than the one the file showed as read
// (its ID3v2 tag's, or without one its INFO list's). The edits have passed
// the edit steps, so `__values` is empty.
std::vector<InfoItemChange> info_changes(const json::Json& edits, const json::Json& shown) {
    std::vector<InfoItemChange> changes;
    for (const auto& row : standard_field_table()) {
        const json::Json* value = find_member(edits, row.key);
        if (value == nullptr || !value->is_string()) continue;
        const json::Json* now = find_member(shown, row.key);
        if (now != nullptr && *now == *value) continue;
        changes.push_back({standard_field_item(row, MediaTagType::RiffInfo), value->get<std::string>()});
    }
    return changes;
}

// Writes the changes into every INFO list of a WAV file in place, after its
// ID3v2 tag is saved. A list they do not reach is not written.
void write_info_changes(TagLibraryFile& file, std::span<const InfoItemChange> changes) {
    auto& wav = static_cast<WavFile&>(*file.file);
    const std::vector<ChunkSpan> chunks = wav.chunkSpans();
    for (unsigned int i = 0; i < chunks.size() && !file.io->failed(); ++i) {
        if (chunks[i].name != "LIST") continue;
        const TagLib::ByteVector data = wav.chunkBytes(i);
        const auto list = std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
        if (auto edited = edit_info_list(list, changes)) {
            wav.replaceChunkData(i, TagLib::ByteVector(reinterpret_cast<const char*>(edited->data()),
                                                       static_cast<unsigned int>(edited->size())));
        }
    }
}

// Whether two generic views hold the same items and pictures: all that the
// edit steps can change.
bool same_generic_tag(const MediaTag& a, const MediaTag& b) {
    const auto same_item = [](const MediaItem& x, const MediaItem& y) { return x.item == y.item && x.text == y.text; };
    const auto same_picture = [](const MediaPicture& x, const MediaPicture& y) {
        return x.type_code == y.type_code && x.mime.kind == y.mime.kind && x.mime.other == y.mime.other &&
               x.description == y.description && x.data == y.data;
    };
    return std::equal(a.items.begin(), a.items.end(), b.items.begin(), b.items.end(), same_item) &&
           std::equal(a.pictures.begin(), a.pictures.end(), b.pictures.begin(), b.pictures.end(), same_picture);
}

// The report of an ID3v2 file as read: its ID3v2 tag, else its first other tag.
MediaAnswer report_id3v2_file_as_read(TagLibraryFile& file) {
    const Id3v2Access access = id3v2_access(file, false);
    std::optional<MediaTag> shown;
    if (access.present && access.tag != nullptr) {
        shown = id3v2_media_tag(*access.tag);
    } else {
        shown = secondary_tag(file);
    }
    return build_tag_library_report(file.type, shown ? &*shown : nullptr, json::Json::array(), {}, file.read_only);
}

}  // namespace

// ---------------------------------------------------------------------------
// ID3v2 files

MediaTag id3v2_media_tag(const TagLib::ID3v2::Tag& tag) {
    MediaTag out;
    out.type = MediaTagType::Id3v2;
    for (const auto* frame : tag.frameList()) {
        if (frame_id(*frame) == "APIC") {
            if (const auto* picture = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*>(frame)) {
                out.pictures.push_back(picture_of(*picture));
            }
            continue;
        }
        append_frame_items(*frame, out.items);
    }
    return out;
}

MediaAnswer run_id3v2_library_path(CallerStream& stream, TagLibraryFile& file, EditsSpan edits) {
    if (!file.file || primary_tag_type(file.type) != PrimaryTagType::Id3v2) return fail(kPrimaryTagUnavailableMessage);
    if (edits.data == nullptr) return report_id3v2_file_as_read(file);

    auto decoded = decode_tag_library_edits(edits);
    if (!decoded) return fail(decoded.take_error());
    const Id3v2Access access = id3v2_access(file, true);
    if (access.tag == nullptr) return fail(kPrimaryTagUnavailableMessage);

    const MediaTag before = id3v2_media_tag(*access.tag);
    Id3v2TagEditor editor(*access.tag);
    if (auto applied = apply_generic_edits(*decoded, editor, PrimaryTagType::Id3v2, MediaTagType::Id3v2); !applied) {
        return fail(applied.take_error());
    }

    if (file.read_only) {
        // Nothing is written: an edit that changes nothing answers the file
        // as read, any other is refused.
        if (!same_generic_tag(before, id3v2_media_tag(*access.tag))) return fail(kReadOnlySourceMessage);
        return report_id3v2_file_as_read(file);
    }

    // A WAV file's INFO list follows the fields the edit changed.
    std::optional<std::vector<InfoItemChange>> info_changes_due;
    if (file.type == MediaFileType::Wav && static_cast<WavFile&>(*file.file).hasInfoTag()) {
        const std::optional<MediaTag> shown = access.present ? before : secondary_tag(file);
        info_changes_due = info_changes(*decoded, standard_fields_to_json(shown ? *shown : MediaTag{}));
    }

    // The tag library cannot report a failing stream; the adapter recorded it.
    const bool saved = save_id3v2_only(file);
    if (auto status = file.io->status(); !status) return fail(status.take_error());
    if (!saved) return fail(kTagLibrarySaveFailedMessage);
    if (info_changes_due) {
        write_info_changes(file, *info_changes_due);
        if (auto status = file.io->status(); !status) return fail(status.take_error());
    }

    // The file is read again. An empty ID3v2 tag is not written, so the file
    // shows its other tag again (an INFO list perhaps just edited): that is
    // the answer. Otherwise the tag must read back as edited: the tag library
    // writes some frames otherwise than it read them (a text encoding it
    // does not know loses its text), and such an edit is refused; the
    // adapter then puts the file back.
    auto again = open_tag_library_file(stream, file.type);
    if (!again) return fail(again.take_error());
    auto now = report_id3v2_file_as_read(**again);
    if (!now || access.tag->isEmpty()) return now;
    MediaTag shown = id3v2_media_tag(*access.tag);
    auto answer = build_tag_library_report(file.type, &shown, json::Json::array(), {});
    if (!answer) return answer;
    for (const char* key : {"fields", "multiple", "artwork"}) {
        if ((*answer)[key] != (*now)[key]) return fail(kWrittenTagMismatchMessage);
    }
    return answer;
}

}  // namespace fernlock::media
