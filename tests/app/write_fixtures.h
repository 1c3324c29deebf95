// Fixture helper shared by the write tests: a fresh copy of a fixture file,
// opened the way the document opens it.
#pragma once

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <thread>
#include <unistd.h>

#include "core/file_records.h"
#include "core/media_write.h"
#include "core/open_file.h"

namespace fixtures {

// Copies `fixture` to `work` (replacing an earlier copy), gives it
// `permissions` and opens it; an empty snapshot when any step fails.
inline sablecrest::FileSnapshot openFreshCopy(const QString& fixture, const QString& work,
                                  QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner)
{
    QDir().mkpath(QFileInfo(work).path());
    QFile::remove(work);
    if (!QFile::copy(fixture, work))
        return {};
    QFile::setPermissions(work, permissions);
    const sablecrest::FileResult opened = sablecrest::openAudioFile(work, sablecrest::makeCancelToken());
    if (!opened.ok)
        qWarning("open failed: %s", qPrintable(opened.message));
    return opened.snapshot;
}

// Hooks that let every stage of a write run and set `token` as the write
// reaches `stage`: the user's cancel at that very moment.
inline sablecrest::MediaWriteHooks cancelAt(sablecrest::MediaWriteStage stage, const sablecrest::CancelToken& token)
{
    sablecrest::MediaWriteHooks hooks;
    hooks.beforeStage = [stage, token](sablecrest::MediaWriteStage current) {
        if (current == stage)
            token->store(true);
        return true;
    };
    return hooks;
}

// Staging files and writer locks in `dir`: what a finished write must not
// leave behind.
inline QStringList leftovers(const QString& dir)
{
    return QDir(dir).entryList({".sablecrest-*", "*.sablecrest.lock"}, QDir::Files | QDir::Hidden | QDir::System);
}

// The published backups of `path`, by name.
inline QStringList backupsOf(const QString& path)
{
    const QFileInfo info(path);
    return info.dir().entryList({info.fileName() + ".sablecrest-backup-*"}, QDir::Files | QDir::Hidden);
}

// True for sourceName.sablecrest-backup-yyyyMMdd-HHmmss-zzz-<8 lowercase hex>.bak.
inline bool isBackupName(const QString& name, const QString& sourceName)
{
    const QString prefix = sourceName + ".sablecrest-backup-";
    if (!name.startsWith(prefix) || !name.endsWith(".bak"))
        return false;
    const QStringList parts = name.mid(prefix.size(), name.size() - prefix.size() - 4).split('-');
    if (parts.size() != 4 || parts[3].size() != 8)
        return false;
    for (const QChar c : parts[3])
        if (!c.isDigit() && (c < QLatin1Char('a') || c > QLatin1Char('f')))
            return false;
    return QDateTime::fromString(parts[0] + parts[1] + parts[2], "yyyyMMddHHmmsszzz").isValid();
}

// A file name of exactly `bytes` UTF-8 bytes ending in "." `suffix`: `unit`
// (one character) repeated, then as many "x" as make up the rest.
inline QString nameOfBytes(int bytes, const QString& unit, const QString& suffix)
{
    const QString ending = QLatin1Char('.') + suffix;
    const int unitBytes = int(unit.toUtf8().size());
    const int room = bytes - int(ending.toUtf8().size());
    return unit.repeated(room / unitBytes) + QString(room % unitBytes, QLatin1Char('x')) + ending;
}

// Sets or clears the immutable flag of a file or folder: no one, the
// superuser included, may write an immutable file or create a file in an
// immutable folder.
inline bool setImmutable(const QString& path, bool immutable)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
}

// Takes away this process's right to write the file `path`, the way a user
// meets a file they may only read: the superuser, whom permission bits do not
// stop, makes it immutable; anyone else takes away the write bits. False
// (with the reason in `skip`) when this user cannot be stopped.
inline bool lockFile(const QString& path, QString& skip)
{
    if (::geteuid() == 0 ? !setImmutable(path, true)
                         : !QFile::setPermissions(path, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther)) {
        skip = QStringLiteral("cannot take away the right to write ") + path;
        return false;
    }
    QFile probe(path);
    if (probe.open(QIODevice::Append)) {
        skip = QStringLiteral("file rights do not stop this user");
        return false;
    }
    return true;
}

// Gives the right to write `path` back after lockFile.
inline void unlockFile(const QString& path)
{
    if (::geteuid() == 0)
        setImmutable(path, false);
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
}

// Another program that changes a file by opening it for writing, from inside
// a write (a hook, the durable-step seam). While the write holds its lease on
// the file, that open waits in the kernel until the write lets go of the
// lease, which a watcher beside the write does within milliseconds of the
// break. The change begins with an open for writing that does not wait,
// which tells whether the lease was held; when that open is refused, the
// change runs on a thread of its own, waiting as the other program would,
// and the hook goes on once it is made, as the other program's change is
// made before the write's next step; otherwise it runs at once.
class OtherWriter {
public:
    OtherWriter() = default;
    OtherWriter(const OtherWriter&) = delete;
    OtherWriter& operator=(const OtherWriter&) = delete;

    // Starts `change` of `path`; only the first call does anything.
    void start(const QString& path, std::function<bool()> change)
    {
        if (m_started.exchange(true))
            return;
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        m_waited = fd < 0 && errno == EAGAIN;
        if (fd >= 0)
            ::close(fd);
        if (!m_waited) {
            m_made = change();
            return;
        }
        std::thread([this, change = std::move(change)] { m_made = change(); }).join();
    }
    bool started() const { return m_started; }
    // True when the change had to wait for the write to let go of the file.
    bool waited() const { return m_waited; }
    // True when the change was made.
    bool finish() const { return m_made; }

private:
    std::atomic<bool> m_started = false;
    std::atomic<bool> m_waited = false;
    std::atomic<bool> m_made = false;
};

// Another program that holds a file mapped for writing and changes it
// through the mapping. No lease is granted on a file mapped writable. Its
// first store dirties the page of the byte it changes later (on ext4 that
// store stamps the file's times, as its page is made writable); the change
// itself, a store to a page already dirty, moves no timestamp there, and
// none on tmpfs ever: nothing but the bytes tells it.
class MappedWriter {
public:
    // Maps `path` and dirties the page of `at`.
    MappedWriter(const QString& path, qint64 at) : m_at(at)
    {
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
        struct stat info {};
        if (fd < 0 || ::fstat(fd, &info) != 0 || at < 0 || at >= info.st_size) {
            if (fd >= 0)
                ::close(fd);
            return;
        }
        m_size = size_t(info.st_size);
        void* mapped = ::mmap(nullptr, m_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (mapped == MAP_FAILED)
            return;
        m_bytes = static_cast<volatile char*>(mapped);
        m_bytes[m_at] = m_bytes[m_at];
    }
    ~MappedWriter()
    {
        if (m_bytes)
            ::munmap(const_cast<char*>(m_bytes), m_size);
    }
    MappedWriter(const MappedWriter&) = delete;
    MappedWriter& operator=(const MappedWriter&) = delete;

    bool mapped() const { return m_bytes != nullptr; }
    // Stores `byte` at `at` through the mapping; only the first call does.
    void change(char byte)
    {
        if (m_bytes && !m_changed.exchange(true))
            m_bytes[m_at] = byte;
    }
    bool changed() const { return m_changed; }

private:
    volatile char* m_bytes = nullptr;
    size_t m_size = 0;
    qint64 m_at = 0;
    std::atomic<bool> m_changed = false;
};

// True when `folder` lies on tmpfs.
inline bool onTmpfs(const QString& folder)
{
    struct statfs system {};
    return ::statfs(QFile::encodeName(folder).constData(), &system) == 0 && system.f_type == 0x01021994;
}

}  // namespace fixtures
