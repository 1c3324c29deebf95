/*
 * Reads and replaces the header packets at the start of an Ogg stream. read_header_packets joins
 * page bodies into packets; rewrite_header_packets does the reverse, locating the old header
 * pages, cutting the new packets into pages and putting them in the same place. The identification
 * page is never rewritten, and audio pages are touched only when the number of header pages
 * changes, because their sequence numbers and checksums must then follow. The functions share the
 * stream's position, so each one rewinds or seeks before it reads, except read_page_header, which
 * starts where the stream stands.
 */
#include "media/ogg_pages.h"

#include <algorithm>
#include <array>
#include <string>

#include "media/vorbis_path.h"

namespace fernlock::media::ogg {

namespace {

constexpr const char* kInvalidPageMessage = "Invalid Ogg page";
constexpr const char* kTruncatedHeadersMessage = "Ogg stream ends inside its header packets";
constexpr const char* kPacketTooLargeMessage = "Ogg header packet exceeds 32 MiB";
constexpr const char* kIdentLayoutMessage = "Ogg identification header does not fill its own page";
constexpr const char* kSharedPageMessage = "Ogg header packets share a page with audio data";
constexpr const char* kMultiplexedMessage = "Multiplexed Ogg streams cannot be rewritten";
// All bits set is Ogg's mark for a page on which no packet ends.
constexpr std::uint64_t kNoGranule = ~std::uint64_t{0};
// Must stay larger than the biggest possible page, 27 + 255 + 255 * 255 = 65,307 bytes, or
// renumber_pages could find no whole page in a block and stop too soon.
constexpr std::size_t kRenumberBlock = 1048576;

// Entry i is the byte i pushed through eight shift steps, highest bit first. For i = 1, seven
// shifts give 0x80000000 and the eighth drops that bit and leaves the polynomial, so entry 1 is
// 0x04C11DB7.
constexpr std::array<std::uint32_t, 256> kCrcTable = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t r = i << 24;
        for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
        table[i] = r;
    }
    return table;
}();

// Each byte is widened before its shift; as a plain int, a byte of 0x80 or more would not fit when
// shifted by 24.
std::uint32_t read_le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

void write_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void write_le64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Sets the checksum of a whole page held in `page`.
void seal_page(std::span<std::uint8_t> page) {
    // The checksum is defined over the page with its own field set to zero, so the old value has
    // to go first. Call this after the last change to a page.
    write_le32(page.data() + 22, 0);
    write_le32(page.data() + 22, page_crc(page));
}

// A short read at the end of the stream means the headers are incomplete;
// any other failure keeps its own message.
Failure truncated_or(std::string message) {
    // The short read is recognised by its message text, so it must arrive here unaltered.
    if (message == kFillBufferMessage) return fail(kTruncatedHeadersMessage);
    return fail(std::move(message));
}

Result<Bytes> read_body(CallerStream& stream, const PageHeader& header) {
    Bytes body(header.body_length());
    if (auto read = caller_stream_read_exact(stream, body); !read) return truncated_or(read.take_error());
    return body;
}

// Where the header pages of a stream lie.
struct HeaderLayout {
    std::uint32_t serial = 0;
    std::uint32_t first_sequence = 0;  // of the first page behind the identification page
    std::uint64_t start = 0;           // offset of that page
    std::uint64_t end = 0;             // end of the page where the last header packet ends
    // Counts the pages between start and end, without the identification page; the new page count
    // is measured against it.
    std::size_t pages = 0;
    bool last_page_ends_stream = false;
};

// packets_wanted leaves out the identification packet, whereas the count given to
// read_header_packets includes it.
Result<HeaderLayout> scan_header_layout(CallerStream& stream, std::size_t packets_wanted) {
    if (auto rewound = caller_stream_rewind(stream); !rewound) return fail(rewound.take_error());
    auto first = read_page_header(stream);
    if (!first) return truncated_or(first.take_error());
    // Packet 0 alone, ending on the page's last lacing value.
    const auto& lacing0 = first->lacing;
    // A last lacing value of 255 would mean that the packet runs on into the next page.
    if (lacing0.empty() || lacing0.back() == 255 || (first->flags & kFlagContinued) != 0) {
        return fail(kIdentLayoutMessage);
    }
    // A value below 255 ends a packet, so one before the last would put a second packet on this
    // page. A 300-byte packet has 255, 45 and passes; 30, 0 is refused.
    for (std::size_t i = 0; i + 1 < lacing0.size(); ++i) {
        if (lacing0[i] != 255) return fail(kIdentLayoutMessage);
    }
    HeaderLayout layout;
    layout.serial = first->serial;
    layout.first_sequence = first->sequence + 1;
    layout.start = first->total_length();

    std::uint64_t at = layout.start;
    std::size_t completed = 0;
    std::uint64_t packet_bytes = 0;
    while (completed < packets_wanted) {
        // Pages with few or no body bytes hardly move packet_bytes, so the page count needs a
        // limit of its own.
        if (layout.pages >= kMaxScannedPages) return fail(kPacketTooLargeMessage);
        if (auto moved = caller_stream_seek(stream, SeekFrom::start(at)); !moved) return fail(moved.take_error());
        auto page = read_page_header(stream);
        if (!page) return truncated_or(page.take_error());
        // The region from start to end is replaced as a whole, and another stream's page inside it
        // would be lost.
        if (page->serial != layout.serial) return fail(kMultiplexedMessage);
        ++layout.pages;
        for (std::size_t i = 0; i < page->lacing.size(); ++i) {
            packet_bytes += page->lacing[i];
            if (packet_bytes > kMaxHeaderPacket) return fail(kPacketTooLargeMessage);
            if (page->lacing[i] == 255) continue;
            packet_bytes = 0;
            // The last header packet must also end its page. Otherwise the replaced region would
            // take the start of the next packet with it.
            if (++completed == packets_wanted && i + 1 != page->lacing.size()) return fail(kSharedPageMessage);
        }
        at += page->total_length();
        layout.last_page_ends_stream = (page->flags & kFlagLast) != 0;
    }
    layout.end = at;
    return layout;
}

// Gives the stream's later pages sequence numbers shifted by `delta` and new
// checksums, one block of whole pages at a time. Stops quietly at the first
// bytes that are no page (trailing junk).
Status renumber_pages(CallerStream& stream, std::uint64_t from, std::uint32_t serial, std::int64_t delta) {
    // Read once, since renumbering overwrites bytes in place and does not change the length.
    auto length = caller_stream_length(stream);
    if (!length) return fail(length.take_error());
    std::uint64_t pos = from;
    Bytes block;
    while (pos < *length) {
        const std::uint64_t wanted = std::min<std::uint64_t>(kRenumberBlock, *length - pos);
        block.resize(static_cast<std::size_t>(wanted));
        if (auto moved = caller_stream_seek(stream, SeekFrom::start(pos)); !moved) return fail(moved.take_error());
        if (auto read = caller_stream_read_exact(stream, block); !read) return fail(read.take_error());

        std::size_t off = 0;
        // Starting with from above to means that nothing has changed yet. The range then grows
        // from the first to the last renumbered page, and pages of other streams between them are
        // written back as they were.
        std::size_t changed_from = block.size();
        std::size_t changed_to = 0;
        bool junk = false;
        while (block.size() - off >= kPageHeaderLength) {
            const std::uint8_t* p = block.data() + off;
            if (p[0] != 'O' || p[1] != 'g' || p[2] != 'g' || p[3] != 'S') {
                junk = true;
                break;
            }
            const std::size_t segments = p[26];
            // A page cut by the block's end is left for the next round, which starts reading at
            // its first byte.
            if (block.size() - off < kPageHeaderLength + segments) break;
            std::size_t total = kPageHeaderLength + segments;
            for (std::size_t i = 0; i < segments; ++i) total += p[kPageHeaderLength + i];
            if (block.size() - off < total) break;
            if (read_le32(p + 14) == serial) {
                std::uint8_t* page = block.data() + off;
                // The sum is reduced to 32 bits, so a negative delta works too: when five header
                // pages become three, delta is -2 and the page numbered 6 becomes 4.
                write_le32(page + 18, static_cast<std::uint32_t>(read_le32(page + 18) + delta));
                seal_page(std::span<std::uint8_t>(page, total));
                changed_from = std::min(changed_from, off);
                changed_to = off + total;
            }
            off += total;
        }
        // Runs before the junk check, so pages renumbered ahead of trailing junk still reach the
        // stream.
        if (changed_from < changed_to) {
            if (auto moved = caller_stream_seek(stream, SeekFrom::start(pos + changed_from)); !moved) {
                return fail(moved.take_error());
            }
            const std::span<const std::uint8_t> changed(block.data() + changed_from, changed_to - changed_from);
            if (auto written = caller_stream_write_all(stream, changed); !written) return fail(written.take_error());
        }
        // A block holds many pages; no progress means a cut-off page at the end.
        if (junk || off == 0) break;
        pos += off;
    }
    return caller_stream_flush(stream);
}

}  // namespace

std::uint32_t page_crc(std::span<const std::uint8_t> page) {
    std::uint32_t crc = 0;
    // The top byte of the running value, combined with the next input byte, picks the entry that
    // stands for eight single-bit steps.
    for (const std::uint8_t byte : page) crc = (crc << 8) ^ kCrcTable[((crc >> 24) ^ byte) & 0xFF];
    return crc;
}

std::uint64_t PageHeader::body_length() const {
    std::uint64_t total = 0;
    for (const std::uint8_t value : lacing) total += value;
    return total;
}

// Leaves the stream at the first body byte, which read_body and the skip in read_header_packets
// rely on. The lacing table's length is the header's last byte, so it takes a second read.
Result<PageHeader> read_page_header(CallerStream& stream) {
    std::array<std::uint8_t, kPageHeaderLength> head{};
    if (auto read = caller_stream_read_exact(stream, head); !read) return fail(read.take_error());
    if (head[0] != 'O' || head[1] != 'g' || head[2] != 'g' || head[3] != 'S' || head[4] != 0) {
        return fail(kInvalidPageMessage);
    }
    PageHeader header;
    header.flags = head[5];
    header.granule = 0;
    // The granule is stored lowest byte first, so the loop starts at the highest byte, head[13],
    // and shifts down to head[6].
    for (int i = 7; i >= 0; --i) header.granule = (header.granule << 8) | head[6 + i];
    header.serial = read_le32(head.data() + 14);
    header.sequence = read_le32(head.data() + 18);
    header.lacing.resize(head[26]);
    if (auto read = caller_stream_read_exact(stream, header.lacing); !read) return fail(read.take_error());
    return header;
}

// Pages of other streams are stepped over here, although scan_header_layout refuses them: such a
// file can be read but not rewritten. The first page decides which serial is followed.
Result<HeaderPackets> read_header_packets(CallerStream& stream, std::size_t count) {
    if (auto rewound = caller_stream_rewind(stream); !rewound) return fail(rewound.take_error());
    HeaderPackets result;
    Bytes current;
    bool have_serial = false;
    for (std::size_t pages = 0; result.packets.size() < count; ++pages) {
        if (pages >= kMaxScannedPages) return fail(kPacketTooLargeMessage);
        auto header = read_page_header(stream);
        if (!header) return truncated_or(header.take_error());
        if (!have_serial) {
            result.serial = header->serial;
            have_serial = true;
        } else if (header->serial != result.serial) {
            // Another stream's page: step over its body.
            const auto skip = static_cast<std::int64_t>(header->body_length());
            if (auto moved = caller_stream_seek_relative(stream, skip); !moved) return fail(moved.take_error());
            continue;
        }
        auto body = read_body(stream, *header);
        if (!body) return fail(body.take_error());
        std::size_t at = 0;
        for (const std::uint8_t value : header->lacing) {
            // `current` lives across pages, so the limit covers a packet's whole length and not
            // just its part on this page.
            if (current.size() + value > kMaxHeaderPacket) return fail(kPacketTooLargeMessage);
            current.insert(current.end(), body->begin() + static_cast<std::ptrdiff_t>(at),
                           body->begin() + static_cast<std::ptrdiff_t>(at + value));
            at += value;
            if (value == 255) continue;
            result.packets.push_back(std::move(current));
            // A moved-from vector has no promised content, so it is emptied before the next packet
            // is collected.
            current.clear();
            // Whatever follows on this page belongs to later packets and is not returned.
            if (result.packets.size() == count) break;
        }
    }
    return result;
}

// The packets are laid end to end, so a page may hold the end of one and the start of the next.
// Without packets there are no pages.
std::vector<Bytes> paginate(std::span<const Bytes> packets, std::uint32_t serial, std::uint32_t first_sequence,
                            std::size_t min_pages) {
    // Lacing values of all packets in order, each marked where a packet ends.
    struct Lace {
        std::uint8_t value;
        bool ends;
    };
    std::vector<Lace> laces;
    for (const auto& packet : packets) {
        // A packet needs a closing value below 255, even if that is 0: 300 bytes give 255, 45; 510
        // bytes give 255, 255, 0; an empty packet gives a single 0.
        for (std::size_t left = packet.size();; left -= 255) {
            if (left < 255) {
                laces.push_back({static_cast<std::uint8_t>(left), true});
                break;
            }
            laces.push_back({255, false});
        }
    }
    const std::size_t total = laces.size();
    std::size_t page_count = (total + kMaxSegments - 1) / kMaxSegments;
    // Spreading shorter packets over as many pages as before spares the renumbering of all later
    // pages. It needs at least one lacing value per page, otherwise the smaller count stays.
    if (min_pages > page_count && total >= min_pages) page_count = min_pages;

    std::vector<Bytes> pages;
    pages.reserve(page_count);
    std::size_t lace = 0;
    std::size_t packet = 0;
    std::size_t packet_offset = 0;
    bool continued = false;
    for (std::size_t index = 0; index < page_count; ++index) {
        // Shares the values evenly, with the remainder going to the first pages: 7 values on 3
        // pages give 3, 2, 2. As page_count was rounded up, no page exceeds kMaxSegments.
        const std::size_t segments = total / page_count + (index < total % page_count ? 1 : 0);
        std::size_t body_length = 0;
        bool any_end = false;
        for (std::size_t i = 0; i < segments; ++i) {
            body_length += laces[lace + i].value;
            any_end = any_end || laces[lace + i].ends;
        }
        Bytes page(kPageHeaderLength + segments + body_length, 0);
        std::uint8_t* p = page.data();
        p[0] = 'O';
        p[1] = 'g';
        p[2] = 'g';
        p[3] = 'S';
        p[5] = continued ? kFlagContinued : 0;
        // Header pages carry granule 0 when a packet ends on them.
        write_le64(p + 6, any_end ? 0 : kNoGranule);
        write_le32(p + 14, serial);
        write_le32(p + 18, first_sequence + static_cast<std::uint32_t>(index));
        p[26] = static_cast<std::uint8_t>(segments);
        std::size_t out = kPageHeaderLength + segments;
        for (std::size_t i = 0; i < segments; ++i, ++lace) {
            const Lace& l = laces[lace];
            p[kPageHeaderLength + i] = l.value;
            std::copy_n(packets[packet].begin() + static_cast<std::ptrdiff_t>(packet_offset), l.value, p + out);
            out += l.value;
            packet_offset += l.value;
            if (l.ends) {
                ++packet;
                packet_offset = 0;
            }
            // After the page's last value this tells whether the next page opens in the middle of
            // a packet.
            continued = !l.ends;
        }
        seal_page(page);
        pages.push_back(std::move(page));
    }
    return pages;
}

// `packets` must hold every header packet behind the identification packet, in stream order,
// because their number decides how far the old region reaches.
Status rewrite_header_packets(CallerStream& stream, std::span<const Bytes> packets) {
    auto layout = scan_header_layout(stream, packets.size());
    if (!layout) return fail(layout.take_error());

    std::vector<Bytes> pages = paginate(packets, layout->serial, layout->first_sequence, layout->pages);
    // paginate does not set the end flag, so it is carried over from the old last page. The flag
    // is covered by the checksum, hence the second sealing.
    if (layout->last_page_ends_stream && !pages.empty()) {
        pages.back()[5] |= kFlagLast;
        seal_page(pages.back());
    }
    Bytes replacement;
    std::uint64_t size = 0;
    for (const auto& page : pages) size += page.size();
    replacement.reserve(static_cast<std::size_t>(size));
    for (const auto& page : pages) replacement.insert(replacement.end(), page.begin(), page.end());

    if (auto replaced = replace_stream_region(stream, layout->start, layout->end - layout->start, replacement);
        !replaced) {
        return replaced;
    }
    // With an equal page count the later pages keep valid sequence numbers, even if the header's
    // byte size has changed.
    if (pages.size() == layout->pages) return {};
    const auto delta = static_cast<std::int64_t>(pages.size()) - static_cast<std::int64_t>(layout->pages);
    // The first page to renumber lies directly behind the replacement, not at the old layout->end.
    return renumber_pages(stream, layout->start + replacement.size(), layout->serial, delta);
}

}  // namespace fernlock::media::ogg
