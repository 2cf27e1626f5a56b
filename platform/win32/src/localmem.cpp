// Local memory: fixed blocks from the C heap.
#include "windows.h"

#include <cstdlib>

HLOCAL LocalAlloc(UINT flags, std::size_t bytes) {
    // Only fixed blocks exist here; a moveable block would need LocalLock.
    if ((flags & ~static_cast<UINT>(LMEM_FIXED | LMEM_ZEROINIT)) != 0) return nullptr;
    std::size_t n = bytes ? bytes : 1;  // a zero-byte block is still a valid, distinct block
    return (flags & LMEM_ZEROINIT) ? std::calloc(1, n) : std::malloc(n);
}

HLOCAL LocalFree(HLOCAL memory) {
    std::free(memory);
    return nullptr;
}
