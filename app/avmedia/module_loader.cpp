// inspect() and identify() for the program: load the audio-reading module on
// the first call and run its entries. The module is found as a shared library
// beside the program's own (the executable's run path), and stays loaded to
// the end.

#include <dlfcn.h>

#include <string>

#include "avmedia/module_entry.h"

namespace sablecrest::av {

namespace {

struct Module {
    ModuleEntry entry = nullptr;
    IdentifyEntry identify = nullptr;
    std::string error;
};

const Module& module()
{
    // Loaded once, by the first caller; any others wait for it.
    static const Module loaded = [] {
        Module module;
        void* handle = ::dlopen(kModuleFile, RTLD_NOW | RTLD_LOCAL);
        if (handle) {
            module.entry = reinterpret_cast<ModuleEntry>(::dlsym(handle, kModuleEntry));
            module.identify = reinterpret_cast<IdentifyEntry>(::dlsym(handle, kIdentifyEntry));
        }
        if (!module.entry || !module.identify) {
            module.entry = nullptr;
            module.identify = nullptr;
            const char* text = ::dlerror();
            module.error = std::string("Cannot load the audio reader: ") + (text ? text : kModuleFile);
        }
        return module;
    }();
    return loaded;
}

}  // namespace

Inspection inspect(const Source& source, const Limits& limits, Hash hash, const BeforeHash& beforeHash)
{
    const Module& loaded = module();
    Inspection result;
    if (!loaded.entry) {
        result.error = loaded.error;
        return result;
    }
    loaded.entry(&source, &limits, hash, &beforeHash, &result);
    return result;
}

std::string identify(const Source& source)
{
    const Module& loaded = module();
    std::string demuxer;
    if (loaded.identify)
        loaded.identify(&source, &demuxer);
    return demuxer;
}

}  // namespace sablecrest::av
