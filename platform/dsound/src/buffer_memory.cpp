#include "buffer_memory.h"

#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

namespace qv::dsound {
namespace {

// From this size on the memory is mapped from the system: its pages are
// zero when first touched, so a big buffer costs nothing until it is filled
// (clearing 100 MB up front took as long as the copy that fills it). Smaller
// buffers come zeroed from the heap, which is cheap at their size.
constexpr std::size_t kMappedSize = std::size_t{1} << 20;

}  // namespace

BufferMemory::~BufferMemory() { Release(); }

bool BufferMemory::Allocate(std::size_t size) {
    Release();
    if (size == 0) return true;
    if (size >= kMappedSize) {
        void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) return false;
        // Large pages where the system offers them: a fill then takes a
        // few hundred page faults instead of tens of thousands.
        madvise(mapped, size, MADV_HUGEPAGE);
        data_ = static_cast<std::uint8_t*>(mapped);
        mapped_ = true;
    } else {
        data_ = static_cast<std::uint8_t*>(std::calloc(size, 1));
        if (!data_) return false;
        mapped_ = false;
    }
    size_ = size;
    return true;
}

void BufferMemory::Zero() {
    if (!data_) return;
    if (mapped_ && madvise(data_, size_, MADV_DONTNEED) == 0) return;  // private pages read as zero again
    std::memset(data_, 0, size_);
}

void BufferMemory::Release() {
    if (mapped_) {
        munmap(data_, size_);
    } else {
        std::free(data_);
    }
    data_ = nullptr;
    size_ = 0;
    mapped_ = false;
}

}  // namespace qv::dsound
