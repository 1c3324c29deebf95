// Fuzz target of fernlock_chapter_validate: the input is the request text.
// Checks the header's promises: one reply per call, never any bytes.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    fuzz::check_text_entry(fernlock_chapter_validate, fuzz::ByteView(bytes, size));
    return 0;
}
