#pragma once

// SHA-256 of file contents and byte strings. Every content hash of the
// application goes through this one class, which runs OpenSSL's EVP digest
// (it uses the processor's SHA instructions where there are any, several
// times faster than a portable implementation).

#include <QByteArray>
#include <QByteArrayView>

#include <memory>

namespace sablecrest {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void addData(QByteArrayView bytes);
    // The 32-byte digest of everything added. The first call finishes the
    // hash; later calls answer the same digest and further data is ignored.
    // Empty if the digest could not be computed, which no comparison matches.
    QByteArray result();

    static QByteArray hash(QByteArrayView bytes);

    // Bytes added to every hash of this process so far (benchmarks report
    // how much of a job's time went into hashing).
    static qint64 bytesHashed();

private:
    struct Context;
    std::unique_ptr<Context> d;
};

}  // namespace sablecrest
