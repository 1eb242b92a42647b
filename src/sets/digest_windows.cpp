// SHA-256 from CNG (bcrypt.dll).
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>

#include "sets/digest.h"

namespace vesk::sets {
namespace {

Error cngError(const char* call, NTSTATUS status) {
    char text[64];
    // The longest name passed here, BCryptOpenAlgorithmProvider, makes 58 characters, so 64 bytes
    // hold it and its terminator.
    std::snprintf(text, sizeof text, "sha256: %s failed with 0x%08lx", call, static_cast<unsigned long>(status));
    return fail(text);
}

struct algorithmHandle {
    BCRYPT_ALG_HANDLE handle = nullptr;
    ~algorithmHandle() {
        if (handle) BCryptCloseAlgorithmProvider(handle, 0);
    }
};

struct hashHandle {
    BCRYPT_HASH_HANDLE handle = nullptr;
    ~hashHandle() {
        if (handle) BCryptDestroyHash(handle);
    }
};

}  // namespace

Error sha256(std::string_view bytes, Sha256& out) {
    algorithmHandle algorithm;
    NTSTATUS status = BCryptOpenAlgorithmProvider(&algorithm.handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (!BCRYPT_SUCCESS(status)) return cngError("BCryptOpenAlgorithmProvider", status);
    // Declared after `algorithm`, so destroyed before it on every return: the hash goes before the
    // provider it was created from.
    hashHandle hash;
    // Without a buffer of our own CNG keeps the hash object itself.
    status = BCryptCreateHash(algorithm.handle, &hash.handle, nullptr, 0, nullptr, 0, 0);
    if (!BCRYPT_SUCCESS(status)) return cngError("BCryptCreateHash", status);
    // BCryptHashData takes at most a ULONG of bytes per call.
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t left = bytes.size();
    // The body runs once even for empty input, as one call with zero bytes.
    do {
        // The cap is 1 GiB, which fits a ULONG: 2.5 GiB goes in as 1, 1 and 0.5 GiB, all into the
        // same hash.
        ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(left, 0x40000000));
        status = BCryptHashData(hash.handle, const_cast<PUCHAR>(data), chunk, 0);
        if (!BCRYPT_SUCCESS(status)) return cngError("BCryptHashData", status);
        data += chunk;
        left -= chunk;
    } while (left > 0);
    // CNG wants the output length to equal the hash length, here the array's 32 bytes.
    status = BCryptFinishHash(hash.handle, out.data(), static_cast<ULONG>(out.size()), 0);
    if (!BCRYPT_SUCCESS(status)) return cngError("BCryptFinishHash", status);
    return {};
}

}  // namespace vesk::sets
