#pragma once

// The SHA-256 state behind every content hash of the application, in plain
// C++ (OpenSSL's EVP digest) so that code without Qt, such as the in-process
// audio readings, hashes through it too. Sha256 (core/sha256.h) wraps it.

#include <cstddef>
#include <cstdint>
#include <string>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace sablecrest {

class Sha256State {
public:
    Sha256State();
    ~Sha256State();
    Sha256State(const Sha256State&) = delete;
    Sha256State& operator=(const Sha256State&) = delete;

    void add(const void* data, size_t size);
    // The 32-byte digest of everything added. The first call finishes the
    // hash; later calls answer the same digest and further data is ignored.
    // Empty if the digest could not be computed, which no comparison matches.
    const std::string& digest();
    // The digest as 64 lowercase hexadecimal digits (empty on failure).
    std::string hex();

    // Bytes added to every hash of this process so far.
    static int64_t bytesHashed();

private:
    EVP_MD_CTX* m_md = nullptr;
    bool m_failed = false;
    bool m_finished = false;
    std::string m_digest;
};

}  // namespace sablecrest
