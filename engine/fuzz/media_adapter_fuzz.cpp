// Fuzz target of fernlock_media_adapter over an in-memory caller stream.
//
// Input: four control bytes, the file, then (after a separator) the edits.
//   byte 0 % 4   0: read-only; 1: the input's edits ({} when it has none);
//                2: fixed edits from a small table (byte 1 picks the row);
//                3: a stream that misbehaves: byte 2 holds the most bytes per
//                   transfer (low four bits, plus one) and the kind of trouble
//                   (bits 4-5), byte 3 the operation and call it hits; the
//                   input's edits, else a fixed row when byte 1 is odd.
// Checks the header's promises and what an edit must keep:
// - one reply per call, never with a byte buffer;
// - a read-only call never asks for a write or a length change and leaves
//   the bytes as they were;
// - the rule of every edit (check_adapter_edit): refused, the file is byte
//   for byte as it was; accepted, a read-only call answers the values the
//   edit reported, and the format's audio bytes (audio_bytes) are unchanged;
// - a stream that hands out few bytes per call gives the same reply and the
//   same file as one that hands out everything at once; a stream that fails
//   a call, is cancelled or answers more bytes than asked makes the reply a
//   failure.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"

namespace {

using namespace fuzz;

using Run = AdapterRun;

void check_misbehaving(ByteView file, const std::optional<std::string_view>& edits, std::uint8_t how,
                       std::uint8_t which) {
    Run steady;
    run_adapter(steady, file, edits);

    Run shaky;
    shaky.stream.max_transfer = 1 + (how & 0x0F);
    shaky.stream.trouble = static_cast<Trouble>((how >> 4) & 3);
    shaky.stream.trouble_op = which % 6;
    shaky.stream.trouble_at = which / 6;
    if (shaky.stream.trouble != Trouble::Cancel) shaky.stream.trouble_at += 1;
    run_adapter(shaky, file, edits);

    if (shaky.stream.misbehaved) {
        check(!shaky.reply.ok, "a failing, cancelled or over-counting stream answered ok");
        return;
    }
    check(shaky.reply.json == steady.reply.json, "short transfers changed the reply");
    check(shaky.stream.data == steady.stream.data, "short transfers changed the written file");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size < 4) return 0;
    const std::uint8_t mode = bytes[0] & 3;
    const auto parts = split(ByteView(bytes + 4, size - 4), 2);
    const ByteView file = parts[0];
    const std::optional<std::string_view> input_edits =
        parts.size() > 1 ? std::optional<std::string_view>(as_text(parts[1])) : std::nullopt;

    switch (mode) {
    case 0: {
        Run inspected;
        run_adapter(inspected, file, std::nullopt);
        break;
    }
    case 1: check_adapter_edit(file, input_edits.value_or("{}")); break;
    case 2: check_adapter_edit(file, kCommonEdits[bytes[1] % kCommonEdits.size()]); break;
    default: {
        // The input's edits, else a fixed row when byte 1 is odd, else none.
        std::optional<std::string_view> edits = input_edits;
        if (!edits && (bytes[1] & 1) != 0) edits = kCommonEdits[(bytes[1] >> 1) % kCommonEdits.size()];
        check_misbehaving(file, edits, bytes[2], bytes[3]);
        break;
    }
    }
    return 0;
}
