// inspect() for the program: loads the audio-reading module on the first call
// and runs its entry. The module is found as a shared library beside the
// program's own (the executable's run path), and stays loaded to the end.

#include <dlfcn.h>

#include <string>

#include "avmedia/module_entry.h"

namespace sablecrest::av {

namespace {

struct Module {
    ModuleEntry entry = nullptr;
    std::string error;
};

const Module& module()
{
    // Loaded once, by the first caller; any others wait for it.
    static const Module loaded = [] {
        Module module;
        void* handle = ::dlopen(kModuleFile, RTLD_NOW | RTLD_LOCAL);
        if (handle)
            module.entry = reinterpret_cast<ModuleEntry>(::dlsym(handle, kModuleEntry));
        if (!module.entry) {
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

}  // namespace sablecrest::av
