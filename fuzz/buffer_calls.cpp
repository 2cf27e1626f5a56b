// Sequences of buffer calls with edge values: descriptions and formats,
// lock regions, positions, frequency, pan, volume, losses of the output. A
// model beside the calls says what each must answer: result codes agree
// with the pointers handed back, controls read back what was set, a lost
// buffer says so until restored, and its bytes are the ones written since
// (zero after a loss). Every rendered sample is finite before the clamp and
// within full scale after it, also where the queue is rendered again.
#include "fuzz_check.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// The input read from its start, one op after another; past its end every
// read gives zero.
class Reader {
public:
    // The bytes are borrowed, not copied, so they must outlive the reader.
    Reader(const std::uint8_t* bytes, std::size_t size) : at_(bytes), end_(bytes + size) {}
    bool Done() const { return at_ >= end_; }
    std::uint8_t Byte() { return at_ < end_ ? *at_++ : 0; }
    std::uint32_t Raw() {
        std::uint32_t v = 0;
        // Little-endian: the bytes 01 02 00 00 give 0x0201, which is 513. The byte is widened to
        // 32 bits unsigned before the shift, since a plain int would overflow for a high byte
        // moved up by 24.
        for (int i = 0; i < 4; ++i) v |= std::uint32_t{Byte()} << (8 * i);
        return v;
    }
    // A value from the edges of the ranges the layer checks, or any value.
    std::uint32_t Edge() {
        static const std::uint32_t kEdges[] = {
            0,
            1,
            2,
            3,
            4,
            5,
            7,
            8,
            9,
            15,
            16,
            17,
            18,
            22,
            24,
            32,
            40,
            64,
            99,
            100,
            101,
            255,
            256,
            511,
            512,
            1000,
            1023,
            1024,
            4095,
            4096,
            7999,
            8000,
            11025,
            22050,
            44100,
            48000,
            96000,
            192000,
            199999,
            200000,
            200001,
            65535,
            65536,
            0x7FFFFFFF,
            0x80000000,
            0xFFFFFFFE,
            0xFFFFFFFF,
            DSBSIZE_MAX,
            DSBSIZE_MAX + 1,
            static_cast<std::uint32_t>(-1),
            static_cast<std::uint32_t>(-100),
            static_cast<std::uint32_t>(-10000),
            static_cast<std::uint32_t>(-10001),
            10000,
            10001,
        };
        // The table has 55 entries, so picks 0 to 54 index it (19 gives 100), 55 to 249 stand for
        // themselves, and 250 to 255 take four more bytes as a free value. Exhausted input picks
        // entry 0, which is the value 0. Inserting an entry anywhere but at the end changes what
        // saved inputs mean.
        const std::uint8_t pick = Byte();
        if (pick < sizeof kEdges / sizeof kEdges[0]) return kEdges[pick];
        if (pick < 250) return pick;
        return Raw();
    }

private:
    const std::uint8_t* at_;
    const std::uint8_t* end_;
};

// A larger buffer still has its result codes, pointers and region sizes checked, but not its
// contents.
constexpr std::size_t kShadowLimit = 1 << 16;  // bytes modelled per buffer
// The limit counts from the start of each region and applies to the real bytes and the shadow
// alike. If the two differed, the next lock's comparison would fail.
constexpr DWORD kWriteLimit = 512;             // bytes written per region

// The bytes that a buffer and its duplicates share, and the open locks on them.
struct Data {
    DWORD size = 0;
    DWORD blockAlign = 1;
    DWORD rate = 0;
    BYTE* base = nullptr;      // learnt from the first lock
    std::vector<BYTE> shadow;  // what the bytes must hold; empty when too large to model
    struct Open {
        BYTE* first;
        DWORD firstBytes;
        BYTE* second;
        DWORD secondBytes;
        // Byte offset of the first region. The second needs none, as it starts at byte 0 of the
        // buffer.
        DWORD offset;
        // The output was lost while this lock was open. Its bytes stay as written until the lock
        // is released, and are zeroed then.
        bool lost;
    };
    std::vector<Open> open;
};

// The model of one buffer pointer. Duplicates share the data, and with it the shadow and the open
// locks, but each has its own flags, controls, reference count and lost state.
struct Buffer {
    LPDIRECTSOUNDBUFFER buffer;
    std::shared_ptr<Data> data;
    DWORD flags;
    // References this harness owns. The final cleanup releases exactly this many, so it must
    // follow each AddRef and Release.
    ULONG references = 1;
    bool lost;
    LONG pan = 0, volume = 0;
    DWORD frequency;
};

struct Model {
    LPDIRECTSOUND device = nullptr;
    qv::testing::PullOutput* output = nullptr;
    // What the output was last told, while "up" is what the device has noticed so far. They differ
    // between SetAvailable(false) and the next call that polls.
    bool available = true;
    bool up = true;
    std::vector<Buffer> buffers;

    // A call that notices a lost output loses every buffer and its bytes,
    // but for the spans of locks still open, which go at their Unlock.
    void Poll() {
        // If the output goes and comes back before a polling call, "up" is still true and
        // "available" is true again, so nothing counts as lost.
        if (!up || available) return;
        up = false;
        for (Buffer& b : buffers) {
            b.lost = true;
            Data& d = *b.data;
            if (d.shadow.empty()) continue;
            // With a size of 100 and a lock of 20 bytes at offset 90, bytes 90 to 99 and 0 to 9
            // are kept and 10 to 89 become zero. Data shared by duplicates passes through here
            // once per buffer, which is harmless because the outcome is the same each time.
            std::vector<bool> keep(d.size, false);
            for (Data::Open& o : d.open) {
                o.lost = true;
                std::fill_n(keep.begin() + o.offset, o.firstBytes, true);
                std::fill_n(keep.begin(), o.secondBytes, true);
            }
            for (DWORD i = 0; i < d.size; ++i)
                if (!keep[i]) d.shadow[i] = 0;
        }
    }
    // A call that reopens a lost output (at once: no reopen interval here).
    bool Ensure() {
        // Reopening brings back the output alone: buffers marked lost stay so until their own
        // Restore.
        Poll();
        if (!up && available) up = true;
        return up;
    }
};

// The step of 7 is odd, so 256 successive bytes all differ and a region shifted by a few bytes
// does not match. Seed 0 gives 1, 8, 15 and so on, which also differs from the zeros of a fresh or
// lost buffer.
BYTE Pattern(std::uint8_t seed, DWORD i) {
    return static_cast<BYTE>(seed + i * 7 + 1);
}

// Builds a description from the input, makes the buffer, and checks the answer in one direction:
// success implies the listed limits were met, while a refusal need only carry one of three codes.
// A buffer that was made joins the model with one reference.
void CreateBuffer(Model& m, Reader& r) {
    // The format in a block of exactly what the layer may read of it.
    static const WORD kTags[] = {WAVE_FORMAT_PCM, WAVE_FORMAT_IEEE_FLOAT, WAVE_FORMAT_EXTENSIBLE, 2};
    const std::uint8_t tagPick = r.Byte() % 5;
    const WORD tag = tagPick < 4 ? kTags[tagPick] : static_cast<WORD>(r.Raw());
    WAVEFORMATEXTENSIBLE f{};
    f.Format.wFormatTag = tag;
    f.Format.nChannels = static_cast<WORD>(r.Byte() % 10);
    f.Format.nSamplesPerSec = r.Edge();
    f.Format.wBitsPerSample = std::array<WORD, 8>{8, 16, 24, 32, 64, 12, 0, 20}[r.Byte() % 8];
    // Each bit swaps one well-formed field for a doubtful one: block align, cbSize, valid bits,
    // channel mask, float subformat, description size, flags, and a null format. Zero leaves them
    // consistent, so that many inputs get past the format checks and reach the later calls. A
    // clear bit consumes no input for its field.
    const std::uint8_t shape = r.Byte();
    f.Format.nBlockAlign =
        shape & 1 ? static_cast<WORD>(r.Edge()) : static_cast<WORD>(f.Format.nChannels * f.Format.wBitsPerSample / 8);
    f.Format.nAvgBytesPerSec = f.Format.nSamplesPerSec * f.Format.nBlockAlign;
    f.Format.cbSize = shape & 2 ? static_cast<WORD>(r.Edge()) : 22;
    f.Samples.wValidBitsPerSample = shape & 4 ? static_cast<WORD>(r.Byte()) : f.Format.wBitsPerSample;
    f.dwChannelMask = shape & 8 ? r.Raw() : 0;
    f.SubFormat = {DWORD(shape & 16 ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM),
                   0x0000,
                   0x0010,
                   {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
    // For a tag other than extensible the block ends after 16 bytes, just before cbSize, so
    // reading cbSize there would run off the allocation, where a memory checker can see it.
    const std::size_t formatBytes = tag == WAVE_FORMAT_EXTENSIBLE ? sizeof(WAVEFORMATEXTENSIBLE) : 16;
    std::unique_ptr<BYTE[]> format(new BYTE[formatBytes]);
    std::memcpy(format.get(), &f, formatBytes);

    DSBUFFERDESC description{};
    description.dwSize = shape & 32 ? r.Edge() : 20;
    description.dwFlags = shape & 64 ? r.Raw() : 0xE2;
    description.dwBufferBytes = r.Edge();
    description.lpwfxFormat = shape & 128 ? nullptr : reinterpret_cast<const WAVEFORMATEX*>(format.get());
    // Starts non-null so that a failing call must clear it: the check below demands null on
    // failure.
    LPDIRECTSOUNDBUFFER made = reinterpret_cast<LPDIRECTSOUNDBUFFER>(1);
    const HRESULT result = m.device->CreateSoundBuffer(&description, &made, nullptr);
    QV_CHECK((result == DS_OK) == (made != nullptr));
    if (result != DS_OK) {
        QV_CHECK(result == DSERR_INVALIDPARAM || result == DSERR_BADFORMAT || result == DSERR_OUTOFMEMORY);
        return;
    }
    // Made: then the description and format were sound, and the output is
    // open again if it can be.
    QV_CHECK(description.dwSize >= 20 && !(description.dwFlags & DSBCAPS_PRIMARYBUFFER) && description.lpwfxFormat &&
             description.dwBufferBytes >= DSBSIZE_MIN && description.dwBufferBytes <= DSBSIZE_MAX);
    QV_CHECK(f.Format.nChannels >= 1 && f.Format.nChannels <= 8 && f.Format.nBlockAlign >= 1);
    QV_CHECK(f.Format.nSamplesPerSec >= 100 && f.Format.nSamplesPerSec <= 200000);
    m.Ensure();
    auto data = std::make_shared<Data>();
    data->size = description.dwBufferBytes;
    data->blockAlign = f.Format.nBlockAlign;
    data->rate = f.Format.nSamplesPerSec;
    // A new buffer must read as zeros, whatever its sample format.
    if (data->size <= kShadowLimit) data->shadow.assign(data->size, 0);
    m.buffers.push_back({made, data, description.dwFlags, 1, !m.up, 0, 0, data->rate});
}

// Takes a lock, checks the regions against the model, compares their old contents with the shadow,
// then writes a pattern to both. The lock is left open for a later Unlock step, so locks can
// overlap, pile up and live through a loss.
void Lock(Model& m, Buffer& b, Reader& r) {
    Data& d = *b.data;
    DWORD offset = r.Edge();
    const DWORD bytes = r.Edge();
    const std::uint8_t how = r.Byte();
    const DWORD flags = how & 3;
    // Neither these pointers nor the sizes of 7 can pass for a cleared result, so a failing lock
    // that leaves its outputs untouched is caught.
    void* first = reinterpret_cast<void*>(1);
    void* second = reinterpret_cast<void*>(1);
    DWORD firstBytes = 7, secondBytes = 7;
    const bool noSecond = how & 4;
    const bool noFirst = (how & 0x18) == 0x18;
    // Where a lock from the write cursor starts: the play position.
    DWORD cursor = 0;
    // Read before the lock, and nothing renders in between, so a lock from the write cursor must
    // start at this very position.
    QV_CHECK(b.buffer->GetCurrentPosition(nullptr, &cursor) == DS_OK);
    const HRESULT result = b.buffer->Lock(offset, bytes, noFirst ? nullptr : &first, &firstBytes,
                                          noSecond ? nullptr : &second, noSecond ? nullptr : &secondBytes, flags);
    if (noFirst) {
        QV_CHECK(result == DSERR_INVALIDPARAM);
        return;
    }
    // The model must catch up with a loss that the call noticed before b.lost is used to judge its
    // result.
    m.Poll();
    if (result != DS_OK) {
        QV_CHECK(first == nullptr && firstBytes == 0);
        if (!noSecond) QV_CHECK(second == nullptr && secondBytes == 0);
        if (b.lost) {
            QV_CHECK(result == DSERR_BUFFERLOST);
        } else {
            // Eight open locks is the limit for the shared bytes, so locks taken through
            // duplicates count too.
            QV_CHECK(result == DSERR_INVALIDPARAM || (result == DSERR_INVALIDCALL && d.open.size() == 8));
        }
        return;
    }
    QV_CHECK(!b.lost && d.open.size() < 8);
    const DWORD wanted = flags & DSBLOCK_ENTIREBUFFER ? d.size : bytes;
    // In a buffer of 100 bytes, 20 bytes at offset 90 split into 10 and 10. A caller that passes
    // no second pointer must get the whole length in the first region, so a lock that would wrap
    // cannot succeed that way.
    QV_CHECK(first != nullptr && firstBytes > 0 && firstBytes + (noSecond ? 0 : secondBytes) == wanted);
    QV_CHECK(wanted <= d.size);
    if (noSecond || secondBytes == 0) {
        if (!noSecond) QV_CHECK(second == nullptr);
    } else {
        QV_CHECK(second != nullptr);
    }
    BYTE* p1 = static_cast<BYTE*>(first);
    if (flags & DSBLOCK_FROMWRITECURSOR) offset = cursor;
    QV_CHECK(offset < d.size);
    // Later locks, through duplicates as well, must agree with this base, which shows that they
    // reach the same memory.
    if (!d.base) d.base = p1 - offset;
    QV_CHECK(p1 == d.base + offset && fuzz::Inside(p1, firstBytes, d.base, d.size));
    if (!noSecond && secondBytes) QV_CHECK(second == d.base);
    BYTE* p2 = noSecond ? nullptr : static_cast<BYTE*>(second);
    const DWORD n2 = noSecond ? 0 : secondBytes;
    // What the regions hold is what was written since the last loss.
    if (!d.shadow.empty()) {
        // Compared before the new pattern goes in, so this checks what earlier locks wrote and
        // what a loss cleared.
        QV_CHECK(std::memcmp(p1, d.shadow.data() + offset, firstBytes) == 0);
        if (n2) QV_CHECK(std::memcmp(p2, d.shadow.data(), n2) == 0);
    }
    // Write a little into them.
    const std::uint8_t seed = r.Byte();
    for (DWORD i = 0; i < std::min(firstBytes, kWriteLimit); ++i) p1[i] = Pattern(seed, i);
    // The index runs on from the first region, so both regions together carry one pattern across
    // the wrap.
    for (DWORD i = 0; i < std::min(n2, kWriteLimit); ++i) p2[i] = Pattern(seed, i + firstBytes);
    if (!d.shadow.empty()) {
        // The shadow is computed afresh, not copied from the regions, so it stays independent of
        // the memory it checks.
        for (DWORD i = 0; i < std::min(firstBytes, kWriteLimit); ++i) d.shadow[offset + i] = Pattern(seed, i);
        for (DWORD i = 0; i < std::min(n2, kWriteLimit); ++i) d.shadow[i] = Pattern(seed, i + firstBytes);
    }
    d.open.push_back({p1, firstBytes, p2, n2, offset, false});
}

void Unlock(Buffer& b, Reader& r) {
    Data& d = *b.data;
    const std::uint8_t how = r.Byte();
    // The high bit forces the refusal path even while locks are open. Neither refused call may
    // change the model's list.
    if (d.open.empty() || (how & 0x80)) {
        // Regions that are not the buffer's.
        BYTE elsewhere[8];
        QV_CHECK(b.buffer->Unlock(elsewhere, 8, nullptr, 0) == DSERR_INVALIDPARAM);
        QV_CHECK(b.buffer->Unlock(nullptr, 0, nullptr, 0) == DSERR_INVALIDPARAM);
        return;
    }
    const std::size_t at = how % d.open.size();
    // A copy, because the list is edited below while these values are still needed.
    const Data::Open o = d.open[at];
    QV_CHECK(b.buffer->Unlock(o.first, o.firstBytes, o.second, o.secondBytes) == DS_OK);
    // The layer releases the first open lock at that offset and moves its
    // last one into the place.
    std::size_t released = at;
    // Locks at one offset have the same start pointer. With locks at 0, 8 and 0 again, unlocking
    // the third releases the first, and the third takes its place. The model must keep the layer's
    // order, or later releases would zero the wrong spans.
    for (std::size_t i = 0; i < d.open.size(); ++i) {
        if (d.open[i].offset == o.offset) {
            released = i;
            break;
        }
    }
    const Data::Open gone = d.open[released];
    // The span zeroed is that of the lock actually released, which may differ in length from the
    // one passed in.
    if (gone.lost && !d.shadow.empty()) {
        std::fill_n(d.shadow.begin() + gone.offset, gone.firstBytes, 0);
        std::fill_n(d.shadow.begin(), gone.secondBytes, 0);
    }
    d.open[released] = d.open.back();
    d.open.pop_back();
}

// Sets one control and reads it back. A refused value must leave the old one in force. The getters
// for pan, volume and frequency may themselves refuse, so their value is compared only on success.
void Controls(Buffer& b, Reader& r) {
    const std::uint8_t which = r.Byte() % 4;
    const std::uint32_t value = r.Edge();
    if (which == 0) {
        const LONG pan = static_cast<LONG>(value);
        const HRESULT result = b.buffer->SetPan(pan);
        const bool ok = (b.flags & DSBCAPS_CTRLPAN) && pan >= DSBPAN_LEFT && pan <= DSBPAN_RIGHT;
        QV_CHECK((result == DS_OK) == ok);
        if (ok) b.pan = pan;
        LONG got = 12345;
        if (b.buffer->GetPan(&got) == DS_OK) QV_CHECK(got == b.pan);
    } else if (which == 1) {
        const LONG volume = static_cast<LONG>(value);
        const HRESULT result = b.buffer->SetVolume(volume);
        const bool ok = (b.flags & DSBCAPS_CTRLVOLUME) && volume >= DSBVOLUME_MIN && volume <= DSBVOLUME_MAX;
        QV_CHECK((result == DS_OK) == ok);
        if (ok) b.volume = volume;
        LONG got = 12345;
        if (b.buffer->GetVolume(&got) == DS_OK) QV_CHECK(got == b.volume);
    } else if (which == 2) {
        const HRESULT result = b.buffer->SetFrequency(value);
        // Zero asks for the rate the buffer was made with, so a buffer made at 22050 must read
        // back 22050 and not 0.
        const DWORD effective = value == 0 ? b.data->rate : value;
        const bool ok = (b.flags & DSBCAPS_CTRLFREQUENCY) && effective >= 100 && effective <= 200000;
        QV_CHECK((result == DS_OK) == ok);
        if (ok) b.frequency = effective;
        DWORD got = 12345;
        if (b.buffer->GetFrequency(&got) == DS_OK) QV_CHECK(got == b.frequency);
    } else {
        const HRESULT result = b.buffer->SetCurrentPosition(value);
        // A position equal to the size is already out of range.
        QV_CHECK((result == DS_OK) == (value < b.data->size));
        DWORD play = 0xFFFFFFFF, write = 0xFFFFFFFF;
        QV_CHECK(b.buffer->GetCurrentPosition(&play, &write) == DS_OK);
        QV_CHECK(play == write && play < b.data->size && play % b.data->blockAlign == 0);
        // Positions round down to a whole frame: with a block align of 4, position 10 reads back
        // as 8.
        if (result == DS_OK) QV_CHECK(play == value / b.data->blockAlign * b.data->blockAlign);
        QV_CHECK(b.buffer->GetCurrentPosition(nullptr, nullptr) == DSERR_INVALIDPARAM);
    }
}

void Step(Model& m, Reader& r) {
    const std::uint8_t op = r.Byte();
    // With no buffers any op becomes a creation, so the ops below have one to act on. Creation
    // stops at six buffers, but duplicates may take the count higher.
    if (op % 16 == 0 || m.buffers.empty()) {
        if (m.buffers.size() < 6) CreateBuffer(m, r);
        return;
    }
    // This reference dies when the vector grows or shrinks, so the cases that push or erase must
    // not use it afterwards.
    Buffer& b = m.buffers[r.Byte() % m.buffers.size()];
    switch (op % 16) {
    case 1: {
        LPDIRECTSOUNDBUFFER copy = reinterpret_cast<LPDIRECTSOUNDBUFFER>(1);
        QV_CHECK(m.device->DuplicateSoundBuffer(b.buffer, &copy) == DS_OK && copy);
        Buffer duplicate = b;
        duplicate.buffer = copy;
        duplicate.references = 1;
        // A duplicate made while the device knows its output is gone starts lost, even if its
        // source was not. The model does not poll here, so a loss not yet noticed stays unnoticed.
        duplicate.lost = b.lost || !m.up;
        m.buffers.push_back(duplicate);
        break;
    }
    case 2:
    case 3:
        Lock(m, b, r);
        break;
    case 4:
        Unlock(b, r);
        break;
    case 5: {
        const DWORD reserved = r.Byte() & 1 ? r.Edge() : 0;
        const DWORD priority = r.Byte() & 1 ? r.Edge() : 0;
        const DWORD flags = r.Edge();
        const HRESULT result = b.buffer->Play(reserved, priority, flags);
        // A refused Play ends before Ensure: in the model it neither notices a loss nor reopens
        // the output.
        if (reserved || priority) {
            QV_CHECK(result == DSERR_INVALIDPARAM);
            break;
        }
        // Play may reopen the output and still answer that the buffer is lost, since reopening
        // restores no buffer.
        m.Ensure();
        QV_CHECK(result == (b.lost ? DSERR_BUFFERLOST : DS_OK));
        break;
    }
    case 6:
        QV_CHECK(b.buffer->Stop() == DS_OK);
        break;
    case 7:
        Controls(b, r);
        break;
    case 8: {
        DWORD status = 0xFFFFFFFF;
        QV_CHECK(b.buffer->GetStatus(&status) == DS_OK);
        // GetStatus notices a loss but does not reopen the output, hence Poll and not Ensure.
        m.Poll();
        QV_CHECK((status & ~DWORD(DSBSTATUS_PLAYING | DSBSTATUS_BUFFERLOST | DSBSTATUS_LOOPING)) == 0);
        QV_CHECK(((status & DSBSTATUS_BUFFERLOST) != 0) == b.lost);
        if (b.lost) QV_CHECK(!(status & DSBSTATUS_PLAYING));
        if (status & DSBSTATUS_LOOPING) QV_CHECK(status & DSBSTATUS_PLAYING);
        QV_CHECK(b.buffer->GetStatus(nullptr) == DSERR_INVALIDPARAM);
        break;
    }
    case 9: {
        const HRESULT result = b.buffer->Restore();
        const bool up = m.Ensure();
        QV_CHECK(result == (up ? DS_OK : DSERR_BUFFERLOST));
        // Restores this buffer alone; duplicates over the same bytes stay lost until their own
        // Restore. The shadow is left as it is, because Restore brings no samples back.
        if (up) b.lost = false;
        break;
    }
    case 10:
        // The call and the count both change inside the check, so QV_CHECK must evaluate its
        // argument exactly once in every build.
        QV_CHECK(b.buffer->AddRef() == ++b.references);
        break;
    case 11: {
        QV_CHECK(b.buffer->Release() == --b.references);
        if (b.references == 0) {
            // Its locks stay open on the shared bytes, for the duplicates.
            const std::size_t at = static_cast<std::size_t>(&b - m.buffers.data());
            // The index is taken before the erase, which invalidates b. The shared data lives on
            // while a duplicate still holds it.
            m.buffers.erase(m.buffers.begin() + static_cast<std::ptrdiff_t>(at));
        }
        break;
    }
    case 12:
        // Buffers are not marked lost here: that waits for the next call that polls, as in the
        // device.
        m.available = false;
        m.output->SetAvailable(false);
        break;
    case 13:
        m.available = true;
        m.output->SetAvailable(true);
        break;
    case 15:
        // As an output that rewrites its queue when a sound starts or stops.
        fuzz::RenderAgainChecked(m.output, 1 + r.Edge() % 20000);
        break;
    default:
        // The added 1 keeps the frame count between 1 and 4096, so an Edge value of 0 still
        // renders a frame.
        fuzz::RenderChecked(m.output, 1 + r.Edge() % 4096);
        break;
    }
}

}  // namespace

// Runs one input: the first byte picks the output rate, the rest drives up to 200 steps on a fresh
// device and model, and then everything is released with its counts checked. No state carries over
// in the model from one input to the next.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    Reader r(bytes, size);
    Model m;
    const int rate =
        static_cast<int>(std::array<std::uint32_t, 6>{48000, 44100, 8000, 7999, 192000, 22050}[r.Byte() % 6]);
    const HRESULT created = qv::testing::CreatePullDevice(rate, &m.device, &m.output);
    QV_CHECK((created == DS_OK) == (m.device != nullptr));
    if (!m.device) {
        // Of the six rates only 7999 may be refused; a failure at any other is an error.
        QV_CHECK(rate < 8000);
        return 0;
    }
    // With a real interval, whether a call reopens the output would depend on the clock, and
    // neither the model nor a replay of the input could predict it.
    qv::testing::SetReopenInterval(m.device, std::chrono::milliseconds(0));
    for (int steps = 0; steps < 200 && !r.Done(); ++steps) Step(m, r);
    // The device goes first; its buffers outlive it.
    QV_CHECK(m.device->Release() == 0);
    // Rendered after the device's release to show that the remaining buffers still mix. With none
    // left the output is not touched again.
    if (!m.buffers.empty()) fuzz::RenderChecked(m.output, 64);
    for (Buffer& b : m.buffers) {
        // Each Release must report the count still held, so three references must answer 2, 1 and
        // 0.
        for (ULONG left = b.references; left > 0; --left) QV_CHECK(b.buffer->Release() == left - 1);
    }
    return 0;
}
