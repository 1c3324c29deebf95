#include "core/sha256.h"

#include <openssl/evp.h>

#include <atomic>
#include <new>

namespace sablecrest {

namespace {

std::atomic<qint64> g_bytesHashed{0};

}  // namespace

struct Sha256::Context {
    EVP_MD_CTX* md = nullptr;
    bool failed = false;
    bool finished = false;
    QByteArray digest;

    ~Context() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : d(std::make_unique<Context>())
{
    d->md = EVP_MD_CTX_new();
    if (d->md == nullptr) throw std::bad_alloc();
    d->failed = EVP_DigestInit_ex(d->md, EVP_sha256(), nullptr) != 1;
}

Sha256::~Sha256() = default;

void Sha256::addData(QByteArrayView bytes)
{
    if (d->finished || d->failed || bytes.isEmpty()) return;
    d->failed = EVP_DigestUpdate(d->md, bytes.data(), static_cast<size_t>(bytes.size())) != 1;
    g_bytesHashed.fetch_add(bytes.size(), std::memory_order_relaxed);
}

QByteArray Sha256::result()
{
    if (!d->finished) {
        d->finished = true;
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (!d->failed && EVP_DigestFinal_ex(d->md, out, &length) == 1) {
            d->digest = QByteArray(reinterpret_cast<const char*>(out), static_cast<qsizetype>(length));
        }
    }
    return d->digest;
}

qint64 Sha256::bytesHashed() { return g_bytesHashed.load(std::memory_order_relaxed); }

QByteArray Sha256::hash(QByteArrayView bytes)
{
    Sha256 sha;
    sha.addData(bytes);
    return sha.result();
}

}  // namespace sablecrest
