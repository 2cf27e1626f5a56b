// A secondary buffer's memory: zero when it is made, without paying for it.
#ifndef QV_DSOUND_BUFFER_MEMORY_H
#define QV_DSOUND_BUFFER_MEMORY_H

#include <cstddef>
#include <cstdint>

namespace qv::dsound {

class BufferMemory {
public:
    BufferMemory() = default;
    ~BufferMemory();
    BufferMemory(const BufferMemory&) = delete;
    BufferMemory& operator=(const BufferMemory&) = delete;

    // size bytes, all zero; false when there is no memory for them.
    bool Allocate(std::size_t size);
    // Bytes [begin, end) back to zero, as when the device loses the buffer.
    void Zero(std::size_t begin, std::size_t end);
    void Zero() { Zero(0, size_); }

    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    void Release();

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    bool mapped_ = false;
};

}  // namespace qv::dsound

#endif
