/*
 * Feeds bytes through one OpenSSL EVP context and keeps the finished digest in a string. A failed
 * start or update is remembered, and digest() then skips the final step and stays empty. hex()
 * goes through digest(), so it ends the hash as well. The byte counter is shared between objects.
 */
#include "core/sha256_state.h"

#include <openssl/evp.h>

#include <atomic>
#include <new>

namespace sablecrest {

namespace {

std::atomic<int64_t> g_bytesHashed{0};

}  // namespace

Sha256State::Sha256State() : m_md(EVP_MD_CTX_new())
{
    if (m_md == nullptr) throw std::bad_alloc();
    m_failed = EVP_DigestInit_ex(m_md, EVP_sha256(), nullptr) != 1;
}

Sha256State::~Sha256State() { EVP_MD_CTX_free(m_md); }

void Sha256State::add(const void* data, size_t size)
{
    if (m_finished || m_failed || size == 0) return;
    m_failed = EVP_DigestUpdate(m_md, data, size) != 1;
    // Relaxed order is enough, since the counter guards no other data.
    g_bytesHashed.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed);
}

const std::string& Sha256State::digest()
{
    if (!m_finished) {
        m_finished = true;
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (!m_failed && EVP_DigestFinal_ex(m_md, out, &length) == 1)
            m_digest.assign(reinterpret_cast<const char*>(out), length);
    }
    return m_digest;
}

std::string Sha256State::hex()
{
    static const char digits[] = "0123456789abcdef";
    const std::string& bytes = digest();
    std::string text;
    text.reserve(bytes.size() * 2);
    // Unsigned, so that the shift gives an index of 0 to 15: 0xAF becomes "a", then "f".
    for (unsigned char c : bytes) {
        text.push_back(digits[c >> 4]);
        text.push_back(digits[c & 15]);
    }
    return text;
}

int64_t Sha256State::bytesHashed() { return g_bytesHashed.load(std::memory_order_relaxed); }

}  // namespace sablecrest
