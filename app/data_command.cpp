#include "data_command.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/user_file.h"

namespace {

// The entry takes at most FERNLOCK_STRUCTURED_LIMIT bytes; reading one byte
// more lets a longer input reach it and be refused there, instead of being
// silently cut to a valid-looking prefix.
constexpr qsizetype kMaximumBytes = FERNLOCK_STRUCTURED_LIMIT;
constexpr qsizetype kReadLimit = kMaximumBytes + 1;
constexpr qsizetype kReadBlock = qsizetype(1) << 20;
constexpr qsizetype kInitialCapacity = qsizetype(64) << 10;

const QString kFormatMessage = QStringLiteral("--format requires json, gcf or auto");
const QString kUsageMessage = QStringLiteral("Usage: data encode|decode|stats FILE|- [--format json|gcf|auto]");

// One command-line argument: its text for matching, its bytes for opening a
// file (a file name need not be valid UTF-8).
struct Argument {
    QString text;
    QByteArray raw;
};

// A conversion builds documents of several hundred MiB from millions of small
// blocks and a few buffers of up to 64 MiB, and most of its time went into
// page faults. The command is a one-shot process, so the heap is set up for
// that once:
// - every block comes from the heap and freed memory is never returned, so a
//   large buffer released by one step is reused by the next instead of being
//   unmapped and faulted in again (glibc maps blocks above its mmap threshold
//   separately and unmaps them on release; that made a doubled input cost
//   about 2.5 times as much);
// - the heap is grown at once by a reservation marked for transparent huge
//   pages, which the kernel then faults in 2 MiB at a time as the heap reaches
//   them rather than 4 KiB at a time. Pages are still taken only when touched;
//   where huge pages are unavailable this changes nothing.
void prepareHeap() {
#if defined(__GLIBC__)
    constexpr std::size_t kReservation = std::size_t(1) << 30;
    constexpr std::uintptr_t kHugePage = std::uintptr_t(2) << 20;
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
    void* block = std::malloc(kReservation);
    if (block == nullptr) return;
    const auto start = (reinterpret_cast<std::uintptr_t>(block) + kHugePage - 1) & ~(kHugePage - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(block) + kReservation) & ~(kHugePage - 1);
    if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
    std::free(block);
#endif
}

bool formatCode(const QString& name, StructuredFormat* code) {
    if (name == QLatin1String("json")) {
        *code = FERNLOCK_FORMAT_JSON;
    } else if (name == QLatin1String("gcf")) {
        *code = FERNLOCK_FORMAT_GCF;
    } else if (name == QLatin1String("auto")) {
        *code = FERNLOCK_FORMAT_AUTO;
    } else {
        return false;
    }
    return true;
}

// Writes every byte or reports failure; short writes are continued, a closed
// reader (EPIPE, with SIGPIPE ignored) or any other error ends the attempt.
bool writeAll(int fd, const char* data, qsizetype size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(size));
        if (written < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // A non-blocking descriptor inherited from the caller: wait for room.
                pollfd waiter{fd, POLLOUT, 0};
                if (::poll(&waiter, 1, -1) < 0 && errno != EINTR) return false;
                continue;
            }
            return false;
        }
        if (written == 0) return false;
        data += written;
        size -= written;
    }
    return true;
}

// Reads up to kReadLimit bytes until end of input. Any read error, even after
// some bytes arrived, fails the whole read: a truncated text must never be
// converted as if it were the input.
bool readBounded(int fd, QByteArray* out) {
    qsizetype capacity = kInitialCapacity;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0) {
        // One spare byte so that end of file is seen without growing again.
        capacity = static_cast<qsizetype>(std::min<off_t>(info.st_size, kReadLimit - 1)) + 1;
    }
    QByteArray buffer;
    buffer.resize(capacity);
    qsizetype filled = 0;
    while (filled < kReadLimit) {
        if (filled == buffer.size()) {
            buffer.resize(std::min(kReadLimit, std::max(buffer.size() * 2, kInitialCapacity)));
        }
        const qsizetype room = std::min(buffer.size() - filled, kReadBlock);
        const ssize_t got = ::read(fd, buffer.data() + filled, static_cast<size_t>(room));
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) break;
        filled += got;
    }
    buffer.resize(filled);
    *out = std::move(buffer);
    return true;
}

// A named input must be a regular file: a FIFO would block the open until a
// writer came, and a device or socket is no document. The kind is checked
// before opening, so that no device is ever opened, and again on the opened
// descriptor, which is opened without blocking in case the path was swapped
// for a FIFO in between. A link given on the command line is followed.
bool readStructuredInput(const Argument& source, QByteArray* out) {
    if (source.text == QLatin1String("-")) return readBounded(STDIN_FILENO, out);
    struct stat info {};
    if (::stat(source.raw.constData(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    sablecrest::platform::UserFileRequest reading;
    reading.followLinks = true;
    const int fd = sablecrest::platform::openUserFile(source.raw.constData(), reading).fd;
    if (fd < 0) return false;
    const bool ok = readBounded(fd, out);
    ::close(fd);
    return ok;
}

QByteArray compactJson(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QJsonObject capabilitiesObject(const QString& tool, const QString& version) {
    QJsonObject object;
    object.insert(QStringLiteral("commands"),
                  QJsonArray{QStringLiteral("capabilities"), QStringLiteral("data encode"),
                             QStringLiteral("data decode"), QStringLiteral("data stats")});
    object.insert(QStringLiteral("dataCommandsReadOnly"), true);
    object.insert(QStringLiteral("fileMutationPolicy"),
                  QStringLiteral("Media changes require the existing reviewed, verified publication flow"));
    object.insert(QStringLiteral("formats"),
                  QJsonArray{QStringLiteral("json"), QStringLiteral("gcf"), QStringLiteral("auto")});
    object.insert(QStringLiteral("maximumBytes"), static_cast<qint64>(kMaximumBytes));
    object.insert(QStringLiteral("schemaVersion"), 1);
    object.insert(QStringLiteral("tool"), tool);
    object.insert(QStringLiteral("version"), version);
    return object;
}

QJsonObject statsObject(qint64 gcfBytes, qint64 jsonBytes) {
    QJsonObject object;
    object.insert(QStringLiteral("gcfBytes"), gcfBytes);
    object.insert(QStringLiteral("jsonBytes"), jsonBytes);
    object.insert(QStringLiteral("schemaVersion"), 1);
    object.insert(QStringLiteral("selected"),
                  gcfBytes < jsonBytes ? QStringLiteral("gcf") : QStringLiteral("json"));
    return object;
}

// Prints the result and the closing line feed (unless the bytes already end
// with one). Only a failure to write the result itself is reported.
DataCommandResult printResult(const QByteArray& bytes) {
    if (!writeAll(STDOUT_FILENO, bytes.constData(), bytes.size())) {
        return printCommandError(QStringLiteral("Cannot write stdout"), 1);
    }
    if (!bytes.endsWith('\n')) writeAll(STDOUT_FILENO, "\n", 1);
    return {true, 0};
}

// Status objects are written by Qt (keys ascending) and then handed to the
// engine, so `--format` applies to them like to converted data.
DataCommandResult printStatusObject(const QJsonObject& object, StructuredFormat format) {
    const QByteArray bytes = convertStructuredBytes(compactJson(object), format);
    if (bytes.isEmpty()) return printCommandError(QStringLiteral("Cannot encode selected format"), 1);
    return printResult(bytes);
}

// Sink of the stats conversions, which need only the length of each form.
void recordStructuredLength(const char*, uint64_t length, void* context) {
    *static_cast<qint64*>(context) = static_cast<qint64>(length);
}

// Length of the engine's transcoding of `input` into `format`; 0 on any
// failure (a conversion that succeeds is never empty).
qint64 convertedLength(const QByteArray& input, StructuredFormat format) {
    qint64 length = 0;
    if (!fernlock_structured_transcode(input.constData(), static_cast<uint64_t>(input.size()), format,
                                       recordStructuredLength, &length)) {
        return 0;
    }
    return length;
}

// The stats object needs the lengths of the JSON and the GCF form of the
// input, so exactly those two conversions are made. The conversion in the
// requested format only decides whether the input is accepted, and one of the
// two already answers that: the engine is deterministic, and JSON and the
// automatic format fail for the same inputs (undecodable, or over the limit as
// JSON), since the automatic format falls back to JSON.
DataCommandResult runStats(const QByteArray& input, StructuredFormat format) {
    const QString invalid = QStringLiteral("Invalid or oversized JSON/generic GCF input");
    qint64 jsonBytes = 0;
    qint64 gcfBytes = 0;
    if (format == FERNLOCK_FORMAT_GCF) {
        gcfBytes = convertedLength(input, FERNLOCK_FORMAT_GCF);
        if (gcfBytes == 0) return printCommandError(invalid, 1);
        jsonBytes = convertedLength(input, FERNLOCK_FORMAT_JSON);
        if (jsonBytes == 0) return printCommandError(invalid, 1);
    } else {
        jsonBytes = convertedLength(input, FERNLOCK_FORMAT_JSON);
        if (jsonBytes == 0) return printCommandError(invalid, 1);
        gcfBytes = convertedLength(input, FERNLOCK_FORMAT_GCF);
        if (gcfBytes == 0) return printCommandError(QStringLiteral("Input cannot round-trip as GCF"), 1);
    }
    return printStatusObject(statsObject(gcfBytes, jsonBytes), format);
}

DataCommandResult runData(const QString& action, const Argument& source, StructuredFormat format) {
    QByteArray input;
    if (!readStructuredInput(source, &input)) {
        return printCommandError(QStringLiteral("Cannot read structured input"), 1);
    }
    if (action == QLatin1String("stats")) return runStats(input, format);
    const QByteArray converted = convertStructuredBytes(input, format);
    if (converted.isEmpty()) {
        return printCommandError(QStringLiteral("Invalid or oversized JSON/generic GCF input"), 1);
    }
    return printResult(converted);
}

}  // namespace

void appendStructuredBytes(const char* data, uint64_t length, void* context) {
    auto* target = static_cast<QByteArray*>(context);
    // The engine's output never exceeds its 64 MiB limit, well inside qsizetype.
    *target = QByteArray(data, static_cast<qsizetype>(length));
}

QByteArray convertStructuredBytes(const QByteArray& input, StructuredFormat format) {
    QByteArray output;
    if (!fernlock_structured_transcode(input.constData(), static_cast<uint64_t>(input.size()), format,
                                       appendStructuredBytes, &output)) {
        return QByteArray();
    }
    return output;
}

DataCommandResult printCommandError(const QString& message, int exitCode) {
    QJsonObject object;
    object.insert(QStringLiteral("message"), message);
    object.insert(QStringLiteral("schemaVersion"), 1);
    object.insert(QStringLiteral("status"), QStringLiteral("error"));
    QByteArray line = compactJson(object);
    line.append('\n');
    writeAll(STDERR_FILENO, line.constData(), line.size());
    return {true, exitCode};
}

DataCommandResult runDataCommand(int argc, char** argv, const QString& tool, const QString& version) {
    if (argc < 2 || argv == nullptr || argv[1] == nullptr) return {false, 0};
    const bool isData = std::strcmp(argv[1], "data") == 0;
    if (!isData && std::strcmp(argv[1], "capabilities") != 0) return {false, 0};

    // A reader that goes away must turn into "Cannot write stdout", not a
    // silent death by signal.
    std::signal(SIGPIPE, SIG_IGN);
    prepareHeap();

    QList<Argument> arguments;
    for (int i = 2; i < argc && argv[i] != nullptr; ++i) {
        const QByteArray raw(argv[i]);
        arguments.append(Argument{QString::fromUtf8(raw), raw});
    }

    QString action = QStringLiteral("capabilities");
    if (isData) action = arguments.isEmpty() ? QString() : arguments.takeFirst().text;

    QString formatName = action == QLatin1String("encode") ? QStringLiteral("gcf") : QStringLiteral("json");
    const auto option = std::find_if(arguments.begin(), arguments.end(), [](const Argument& argument) {
        return argument.text == QLatin1String("--format");
    });
    if (option != arguments.end()) {
        const qsizetype at = option - arguments.begin();
        if (at + 1 >= arguments.size()) return printCommandError(kFormatMessage, 2);
        formatName = arguments.at(at + 1).text;
        arguments.remove(at, 2);
    }
    StructuredFormat format = FERNLOCK_FORMAT_JSON;
    if (!formatCode(formatName, &format)) return printCommandError(kFormatMessage, 2);

    if (!isData) {
        if (!arguments.isEmpty()) {
            return printCommandError(QStringLiteral("capabilities accepts only --format"), 2);
        }
        return printStatusObject(capabilitiesObject(tool, version), format);
    }

    const bool knownAction = action == QLatin1String("encode") || action == QLatin1String("decode") ||
                             action == QLatin1String("stats");
    if (!knownAction || arguments.size() != 1) return printCommandError(kUsageMessage, 2);
    return runData(action, arguments.first(), format);
}
