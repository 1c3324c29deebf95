#pragma once

// A file of a user's folder that one job reads through one descriptor, from
// its first read to its last step: an open, a review (whose proof copy reads
// the same descriptor as its open), a write or a copy. The file's identity,
// version and hash come from that descriptor, never from the name at each
// step; the name is only asked whether it still holds the file.
//
// Whether bytes read earlier are still the file's bytes is told by a read
// lease taken on the descriptor before anything of the file is read. The
// system grants none while any program holds the file open for writing or
// mapped writable, and breaks it at the first later open for writing (or
// truncation), so while the lease stays unbroken nobody has written the
// file since it was taken. The file's version (size and times) cannot tell
// that: a write through a shared writable mapping moves no timestamp. Where
// no lease is held (not granted, broken, a file system without leases), a
// job proves the bytes by their hash, taken so that it spans what it protects.
// A break only tells that another program opened the file for writing: the
// job lets go of the lease at once, so that program goes on, and goes on
// itself with the hashes; a replacement asks for the lease again before it
// takes the file's name (see replacedAs).

#include <QFile>
#include <QString>

#include <optional>

#include <sys/stat.h>

#include "core/file_records.h"
#include "core/lease_watch.h"
#include "platform/file_publish.h"
#include "platform/user_file.h"

namespace sablecrest {

class HeldSource {
public:
    HeldSource() = default;
    ~HeldSource();
    HeldSource(const HeldSource&) = delete;
    HeldSource& operator=(const HeldSource&) = delete;

    // Opens `path` for reading without waiting and never through a link, and
    // keeps only a regular file (with `expected`, only that very file); see
    // platform/user_file.h. `found` (when given) receives what the open
    // found. False when refused.
    bool open(const QString& path, const platform::ExpectedFile* expected = nullptr,
              platform::UserFile* found = nullptr);
    bool isOpen() const { return m_file.isOpen(); }

    // Takes the read lease on the open file, where one can be granted, and
    // watches it until release() or destruction: a break is let go of at
    // once, so the other program waits only a few milliseconds. Called
    // before anything of the file is read.
    void hold();
    // Lets go of the lease and its watch; the file stays open.
    void release();

    QFile& file() { return m_file; }
    // The file's status as the open found it.
    const struct stat& info() const { return m_info; }
    platform::ExpectedFile identity() const { return platform::ExpectedFile::identityOf(m_info); }
    // The name by which the tools this process starts read this very file.
    QString descriptorPath() const;

    // True while the lease taken by hold() is held: nothing can have written
    // the file since hold(). False once it broke, and where none was granted.
    bool undisturbed();

    // The SHA-256 of the whole file (`size` bytes) read through the
    // descriptor from its start, in blocks of at most 1 MiB with the token
    // read before each; nothing when cancelled, when the read fails or when
    // the file is not `size` bytes long.
    std::optional<QByteArray> hash(qint64 size, const CancelToken& token);

    // True when the name `path` itself (no link followed) holds this file.
    bool namedBy(const QString& path) const;

    // What the replacement of this file under its name `path` checks at the
    // exchange: `version` (which must outlive the answer; its device and
    // inode are this file's), that `path` still names this very file, and
    // that the bytes are still those hashing to `sha256` (`size` bytes):
    // while the lease taken by hold() stays unbroken, it vouches for them.
    // Otherwise the lease is asked for again right before the exchange:
    // granted, the file is hashed under it and the replacement published
    // under it; refused because a program holds the file open for writing,
    // it is asked again for a short while, and then the file is hashed once
    // more to tell a change from a program that only has the file open (or
    // that keeps opening it, breaking every lease before its hash was
    // whole); not to be had at all (a file system without leases), the
    // replaced file is hashed once the names are exchanged. While it waits,
    // `token` ends the wait (a Cancelled proof), and another file put at
    // `path` ends it as a change.
    platform::ReplacedFile replacedAs(const QString& path, const platform::FileVersion& version, qint64 size,
                                      const QByteArray& sha256, const CancelToken& token);

private:
    QFile m_file;
    struct stat m_info {};
    platform::SourceLease m_lease;
    bool m_leased = false;
    std::optional<LeaseWatch> m_watch;
};

}  // namespace sablecrest
