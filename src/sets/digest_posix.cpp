// SHA-256 from OpenSSL's libcrypto.
#include <openssl/evp.h>

#include "sets/digest.h"

namespace vesk::sets {

Error sha256(std::string_view bytes, Sha256& out) {
    unsigned int size = 0;
    // EVP_Digest returns 1 on success, and the length it reports must also match the whole 32-byte
    // array.
    if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &size, EVP_sha256(), nullptr) != 1 || size != out.size())
        return fail("sha256: libcrypto failed");
    return {};
}

}  // namespace vesk::sets
