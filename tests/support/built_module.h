// The built module (sgiflt.dll under Wine, libsgiflt.so natively) loaded at
// run time, as a host loads it, for tests that see only the public header.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "sgiflt.h"

namespace flttest {

using LoadFn = int32_t(FLT_CDECL *)(FltLoadRequest *);

struct BuiltModule {
#if defined(_WIN32)
    HMODULE handle = LoadLibraryA(SGIFLT_MODULE_NAME);
    ~BuiltModule() {
        if (handle) FreeLibrary(handle);
    }
    void *Find(const char *name) const {
        return reinterpret_cast<void *>(GetProcAddress(handle, name));
    }
#else
    void *handle = dlopen(SGIFLT_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ~BuiltModule() {
        if (handle) dlclose(handle);
    }
    void *Find(const char *name) const { return dlsym(handle, name); }
#endif
    BuiltModule() = default;
    BuiltModule(const BuiltModule &) = delete;
    BuiltModule &operator=(const BuiltModule &) = delete;
    LoadFn Load() const { return reinterpret_cast<LoadFn>(Find("fltLoad")); }

    // The palette is the host's to free.
    void FreePalette(FltPalette palette) const {
        if (palette == nullptr) return;
#if defined(_WIN32)
        DeleteObject(static_cast<HGDIOBJ>(palette));
#else
        using FreeFn = void(FLT_CDECL *)(FltPalette);
        reinterpret_cast<FreeFn>(Find("fltPaletteFree"))(palette);
#endif
    }
};

}  // namespace flttest
