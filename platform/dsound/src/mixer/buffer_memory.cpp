#include "mixer/buffer_memory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace qv::dsound {
namespace {

// From this size on the memory is mapped from the system: its pages are
// zero when first touched, so a big buffer costs nothing until it is filled
// (clearing 100 MB up front took as long as the copy that fills it). Smaller
// buffers come zeroed from the heap, which is cheap at their size.
constexpr std::size_t kMappedSize = std::size_t{1} << 20;

}  // namespace

BufferMemory::~BufferMemory() {
    Release();
}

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

void BufferMemory::Zero(std::size_t begin, std::size_t end) {
    end = std::min(end, size_);
    if (!data_ || begin >= end) return;
    if (mapped_) {
        // Whole pages are handed back (private pages read as zero again);
        // only the part pages at either end are written.
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const std::size_t first = (begin + page - 1) / page * page;
        const std::size_t last = end / page * page;
        if (first < last && madvise(data_ + first, last - first, MADV_DONTNEED) == 0) {
            std::memset(data_ + begin, 0, first - begin);
            std::memset(data_ + last, 0, end - last);
            return;
        }
    }
    std::memset(data_ + begin, 0, end - begin);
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
