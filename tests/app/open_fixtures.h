// Audio fixtures for the app tests: ffmpeg renders a short tone from a lavfi
// source, and small byte builders add ID3v2 heads and ID3v1 tails.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/user_file.h"

namespace fixtures {

// Runs ffmpeg quietly, overwriting its output; false when it fails.
// `output`, when given, receives its standard output.
inline bool runFfmpeg(const QStringList& arguments, QByteArray* output = nullptr)
{
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", QStringList{"-nostdin", "-hide_banner", "-loglevel", "error", "-y"} + arguments);
    if (!ffmpeg.waitForFinished(120000))
        return false;
    if (output)
        *output = ffmpeg.readAllStandardOutput();
    return ffmpeg.exitStatus() == QProcess::NormalExit && ffmpeg.exitCode() == 0;
}

// Renders the lavfi `source` with `codecArguments` into dir/name, without
// metadata; empty when ffmpeg fails.
inline QString renderLavfi(const QString& dir, const QString& name, const QString& source,
                           const QStringList& codecArguments)
{
    const QString path = QDir(dir).filePath(name);
    QStringList arguments{"-f", "lavfi", "-i", source, "-map_metadata", "-1"};
    arguments << codecArguments << path;
    return runFfmpeg(arguments) ? path : QString();
}

// Renders one second of a sine tone with `codecArguments` into dir/name;
// empty when ffmpeg fails.
inline QString renderTone(const QString& dir, const QString& name, const QStringList& codecArguments)
{
    return renderLavfi(dir, name, "sine=frequency=440:duration=1:sample_rate=48000", codecArguments);
}

// Makes dir/tools hold an ffmpeg and an ffprobe that append their own name,
// one line per start, to dir/tools.log and then run the real tool found on
// the current search path. Answers the folder (to put first on PATH), or an
// empty text when a tool is missing or a wrapper cannot be written.
inline QString loggingToolFolder(const QString& dir)
{
    const QString folder = QDir(dir).filePath("tools");
    if (!QDir().mkpath(folder))
        return {};
    for (const char* name : {"ffmpeg", "ffprobe"}) {
        const QString real = QStandardPaths::findExecutable(QString::fromLatin1(name));
        QFile wrapper(QDir(folder).filePath(QString::fromLatin1(name)));
        if (real.isEmpty() || !wrapper.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return {};
        wrapper.write("#!/bin/sh\necho " + QByteArray(name) + " >> '" + QFile::encodeName(folder) + ".log'\nexec '"
                      + QFile::encodeName(real) + "' \"$@\"\n");
        wrapper.close();
        if (!wrapper.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
            return {};
    }
    return folder;
}

// The starts logged by the wrappers of loggingToolFolder(dir), in order.
inline QStringList loggedToolStarts(const QString& dir)
{
    QFile log(QDir(dir).filePath("tools.log"));
    if (!log.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLatin1(log.readAll()).split('\n', Qt::SkipEmptyParts);
}

inline QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline bool writeAll(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// The first line a fake tool writes to `path` (its process number, say) as
// it starts, without the line end; empty when none came within `timeoutMs`.
// It only polls the file, so any thread may wait here.
inline QByteArray waitForLine(const QString& path, int timeoutMs = 120000)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        const QByteArray text = readAll(path);
        if (const qsizetype end = text.indexOf('\n'); end >= 0)
            return text.left(end);
        if (clock.elapsed() > timeoutMs)
            return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Sets a cancel token from a thread of its own once a fake tool has written
// its first line to `marker`, so that the cancel lands while that tool runs;
// when no line comes in time it cancels all the same, so the run ends and
// the test can say what is missing.
class CancelWhenStarted {
public:
    template <typename Token>
    CancelWhenStarted(const Token& token, const QString& marker)
        : m_thread([token, marker] {
              waitForLine(marker);
              token->store(true);
          })
    {
    }
    ~CancelWhenStarted() { join(); }
    CancelWhenStarted(const CancelWhenStarted&) = delete;
    CancelWhenStarted& operator=(const CancelWhenStarted&) = delete;
    void join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::thread m_thread;
};

inline QByteArray syncsafe(quint32 value)
{
    QByteArray out(4, '\0');
    for (int i = 0; i < 4; ++i)
        out[i] = char((value >> (7 * (3 - i))) & 0x7F);
    return out;
}

// Fixed-width integers in the byte orders the container formats use.
inline QByteArray bigEndian64(quint64 value)
{
    QByteArray out(8, '\0');
    for (int i = 7; i >= 0; --i, value >>= 8)
        out[i] = char(value & 0xFF);
    return out;
}

inline QByteArray bigEndian32(quint32 value) { return bigEndian64(value).right(4); }

inline QByteArray littleEndian32(quint32 value)
{
    QByteArray out(4, '\0');
    for (int i = 0; i < 4; ++i, value >>= 8)
        out[i] = char(value & 0xFF);
    return out;
}

inline QByteArray littleEndian64(quint64 value)
{
    return littleEndian32(quint32(value)) + littleEndian32(quint32(value >> 32));
}

// An ID3v2.3 tag (no flags) holding one Latin-1 TIT2 frame and some padding.
inline QByteArray id3v23Title(const QByteArray& title, int padding = 32)
{
    const QByteArray body = QByteArray(1, '\0') + title;
    const QByteArray frame = "TIT2" + bigEndian32(quint32(body.size())) + QByteArray(2, '\0') + body;
    const QByteArray frames = frame + QByteArray(padding, '\0');
    return QByteArray("ID3\x03\x00\x00", 6) + syncsafe(quint32(frames.size())) + frames;
}

// An ID3v2.2 tag holding one Latin-1 TT2 frame and some padding: a tag the
// document converts before it can be edited.
inline QByteArray legacyV22Tag(const QByteArray& title)
{
    const QByteArray body = QByteArray(1, '\0') + title;
    const QByteArray frames = "TT2" + QByteArray(2, '\0') + char(body.size()) + body + QByteArray(16, '\0');
    return QByteArray("ID3\x02\x00\x00", 6) + syncsafe(quint32(frames.size())) + frames;
}

// An ID3v2.4 header announcing a footer, with one UTF-8 TIT2 frame.
inline QByteArray id3v24WithFooter(const QByteArray& title)
{
    const QByteArray body = QByteArray(1, '\x03') + title;
    const QByteArray frames = "TIT2" + syncsafe(quint32(body.size())) + QByteArray(2, '\0') + body;
    const QByteArray size = syncsafe(quint32(frames.size()));
    return QByteArray("ID3\x04\x00\x10", 6) + size + frames + QByteArray("3DI\x04\x00\x10", 6) + size;
}

// A 128-byte ID3v1.1 tail.
inline QByteArray id3v1Tail(const QByteArray& title, int track = 7)
{
    auto field = [](const QByteArray& text, int width) { return text.left(width).leftJustified(width, '\0'); };
    QByteArray tail = "TAG" + field(title, 30) + field("Tail Artist", 30) + field("Tail Album", 30) + "1999"
                      + field("comment", 28) + QByteArray(1, '\0') + QByteArray(1, char(track));
    tail.append(char(13));  // genre
    return tail;
}

// Lets whatever waits on the FIFO at `path` go on: both of its ends opened
// at once, which never waits.
inline void releaseFifo(const QByteArray& path)
{
    const int ends = ::open(path.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (ends >= 0)
        ::close(ends);
}

// The names of the folder's entries opened while it was watched.
class OpenWatch {
public:
    explicit OpenWatch(const QString& folder)
    {
        m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_fd >= 0)
            ::inotify_add_watch(m_fd, QFile::encodeName(folder).constData(), IN_OPEN);
    }
    ~OpenWatch()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool valid() const { return m_fd >= 0; }
    QStringList opened()
    {
        QStringList names;
        alignas(inotify_event) char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0)
                    names.append(QString::fromLocal8Bit(event->name));
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
        names.removeDuplicates();
        return names;
    }

private:
    int m_fd = -1;
};

// Hands every event of the inotify instance `fd` (taken over, closed at the
// end) to `handler`, on a thread of its own, while it lives.
class InotifyThread {
public:
    InotifyThread(int fd, std::function<void(const inotify_event&)> handler) : m_fd(fd), m_handler(std::move(handler))
    {
        if (m_fd < 0)
            return;
        m_thread = std::thread([this] {
            alignas(inotify_event) char buffer[65536];
            while (!m_stop.load()) {
                pollfd ready{m_fd, POLLIN, 0};
                if (::poll(&ready, 1, 20) <= 0)
                    continue;
                const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
                for (ssize_t offset = 0; offset < n;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                    offset += ssize_t(sizeof(inotify_event) + event->len);
                    m_handler(*event);
                }
            }
        });
    }
    ~InotifyThread()
    {
        m_stop.store(true);
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    InotifyThread(const InotifyThread&) = delete;
    InotifyThread& operator=(const InotifyThread&) = delete;

    bool running() const { return m_thread.joinable(); }

private:
    int m_fd = -1;
    std::function<void(const inotify_event&)> m_handler;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// While it lives, it stands in for someone else who may write `folder`:
// it watches the folder (inotify, on a thread of its own) and puts a
// symbolic link in the place of every new staging entry there (a name that
// begins ".sablecrest-"): a link to the file `elsewhereFile` is renamed over
// a file at once (or, with `hardLinks`, another name of that file itself),
// and a link to the folder `elsewhereFolder` trades names with a folder (a
// link cannot be renamed over a folder). The links are made in `scratch`,
// on the same file system, where each folder put aside stays.
class StagingSwapWatch {
public:
    StagingSwapWatch(const QString& folder, const QString& elsewhereFile, const QString& elsewhereFolder,
                     const QString& scratch, bool hardLinks = false)
        : m_hardLinks(hardLinks), m_folder(QFile::encodeName(folder)), m_file(QFile::encodeName(elsewhereFile)),
          m_inner(QFile::encodeName(elsewhereFolder)), m_scratch(QFile::encodeName(scratch))
    {
        const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd >= 0 && ::inotify_add_watch(fd, m_folder.constData(), IN_CREATE) < 0) {
            ::close(fd);
            return;
        }
        m_events = std::make_unique<InotifyThread>(fd, [this](const inotify_event& event) {
            if (event.len > 0 && (event.mask & IN_ISDIR) == 0 && isStaging(event.name)) {
                swap(event.name, false);
                // An open held by holdOpensUntilSwapped looks again.
                std::lock_guard<std::mutex> waking(m_waiting);
                m_swapped.notify_all();
            }
        });
    }
    ~StagingSwapWatch()
    {
        if (m_holding)
            sablecrest::platform::setUserFileOpenHook({});
        m_events.reset();
    }
    StagingSwapWatch(const StagingSwapWatch&) = delete;
    StagingSwapWatch& operator=(const StagingSwapWatch&) = delete;

    bool valid() const { return m_events && m_events->running(); }
    // How many staging names have had a link put in their place.
    int swaps() const { return m_swaps.load(); }

    // From now on every open through platform::openUserFile (by name, or
    // relative to the descriptor of any folder but the watched one, such as
    // a folder the route reads) first puts its link at each staging folder
    // there that has none yet, and waits, within a generous bound, until
    // each staging file has its link too: whatever the route does next meets
    // the links. Folders are linked only here, and never at an open inside
    // the watched folder itself, so that a route always gets to open the
    // folder it has just made there.
    void holdOpensUntilSwapped()
    {
        m_holding = true;
        struct stat watched {};
        if (::stat(m_folder.constData(), &watched) != 0)
            return;
        sablecrest::platform::setUserFileOpenHook([this, watched](int folder, const char*) {
            struct stat at {};
            if (folder != AT_FDCWD
                && (::fstat(folder, &at) != 0 || (at.st_dev == watched.st_dev && at.st_ino == watched.st_ino)))
                return;
            std::unique_lock<std::mutex> waiting(m_waiting);
            m_swapped.wait_for(waiting, std::chrono::seconds(60), [this] { return !swapFoldersAndFindFiles(); });
        });
    }

private:
    static bool isStaging(const char* name) { return std::strncmp(name, ".sablecrest-", 12) == 0; }

    // Puts the link in the place of `name`, unless one is there already;
    // one swap at a time.
    void swap(const char* name, bool folder)
    {
        std::lock_guard<std::mutex> hold(m_swapping);
        const QByteArray entry = m_folder + '/' + name;
        struct stat info {};
        if (::lstat(entry.constData(), &info) != 0 || S_ISLNK(info.st_mode) || (!folder && info.st_nlink > 1))
            return;
        const QByteArray link = m_scratch + "/link-" + QByteArray::number(m_swaps.load());
        const bool made = folder || !m_hardLinks ? ::symlink((folder ? m_inner : m_file).constData(), link.constData()) == 0
                                                 : ::link(m_file.constData(), link.constData()) == 0;
        if (!made)
            return;
        const int swapped = folder ? ::renameat2(AT_FDCWD, link.constData(), AT_FDCWD, entry.constData(),
                                                 RENAME_EXCHANGE)
                                   : ::rename(link.constData(), entry.constData());
        if (swapped == 0)
            ++m_swaps;
        else
            ::unlink(link.constData());
    }

    // Swaps every staging folder without its link; true while a staging
    // file still has none.
    bool swapFoldersAndFindFiles()
    {
        DIR* entries = ::opendir(m_folder.constData());
        if (entries == nullptr)
            return false;
        std::vector<QByteArray> folders;
        bool files = false;
        while (const dirent* entry = ::readdir(entries)) {
            struct stat info {};
            if (!isStaging(entry->d_name)
                || ::fstatat(::dirfd(entries), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (S_ISDIR(info.st_mode))
                folders.emplace_back(entry->d_name);
            else if (!S_ISLNK(info.st_mode) && !(m_hardLinks && info.st_nlink > 1))
                files = true;
        }
        ::closedir(entries);
        for (const QByteArray& name : folders)
            swap(name.constData(), true);
        return files;
    }

    bool m_hardLinks = false;
    QByteArray m_folder;
    QByteArray m_file;
    QByteArray m_inner;
    QByteArray m_scratch;
    bool m_holding = false;
    std::mutex m_swapping;
    std::mutex m_waiting;
    std::condition_variable m_swapped;
    std::atomic<int> m_swaps{0};
    // Last: its thread ends before anything it uses goes.
    std::unique_ptr<InotifyThread> m_events;
};

// What a file holds and its mode bits, to show that nothing changed it.
struct FileState {
    QByteArray bytes;
    mode_t mode = 0;
    bool operator==(const FileState& other) const { return bytes == other.bytes && mode == other.mode; }
};

inline FileState fileState(const QString& path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return {};
    return {readAll(path), mode_t(info.st_mode & 07777)};
}

// What lies outside a destination folder for StagingSwapWatch to link to
// (a 33-byte text file of mode 0640, and a folder holding one file) and the
// folder for its links, all under `root`.
struct OutsideFiles {
    QString file;
    QString folder;
    QString kept;
    QString scratch;
    FileState fileBefore;
    FileState keptBefore;

    explicit OutsideFiles(const QString& root)
        : file(root + "/notes.txt"), folder(root + "/folder"), kept(folder + "/kept.txt"), scratch(root + "/scratch")
    {
        QDir().mkpath(folder);
        QDir().mkpath(scratch);
        writeAll(file, "notes that belong somewhere else\n");
        ::chmod(QFile::encodeName(file).constData(), 0640);
        writeAll(kept, "kept");
        fileBefore = fileState(file);
        keptBefore = fileState(kept);
    }

    // True when the file and the folder hold what they held, and no more.
    bool unchanged() const
    {
        return fileBefore.bytes.size() == 33 && fileState(file) == fileBefore && fileState(kept) == keptBefore
               && QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
                      == QStringList{"kept.txt"};
    }
};

// What somebody who can write a folder does to a name this program made
// there: puts a symbolic link to `target` (a file or a folder elsewhere) in
// its place, atomically. A file at the name is replaced by the link; a
// folder is exchanged with it, and left beside as "<name>.moved". True when
// the link is in place.
inline bool swapInLink(const QString& name, const QString& target)
{
    const QByteArray at = QFile::encodeName(name);
    const QByteArray link = at + ".swap";
    const QByteArray moved = at + ".moved";
    if (::symlink(QFile::encodeName(target).constData(), link.constData()) != 0)
        return false;
    struct stat info {};
    if (::lstat(at.constData(), &info) == 0 && S_ISDIR(info.st_mode))
        return ::renameat2(AT_FDCWD, link.constData(), AT_FDCWD, at.constData(), RENAME_EXCHANGE) == 0
               && ::rename(link.constData(), moved.constData()) == 0;
    return ::rename(link.constData(), at.constData()) == 0;
}

// The bytes and mode bits of a file, to tell that nothing changed it.
inline QString contentAndMode(const QString& path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return {};
    return QString::number(info.st_mode & 07777, 8) + QLatin1Char(' ') + QString::fromLatin1(readAll(path).toHex());
}

// Every entry beneath `folder` with its bytes and mode, sorted: equal
// before and after when nothing there changed.
inline QStringList treeState(const QString& folder)
{
    QStringList seen;
    QDirIterator walk(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString path = walk.next();
        seen << QDir(folder).relativeFilePath(path) + QLatin1Char(' ') + contentAndMode(path);
    }
    seen.sort();
    return seen;
}

}  // namespace fixtures
