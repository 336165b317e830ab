/*
 * Feeds pieces of data through one OpenSSL context, owned for the object's lifetime and
 * reinitialised for each digest.
 */
#include "flight_log/sha256_digest.h"

#include <openssl/evp.h>

namespace kovra::fcb {

CSha256Digest::CSha256Digest() : m_context(EVP_MD_CTX_new()) {
    begin();
}

CSha256Digest::~CSha256Digest() {
    EVP_MD_CTX_free(m_context);
}

void CSha256Digest::begin() {
    EVP_DigestInit_ex(m_context, EVP_sha256(), nullptr);
    m_length = 0;
}

void CSha256Digest::update(const uint8_t* bytes, std::size_t length) {
    EVP_DigestUpdate(m_context, bytes, length);
    m_length += length;
}

std::string CSha256Digest::finishHex() {
    static const char kDigits[] = "0123456789abcdef";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(m_context, digest, &size);
    std::string text;
    text.reserve(2 * size);
    for (unsigned int i = 0; i < size; ++i) {
        // High nibble first: byte 0x3a gives "3", then "a".
        text += kDigits[digest[i] >> 4];
        text += kDigits[digest[i] & 0x0f];
    }
    // A finalised context must be initialised again before further updates; this also zeroes
    // length(), so read it before finishHex().
    begin();
    return text;
}

}  // namespace kovra::fcb
