// Ogg pages and the header packets of one logical stream: enough to read the
// comment header of an Ogg Vorbis, Opus or Speex stream and to rewrite its
// header pages in place. Audio pages are never decoded; when the number of
// header pages changes, the stream's later pages get new sequence numbers and
// checksums, patched in place block by block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/result.h"
#include "stream/caller_stream.h"

namespace fernlock::media::ogg {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kPageHeaderLength = 27;
inline constexpr std::size_t kMaxSegments = 255;
inline constexpr std::size_t kMaxPageLength = kPageHeaderLength + kMaxSegments + kMaxSegments * 255;
// Header packets larger than this are refused (a 16 MiB state grows by a
// third once its pictures are base64 text).
inline constexpr std::uint64_t kMaxHeaderPacket = 33554432;
// Pages of other streams skipped while looking for the header packets.
inline constexpr std::size_t kMaxScannedPages = 65536;

inline constexpr std::uint8_t kFlagContinued = 0x01;
inline constexpr std::uint8_t kFlagFirst = 0x02;
inline constexpr std::uint8_t kFlagLast = 0x04;

// The page checksum: CRC-32 with polynomial 0x04C11DB7, no reflection, zero
// start value and no final inversion, over the page with its checksum field
// zeroed.
std::uint32_t page_crc(std::span<const std::uint8_t> page);

struct PageHeader {
    std::uint8_t flags = 0;
    std::uint64_t granule = 0;
    std::uint32_t serial = 0;
    std::uint32_t sequence = 0;
    std::vector<std::uint8_t> lacing;

    std::uint64_t body_length() const;
    std::uint64_t total_length() const { return kPageHeaderLength + lacing.size() + body_length(); }
};

// The page header at the stream's current position; the position is left
// at the start of the body.
Result<PageHeader> read_page_header(CallerStream& stream);

// The first `count` packets of the stream of the first page (pages of other
// serial numbers are skipped), each at most kMaxHeaderPacket bytes.
struct HeaderPackets {
    std::uint32_t serial = 0;
    std::vector<Bytes> packets;
};
Result<HeaderPackets> read_header_packets(CallerStream& stream, std::size_t count);

// Replaces header packets 1 .. n of the stream (packet 0, the identification
// header, keeps its page) with `packets`, which must be as many as the
// packets replaced. The first page must hold exactly packet 0, and the last
// replaced packet must end its page, so the audio pages are untouched apart
// from their sequence numbers.
Status rewrite_header_packets(CallerStream& stream, std::span<const Bytes> packets);

// Lays packets out on pages numbered from `first_sequence`, granule 0 on
// pages where a packet ends and -1 elsewhere; at least `min_pages` pages
// when the packets have that many lacing values. Exposed for the tests.
std::vector<Bytes> paginate(std::span<const Bytes> packets, std::uint32_t serial, std::uint32_t first_sequence,
                            std::size_t min_pages);

}  // namespace fernlock::media::ogg
