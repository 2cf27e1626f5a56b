// GoogleMock stand-ins for the sound device and buffer interfaces; tests
// derive from them to give the calls default behaviour.
#ifndef QV_TESTS_MOCK_DIRECT_SOUND_H
#define QV_TESTS_MOCK_DIRECT_SOUND_H

#include "dsound.h"

#include <gmock/gmock.h>

// A call without an expectation or a default action returns zero, which is DS_OK for the HRESULT
// methods, and leaves the out-parameters untouched.
class MockDirectSoundBuffer : public IDirectSoundBuffer {
public:
    ~MockDirectSoundBuffer() override = default;

    MOCK_METHOD(ULONG, AddRef, (), (override));
    // Only a mocked call: it deletes nothing, so the test keeps ownership of the object.
    MOCK_METHOD(ULONG, Release, (), (override));
    MOCK_METHOD(HRESULT, GetCurrentPosition, (LPDWORD, LPDWORD), (override));
    MOCK_METHOD(HRESULT, GetFrequency, (LPDWORD), (override));
    MOCK_METHOD(HRESULT, GetPan, (LPLONG), (override));
    MOCK_METHOD(HRESULT, GetVolume, (LPLONG), (override));
    MOCK_METHOD(HRESULT, GetStatus, (LPDWORD), (override));
    // With no action set, SoundBufferFill sees success with null regions of 0 bytes, copies
    // nothing and still returns 1.
    MOCK_METHOD(HRESULT, Lock, (DWORD, DWORD, LPVOID*, LPDWORD, LPVOID*, LPDWORD, DWORD), (override));
    MOCK_METHOD(HRESULT, Play, (DWORD, DWORD, DWORD), (override));
    MOCK_METHOD(HRESULT, SetCurrentPosition, (DWORD), (override));
    MOCK_METHOD(HRESULT, SetFrequency, (DWORD), (override));
    MOCK_METHOD(HRESULT, SetPan, (LONG), (override));
    MOCK_METHOD(HRESULT, SetVolume, (LONG), (override));
    MOCK_METHOD(HRESULT, Stop, (), (override));
    MOCK_METHOD(HRESULT, Unlock, (LPVOID, DWORD, LPVOID, DWORD), (override));
    MOCK_METHOD(HRESULT, Restore, (), (override));
};

// The same zero defaults apply here, so a test has to supply the buffers that the device hands
// out.
class MockDirectSound : public IDirectSound {
public:
    ~MockDirectSound() override = default;

    MOCK_METHOD(ULONG, AddRef, (), (override));
    MOCK_METHOD(ULONG, Release, (), (override));
    // Left at its default, this reports DS_OK with a null buffer, which SoundBufferFromImage
    // treats as a failure.
    MOCK_METHOD(HRESULT, CreateSoundBuffer, (LPCDSBUFFERDESC, LPDIRECTSOUNDBUFFER*, LPUNKNOWN), (override));
    MOCK_METHOD(HRESULT, DuplicateSoundBuffer, (LPDIRECTSOUNDBUFFER, LPDIRECTSOUNDBUFFER*), (override));
    MOCK_METHOD(HRESULT, SetCooperativeLevel, (HWND, DWORD), (override));
};

#endif
