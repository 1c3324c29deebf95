#include "fernlock.h"

#include "core/request.h"
#include "core/structured_output.h"

extern "C" bool fernlock_structured_transcode(const char* input, uint64_t input_length, StructuredFormat format,
                                              StructuredSinkCallback sink, void* context) {
    if (sink == nullptr || input == nullptr || input_length == 0 || input_length > fernlock::kStructuredLimit) {
        return false;
    }
    std::string output;
    try {
        std::string storage;
        auto text = fernlock::structured_request_text(input, input_length, fernlock::kStructuredLimit, storage);
        if (!text) return false;
        auto encoded = fernlock::transcode_structured_text(text.value(), format);
        if (!encoded) return false;
        output = std::move(encoded).value();
    } catch (...) {
        return false;
    }
    sink(output.data(), output.size(), context);
    return true;
}
