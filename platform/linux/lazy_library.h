#pragma once
// Client libraries opened on first use instead of being linked, for libraries the window does not
// need: linking them would load them (and everything they depend on) before the window could show.
//
// A file that stands in for such a library defines each function the program calls with the name
// and signature the library's headers declare (so the compiler checks them against the headers),
// and each calls the library's own function through KIVO_LAZY_CALL / KIVO_LAZY_VOID. When the
// library cannot be opened, a call returns the given fallback, which is how the library itself
// reports failure.

#include <dlfcn.h>

#include <string>

namespace kivo::platform::lazy {

struct Library {
    void* handle = nullptr;
    std::string failure;  // why it could not be opened
};

inline Library open_library(const char* soname) {
    Library opened;
    // Stays loaded for the life of the process: its functions may be running on any thread.
    opened.handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!opened.handle) {
        const char* why = ::dlerror();
        opened.failure = why ? why : std::string(soname) + " could not be loaded";
    }
    return opened;
}

// The library's definition of `name`, or nullptr when the library (or that function) is missing.
template <typename Function>
Function resolve(const Library& library, const char* name) {
    return library.handle ? reinterpret_cast<Function>(::dlsym(library.handle, name)) : nullptr;
}

}  // namespace kivo::platform::lazy

// Defines `name` to call the function of that name in `library()` (a function returning the
// opened kivo::platform::lazy::Library), or to return `fallback` without it.
#define KIVO_LAZY_CALL(library, result, name, params, args, fallback)                        \
    extern "C" result name params {                                                          \
        static const auto real =                                                             \
            ::kivo::platform::lazy::resolve<decltype(&::name)>(library(), #name);             \
        if (!real)                                                                           \
            return fallback;                                                                 \
        return real args;                                                                    \
    }
#define KIVO_LAZY_VOID(library, name, params, args)                                          \
    extern "C" void name params {                                                            \
        static const auto real =                                                             \
            ::kivo::platform::lazy::resolve<decltype(&::name)>(library(), #name);             \
        if (real)                                                                            \
            real args;                                                                       \
    }
