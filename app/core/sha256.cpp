/*
 * Gives Qt code the hash of Sha256State: byte views are passed on as pointer and length, and the
 * digest string comes back as a QByteArray. An empty digest, the sign of failure, stays empty.
 */
#include "core/sha256.h"

#include "core/sha256_state.h"

namespace sablecrest {

struct Sha256::Context {
    Sha256State state;
};

Sha256::Sha256() : d(std::make_unique<Context>()) {}

Sha256::~Sha256() = default;

void Sha256::addData(QByteArrayView bytes)
{
    d->state.add(bytes.data(), static_cast<size_t>(bytes.size()));
}

QByteArray Sha256::result()
{
    const std::string& digest = d->state.digest();
    // Copies the bytes, so the returned array does not depend on this object's lifetime.
    return QByteArray(digest.data(), static_cast<qsizetype>(digest.size()));
}

qint64 Sha256::bytesHashed() { return Sha256State::bytesHashed(); }

QByteArray Sha256::hash(QByteArrayView bytes)
{
    Sha256 sha;
    sha.addData(bytes);
    return sha.result();
}

}  // namespace sablecrest
