// The fuzz targets' check: it stops the run with a message, and libFuzzer
// then keeps the input that failed it.
#ifndef QV_FUZZ_CHECK_MACRO_H
#define QV_FUZZ_CHECK_MACRO_H

#include <cstdio>
#include <cstdlib>

#define QV_CHECK(condition)                                                                    \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

#endif
