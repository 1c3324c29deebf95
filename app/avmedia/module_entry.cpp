// The audio-reading module's entries: libsablecrest_avmedia.so holds the
// readings and links the FFmpeg libraries; the program loads it at its first
// reading (module_loader.cpp). Everything else in the module is hidden, so
// nothing in it stands in for a symbol of the program.

#include <type_traits>

#include "avmedia/module_entry.h"

extern "C" __attribute__((visibility("default"))) void sablecrest_avmedia_inspect_7(
    const sablecrest::av::Source* source, const sablecrest::av::Limits* limits, sablecrest::av::Hash hash,
    const sablecrest::av::BeforeHash* beforeHash, sablecrest::av::Inspection* out)
{
    *out = sablecrest::av::inspectHere(*source, *limits, hash, *beforeHash);
}

extern "C" __attribute__((visibility("default"))) void sablecrest_avmedia_identify_1(
    const sablecrest::av::Source* source, std::string* out)
{
    *out = sablecrest::av::identifyHere(*source);
}

// The entries' types are the loader's.
static_assert(std::is_same_v<decltype(&sablecrest_avmedia_inspect_7), sablecrest::av::ModuleEntry>);
static_assert(std::is_same_v<decltype(&sablecrest_avmedia_identify_1), sablecrest::av::IdentifyEntry>);
