// Fuzz target of fernlock_filename_request: the input is the request text.
// Checks the header's promises: one reply per call, never any bytes, and a
// success that carries the file name as a string.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    using namespace fuzz;
    const Reply reply = check_text_entry(fernlock_filename_request, ByteView(bytes, size));
    if (reply.ok) {
        const Value* filename = member(reply.value, "filename");
        check(filename != nullptr && filename->is_string(), "filename reply without a filename string");
    }
    return 0;
}
