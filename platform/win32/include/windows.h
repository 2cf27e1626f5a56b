// The Windows types, constants and functions that the program uses, on Linux.
// Sizes follow Windows (LLP64), not the host: DWORD, UINT and LONG are 32-bit.
// Narrow text (the ...A functions, LPCSTR) is UTF-8.
#ifndef QV_WINDOWS_H
#define QV_WINDOWS_H

#include "winres.h"

#include <cstddef>
#include <cstdint>

typedef std::uint8_t BYTE;
typedef std::uint16_t WORD;
typedef std::uint32_t DWORD;
typedef std::uint32_t UINT;
typedef std::int32_t INT;
// LONG is built on a fixed 32-bit type because the host's own long is 64 bits on 64-bit Linux,
// which would change record sizes and offsets.
typedef std::int32_t LONG;
typedef std::uint32_t ULONG;
typedef std::int16_t SHORT;
// BOOL is an integer, not a C++ bool, so test it for non-zero instead of comparing it with TRUE.
typedef std::int32_t BOOL;
typedef std::int32_t HRESULT;
typedef char CHAR;
typedef char TCHAR;
// wchar_t is 32 bits wide on Linux; char16_t keeps one WCHAR equal to one UTF-16 unit.
typedef char16_t WCHAR;
typedef void VOID;

// These integers are as wide as a pointer, so a message parameter can carry an address without
// losing bits.
typedef std::intptr_t INT_PTR;
typedef std::uintptr_t UINT_PTR;
typedef std::intptr_t LONG_PTR;
typedef std::uintptr_t ULONG_PTR;
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;

typedef void* LPVOID;
typedef const void* LPCVOID;
typedef BYTE* LPBYTE;
typedef DWORD* LPDWORD;
typedef LONG* LPLONG;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef char* LPTSTR;
typedef const char* LPCTSTR;

// Handles are opaque pointers to records of the platform layer.
#define QV_DECLARE_HANDLE(name) \
    struct name##__;            \
    typedef struct name##__* name
// Each handle points to a struct type of its own, so passing an HMENU where an HWND is expected
// does not compile.
QV_DECLARE_HANDLE(HWND);
QV_DECLARE_HANDLE(HICON);
QV_DECLARE_HANDLE(HMENU);
QV_DECLARE_HANDLE(HDC);
QV_DECLARE_HANDLE(HINSTANCE);
QV_DECLARE_HANDLE(HRSRC);
QV_DECLARE_HANDLE(HBRUSH);
#undef QV_DECLARE_HANDLE
// An alias, not a new type: the compiler cannot tell a cursor from an icon, and overloads on the
// two would clash.
typedef HICON HCURSOR;
typedef HINSTANCE HMODULE;
typedef void* HGLOBAL;
typedef void* HLOCAL;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define MAKEWORD(lo, hi) ((WORD)(((BYTE)(lo)) | (((WORD)((BYTE)(hi))) << 8)))
// The high half is widened to DWORD before the shift, so a set top bit never lands in the sign bit
// of an int. MAKELONG(1, 0x8000) has the bits 0x80000001 and is negative as a LONG.
#define MAKELONG(lo, hi) ((LONG)(((WORD)(lo)) | (((DWORD)((WORD)(hi))) << 16)))
#define LOWORD(l) ((WORD)(((ULONG_PTR)(l)) & 0xffff))
// The result is unsigned. A signed coordinate packed as 0xFFFF comes out as 65535 until it is cast
// to SHORT, which gives -1.
#define HIWORD(l) ((WORD)((((ULONG_PTR)(l)) >> 16) & 0xffff))
#define MAKEWPARAM(lo, hi) ((WPARAM)(DWORD)MAKELONG(lo, hi))
// The DWORD step stops sign extension where pointers have 64 bits: MAKELPARAM(0, 0x8000) stays
// 0x80000000 instead of becoming 0xFFFFFFFF80000000.
#define MAKELPARAM(lo, hi) ((LPARAM)(DWORD)MAKELONG(lo, hi))

// Stores a number in a pointer's value; the result must not be dereferenced. The WORD cast drops
// higher bits, so 0x10065 turns into 0x65, and callers with wider ids have to check the range
// first.
#define MAKEINTRESOURCEA(i) ((LPSTR)((ULONG_PTR)((WORD)(i))))
#define MAKEINTRESOURCE MAKEINTRESOURCEA
// True for pointer values below 0x10000. A null pointer passes too, as ordinal 0, so code that
// treats null differently must test for it before this.
#define IS_INTRESOURCE(r) ((((ULONG_PTR)(r)) >> 16) == 0)

// The sublanguage sits above the ten bits of the primary language: MAKELANGID(9, 1) is 0x400 | 9 =
// 0x0409.
#define MAKELANGID(p, s) ((((WORD)(s)) << 10) | (WORD)(p))

struct GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
};
typedef const GUID* LPCGUID;
typedef GUID* LPGUID;

struct POINT {
    LONG x;
    LONG y;
};
struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};
typedef RECT* LPRECT;
typedef const RECT* LPCRECT;

// HRESULT helpers
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
// Only the sign bit decides, so S_FALSE (1) counts as success.
#define FAILED(hr) (((HRESULT)(hr)) < 0)
#define S_OK ((HRESULT)0L)
#define S_FALSE ((HRESULT)1L)
// The cast matters where long has 64 bits: there the bare literal is a positive number, while the
// 32-bit HRESULT is negative, as FAILED requires.
#define E_NOTIMPL ((HRESULT)0x80004001L)
#define E_NOINTERFACE ((HRESULT)0x80004002L)
#define E_POINTER ((HRESULT)0x80004003L)
#define E_FAIL ((HRESULT)0x80004005L)
#define E_OUTOFMEMORY ((HRESULT)0x8007000EL)
#define E_INVALIDARG ((HRESULT)0x80070057L)

// Window messages
#define WM_NULL 0x0000
#define WM_CREATE 0x0001
#define WM_DESTROY 0x0002
#define WM_SIZE 0x0005
#define WM_ACTIVATE 0x0006
#define WM_SETFOCUS 0x0007
#define WM_KILLFOCUS 0x0008
#define WM_ENABLE 0x000A
#define WM_SETTEXT 0x000C
#define WM_GETTEXT 0x000D
#define WM_PAINT 0x000F
#define WM_CLOSE 0x0010
#define WM_QUIT 0x0012
#define WM_ERASEBKGND 0x0014
#define WM_SHOWWINDOW 0x0018
#define WM_ICONERASEBKGND 0x0027
#define WM_QUERYDRAGICON 0x0037
#define WM_GETICON 0x007F
#define WM_SETICON 0x0080
#define WM_CONTEXTMENU 0x007B
#define WM_KEYDOWN 0x0100
#define WM_INITDIALOG 0x0110
#define WM_COMMAND 0x0111
#define WM_SYSCOMMAND 0x0112
#define WM_USER 0x0400
#define WM_APP 0x8000

// Notifications and system commands
#define BN_CLICKED 0
// Windows uses the low four bits of a WM_SYSCOMMAND wParam itself, so mask it with 0xFFF0 before
// comparing it with these values.
#define SC_SIZE 0xF000
#define SC_MOVE 0xF010
#define SC_MINIMIZE 0xF020
#define SC_MAXIMIZE 0xF030
#define SC_CLOSE 0xF060
#define SC_KEYMENU 0xF100
#define SC_RESTORE 0xF120

// WM_SETICON
#define ICON_SMALL 0
#define ICON_BIG 1

// Menus
#define MF_STRING 0x00000000L
// MF_STRING, MF_BYCOMMAND and MF_ENABLED are all zero: they state a default and cannot be detected
// with a bit test.
#define MF_BYCOMMAND 0x00000000L
#define MF_GRAYED 0x00000001L
#define MF_DISABLED 0x00000002L
#define MF_BYPOSITION 0x00000400L
#define MF_SEPARATOR 0x00000800L
#define MF_ENABLED 0x00000000L

// Message boxes
#define MB_OK 0x00000000L
#define MB_OKCANCEL 0x00000001L
#define MB_YESNO 0x00000004L
// The icon values are choices within one hex digit, not separate bits: 0x30 contains 0x10. Compare
// (type & 0xF0) as a whole.
#define MB_ICONERROR 0x00000010L
#define MB_ICONWARNING 0x00000030L
#define MB_ICONINFORMATION 0x00000040L

// System metrics
#define SM_CXSCREEN 0
#define SM_CYSCREEN 1
#define SM_CXICON 11
#define SM_CYICON 12
#define SM_CXSMICON 49
#define SM_CYSMICON 50

// Local memory
#define LMEM_FIXED 0x0000
#define LMEM_ZEROINIT 0x0040
// LocalAlloc accepts no bits beyond these two and returns null for any other flag.
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

// Open-file dialog flags
#define OFN_READONLY 0x00000001
#define OFN_OVERWRITEPROMPT 0x00000002
#define OFN_HIDEREADONLY 0x00000004
#define OFN_NOCHANGEDIR 0x00000008
#define OFN_ALLOWMULTISELECT 0x00000200
#define OFN_PATHMUSTEXIST 0x00000800
#define OFN_FILEMUSTEXIST 0x00001000

// Resource types
#define RT_CURSOR MAKEINTRESOURCE(1)
#define RT_BITMAP MAKEINTRESOURCE(2)
#define RT_ICON MAKEINTRESOURCE(3)
#define RT_MENU MAKEINTRESOURCE(4)
#define RT_DIALOG MAKEINTRESOURCE(5)
#define RT_STRING MAKEINTRESOURCE(6)
#define RT_RCDATA MAKEINTRESOURCE(10)
#define RT_GROUP_ICON MAKEINTRESOURCE(14)
#define RT_VERSION MAKEINTRESOURCE(16)

// Records that live in files and resources are packed as on Windows.
#pragma pack(push, 1)
struct VS_FIXEDFILEINFO {
    DWORD dwSignature;
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;
    DWORD dwFileVersionLS;
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
};
#pragma pack(pop)

static_assert(sizeof(BYTE) == 1 && sizeof(WORD) == 2 && sizeof(DWORD) == 4);
static_assert(sizeof(UINT) == 4 && sizeof(LONG) == 4 && sizeof(ULONG) == 4);
static_assert(sizeof(BOOL) == 4 && sizeof(HRESULT) == 4);
// Message parameters carry pointers, so a narrower type has to stop the build here.
static_assert(sizeof(WPARAM) == sizeof(void*) && sizeof(LPARAM) == sizeof(void*));
static_assert(sizeof(GUID) == 16 && sizeof(RECT) == 16 && sizeof(POINT) == 8);
// Thirteen DWORDs without padding. ParseVersionInfo copies exactly this many bytes over the
// struct, so a changed layout would shift its fields.
static_assert(sizeof(VS_FIXEDFILEINFO) == 52);

// Resources (the executable's own module is the null handle)
HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type);
// Resources are used in the order find, load, lock. No step copies: the pointer leads into the
// embedded image, must not be written through and needs no release.
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
LPVOID LockResource(HGLOBAL loaded);
DWORD SizeofResource(HMODULE module, HRSRC resource);
// Returns the bytes stored without the terminator. Zero stands for a missing string, an empty one
// or an unusable buffer alike.
int LoadStringA(HINSTANCE instance, UINT id, LPSTR buffer, int bufferMax);
// Defined by the window layer (qv_mfc), like everything under "Windows" below.
HICON LoadIconA(HINSTANCE instance, LPCSTR name);
#define FindResource FindResourceA
#define LoadString LoadStringA
#define LoadIcon LoadIconA
HMODULE GetModuleHandleA(LPCSTR name);
#define GetModuleHandle GetModuleHandleA

// Local memory
HLOCAL LocalAlloc(UINT flags, std::size_t bytes);
// Accepts null, as free does, and returns null, so a caller can write p = LocalFree(p).
HLOCAL LocalFree(HLOCAL memory);

// Windows. IsWindow is answered here from the live handles; the rest stand on
// the window system and are defined by the window layer (qv_mfc), which
// programs that call them link.
BOOL IsWindow(HWND window);
BOOL IsIconic(HWND window);
BOOL EnableWindow(HWND window, BOOL enable);
BOOL IsWindowEnabled(HWND window);
HWND GetDlgItem(HWND dialog, int id);
HWND GetActiveWindow();
BOOL GetClientRect(HWND window, LPRECT rect);
LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
#define SendMessage SendMessageA
#define PostMessage PostMessageA
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);
#define MessageBox MessageBoxA
int GetSystemMetrics(int index);
BOOL DrawIcon(HDC dc, int x, int y, HICON icon);

#endif
