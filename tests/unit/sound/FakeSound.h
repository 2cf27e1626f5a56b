// Scriptable stand-ins for the sound device and its buffers, and a builder
// of wave images, for the sound layer's tests.
#ifndef QV_TESTS_FAKE_SOUND_H
#define QV_TESTS_FAKE_SOUND_H

#include "MockDirectSound.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace fake {

// A buffer that holds its bytes and keeps a status bit set by Play and
// cleared by Stop, as the device would; every call can be scripted.
class Buffer : public MockDirectSoundBuffer {
public:
    explicit Buffer(DWORD size) : bytes(size) {
        using ::testing::_;
        using ::testing::Invoke;
        using ::testing::Return;
        ON_CALL(*this, Release()).WillByDefault(Invoke([this] {
            ++releases;
            return ULONG(0);
        }));
        ON_CALL(*this, GetStatus(_)).WillByDefault(Invoke([this](LPDWORD s) {
            *s = status;
            return DS_OK;
        }));
        ON_CALL(*this, Lock(_, _, _, _, _, _, _))
            .WillByDefault(
                Invoke([this](DWORD offset, DWORD count, LPVOID* p1, LPDWORD n1, LPVOID* p2, LPDWORD n2, DWORD) {
                    if (offset != 0 || count > bytes.size()) return DSERR_INVALIDPARAM;
                    *p1 = bytes.data();
                    *n1 = count;
                    *p2 = nullptr;
                    *n2 = 0;
                    return DS_OK;
                }));
        ON_CALL(*this, Unlock(_, _, _, _)).WillByDefault(Return(DS_OK));
        ON_CALL(*this, Play(_, _, _)).WillByDefault(Invoke([this](DWORD, DWORD, DWORD) {
            status |= DSBSTATUS_PLAYING;
            return DS_OK;
        }));
        ON_CALL(*this, Stop()).WillByDefault(Invoke([this] {
            status &= ~DWORD(DSBSTATUS_PLAYING);
            return DS_OK;
        }));
        ON_CALL(*this, Restore()).WillByDefault(Invoke([this] {
            status &= ~DWORD(DSBSTATUS_BUFFERLOST);
            return DS_OK;
        }));
        ON_CALL(*this, SetCurrentPosition(_)).WillByDefault(Return(DS_OK));
        ON_CALL(*this, SetPan(_)).WillByDefault(Return(DS_OK));
    }
    ~Buffer() override = default;


    std::vector<BYTE> bytes;
    DWORD status = 0;
    int releases = 0;
};

using NiceBuffer = ::testing::NiceMock<Buffer>;

// A device that makes fake buffers, refusing a description without a format
// or without bytes as the real one does. It owns every buffer it made.
class Device : public MockDirectSound {
public:
    Device() {
        using ::testing::_;
        using ::testing::Invoke;
        using ::testing::Return;
        ON_CALL(*this, CreateSoundBuffer(_, _, _))
            .WillByDefault(Invoke([this](LPCDSBUFFERDESC d, LPDIRECTSOUNDBUFFER* out, LPUNKNOWN) {
                descriptions.push_back(*d);
                if (!d->lpwfxFormat || d->dwBufferBytes < DSBSIZE_MIN) return DSERR_INVALIDPARAM;
                *out = Make(d->dwBufferBytes);
                return DS_OK;
            }));
        ON_CALL(*this, DuplicateSoundBuffer(_, _))
            .WillByDefault(Invoke([this](LPDIRECTSOUNDBUFFER original, LPDIRECTSOUNDBUFFER* out) {
                NiceBuffer* copy = Make(0);
                copy->bytes = static_cast<Buffer*>(original)->bytes;
                *out = copy;
                return DS_OK;
            }));
        ON_CALL(*this, SetCooperativeLevel(_, _)).WillByDefault(Return(DS_OK));
    }


    NiceBuffer* Make(DWORD size) {
        made.push_back(std::make_unique<NiceBuffer>(size));
        return made.back().get();
    }

    // Every buffer made has been released exactly once.
    bool AllReleasedOnce() const {
        for (const auto& b : made)
            if (b->releases != 1) return false;
        return true;
    }

    std::vector<DSBUFFERDESC> descriptions;
    std::vector<std::unique_ptr<NiceBuffer>> made;
};

using NiceDevice = ::testing::NiceMock<Device>;

// A wave image made of chunks. body is what the image holds; declared is the
// size written into the header (by default the body's length).
struct Chunk {
    std::string id;
    std::vector<BYTE> body;
    long long declared = -1;
};

inline std::vector<BYTE> PcmFormat(std::size_t bodySize = 16, WORD tag = WAVE_FORMAT_PCM) {
    std::vector<BYTE> body(bodySize, 0);
    const BYTE basic[16] = {BYTE(tag), BYTE(tag >> 8), 1, 0, 0x40, 0x1F, 0, 0, 0x40, 0x1F, 0, 0, 1, 0, 8, 0};
    std::memcpy(body.data(), basic, bodySize < 16 ? bodySize : 16);
    return body;
}

inline std::vector<BYTE> Samples(std::size_t count, BYTE seed = 1) {
    std::vector<BYTE> s(count);
    for (std::size_t i = 0; i < count; ++i) s[i] = BYTE(seed + i * 13);
    return s;
}

inline void PutDword(std::vector<BYTE>& out, DWORD v) {
    for (int i = 0; i < 4; ++i) out.push_back(BYTE(v >> (8 * i)));
}

// riffSize < 0 writes the true RIFF size. An odd body gets its pad byte
// unless the chunk declares its own size (a chunk cut short or lying).
inline std::vector<BYTE> Wave(const std::vector<Chunk>& chunks, long long riffSize = -1, const char* form = "WAVE") {
    std::vector<BYTE> out = {'R', 'I', 'F', 'F', 0, 0, 0, 0};
    out.insert(out.end(), form, form + 4);
    for (const Chunk& c : chunks) {
        out.insert(out.end(), c.id.begin(), c.id.end());
        PutDword(out, DWORD(c.declared < 0 ? c.body.size() : c.declared));
        out.insert(out.end(), c.body.begin(), c.body.end());
        if (c.body.size() % 2 && c.declared < 0) out.push_back(0);
    }
    const DWORD size = DWORD(riffSize < 0 ? out.size() - 8 : riffSize);
    for (int i = 0; i < 4; ++i) out[4 + i] = BYTE(size >> (8 * i));
    return out;
}

// Names a table's case after its name field, for short test names.
struct CaseName {
    template <class Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
        return info.param.name;
    }
};

// The image in a heap block of exactly its length, so that the address
// sanitizer sees any read past its end.
class ExactImage {
public:
    explicit ExactImage(const std::vector<BYTE>& bytes)
        : size_(bytes.size()), bytes_(new BYTE[bytes.size() ? bytes.size() : 1]) {
        if (!bytes.empty()) std::memcpy(bytes_.get(), bytes.data(), bytes.size());
    }
    const BYTE* data() const { return bytes_.get(); }
    DWORD size() const { return DWORD(size_); }

private:
    std::size_t size_;
    std::unique_ptr<BYTE[]> bytes_;
};

}  // namespace fake

#endif
