// A stand-in for the system's bcryptprimitives.dll, for Wine prefixes only: Wine 8
// has no such library, and the runtime of the Go programs among the core's builds
// loads it from the system folder at start (for ProcessPrng) and stops at once
// without it. Windows 10 and later have their own; nothing of this is installed there.
#include <windows.h>
#include <bcrypt.h>

// Fills `data` with `size` bytes from the system's preferred random source; always
// TRUE, as the system's own (a caller has no way to handle a failure).
extern "C" __declspec(dllexport) BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T size) {
    while (size > 0) {
        ULONG piece = size > 0x10000000 ? 0x10000000 : static_cast<ULONG>(size);
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, data, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
            // No way to report it: the process cannot go on without randomness.
            TerminateProcess(GetCurrentProcess(), 0xC0000005);
        }
        data += piece;
        size -= piece;
    }
    return TRUE;
}
