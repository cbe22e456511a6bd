// Preloaded ahead of gcc's ASan runtime when fuzzing. That runtime defines the
// coverage callbacks (__sanitizer_cov_*) as no-op stubs, and being loaded
// first it answers the calls atheris makes to record Python coverage, so
// libFuzzer would see none. Here the callbacks, and libFuzzer's entry points,
// forward to the libFuzzer inside atheris's own module (its path in
// VELMAR_FUZZ_LIBFUZZER), loaded privately so nothing else binds to it.
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

void* real(const char* name) {
    static void* lib = nullptr;
    if (!lib) {
        const char* path = std::getenv("VELMAR_FUZZ_LIBFUZZER");
        lib = path ? dlopen(path, RTLD_LAZY | RTLD_LOCAL) : nullptr;
        if (!lib) {
            std::fprintf(stderr, "coverage shim: cannot load libFuzzer from %s: %s\n",
                         path ? path : "(VELMAR_FUZZ_LIBFUZZER unset)", path ? dlerror() : "");
            std::abort();
        }
    }
    void* f = dlsym(lib, name);
    if (!f) {
        std::fprintf(stderr, "coverage shim: %s not found\n", name);
        std::abort();
    }
    return f;
}

}  // namespace

#define FORWARD(ret, name, params, args)                                                                               \
    extern "C" __attribute__((visibility("default"))) ret name params {                                                \
        using fn = ret(*) params;                                                                                      \
        static fn f = reinterpret_cast<fn>(real(#name));                                                               \
        return f args;                                                                                                 \
    }

FORWARD(int, LLVMFuzzerRunDriver, (int* argc, char*** argv, int (*cb)(const uint8_t*, size_t)), (argc, argv, cb))
FORWARD(size_t, LLVMFuzzerMutate, (uint8_t* data, size_t size, size_t max_size), (data, size, max_size))
FORWARD(void, __sanitizer_cov_8bit_counters_init, (uint8_t* start, uint8_t* stop), (start, stop))
FORWARD(void, __sanitizer_cov_pcs_init, (const uintptr_t* beg, const uintptr_t* end), (beg, end))
FORWARD(void, __sanitizer_cov_trace_cmp8, (uint64_t a, uint64_t b), (a, b))
FORWARD(void, __sanitizer_cov_trace_const_cmp8, (uint64_t a, uint64_t b), (a, b))
FORWARD(void, __sanitizer_weak_hook_memcmp, (void* pc, const void* s1, const void* s2, size_t n, int result),
        (pc, s1, s2, n, result))
