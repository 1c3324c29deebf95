#include <span>

#include "fernlock.h"
#include "id3/legacy_header.h"
#include "id3/tag.h"

namespace {

// Both probes look at the first ten bytes of a file at most.
constexpr uint64_t kProbeBytes = 10;

template <class Probe>
int64_t run_probe(const uint8_t* bytes, uint64_t length, Probe probe) {
    if (bytes == nullptr || length > kProbeBytes) return -1;
    try {
        auto extent = probe(std::span<const uint8_t>(bytes, static_cast<std::size_t>(length)));
        if (!extent) return -1;
        return static_cast<int64_t>(*extent);
    } catch (...) {
        return -1;
    }
}

}  // namespace

extern "C" int64_t fernlock_id3_header_probe(const uint8_t* bytes, uint64_t length) {
    return run_probe(bytes, length, [](auto view) { return fernlock::id3::parse_id3_header(view); });
}

extern "C" int64_t fernlock_legacy_header_probe(const uint8_t* bytes, uint64_t length) {
    return run_probe(bytes, length, [](auto view) { return fernlock::id3::probe_legacy_header(view); });
}
