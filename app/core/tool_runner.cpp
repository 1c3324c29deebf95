/*
 * Gives an external tool private link names for files that are already open, runs it under bounds,
 * and puts the users' paths back into its error text. Files are added first: each add ends in
 * adopt(), which takes over a descriptor, links to it and records it. The recorded inputs then
 * serve format detection, the child's set-up through prepare() and the rewriting of messages. Both
 * public run functions meet in one polling loop, where a null stream pointer means that standard
 * output is collected. The ToolInputs object must outlive the run, since its destructor closes the
 * descriptors behind the links.
 */
#include "core/tool_runner.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#include "avmedia/inspection.h"
#include "platform/child_process.h"
#include "platform/owned_staging.h"

namespace sablecrest {

QString findTool(const QString& name)
{
    return QStandardPaths::findExecutable(name);
}

QString identifiedDemuxer(int fd, const QString& given)
{
    av::Source source;
    source.descriptor = fd;
    // Only the part after the last dot counts, in lower case: "Track.FLAC" gives "flac", and a
    // name without a dot gives an empty hint.
    source.container = QFileInfo(given).suffix().toLower().toStdString();
    return QString::fromStdString(av::identify(source));
}

namespace {

// The extension the private name keeps: the file's own, when it is a plain
// one (letters and digits, as every audio extension is); else none.
QString plainExtension(const QString& path)
{
    const QString suffix = QFileInfo(path).suffix();
    // The suffix goes into the name of a link, so one that is long or has other characters is
    // dropped whole rather than trimmed. "take.1.FLAC" yields ".FLAC" with its case kept, while
    // "song.m p3" yields nothing.
    if (suffix.isEmpty() || suffix.size() > 16)
        return {};
    for (const QChar c : suffix)
        if (c.unicode() > 127 || !c.isLetterOrNumber())
            return {};
    return QLatin1Char('.') + suffix;
}

// The name of a run's private folder in `temporary`, made once for each
// temporary folder: the folder is swept of dead runs' folders (as the
// start-up sweep does too) and recorded for this run the first time only,
// not on every run of a tool. The temporary folder itself is asked for at
// every run, so that a change of TMPDIR is followed. Empty, with `failure`
// set, where no private folder can be had there.
QString inputFolderTemplate(const QString& temporary, QString& failure)
{
    static std::mutex guard;
    static QString folder;
    static QString name;
    const std::lock_guard<std::mutex> hold(guard);
    // A failed attempt leaves the name empty, so the next call tries again even for the same
    // folder. A successful name is reused until the temporary folder changes, and `failure` is
    // then left untouched.
    if (name.isEmpty() || folder != temporary) {
        name = platform::ownedStagingTemplate(temporary, platform::StagingKind::ToolInput, {}, &failure);
        folder = temporary;
    }
    return name;
}

}  // namespace

ToolInputs::ToolInputs() = default;

// The descriptors close in this body, before the members, and so the folder object, are destroyed.
// From here on the links lead to nothing usable.
ToolInputs::~ToolInputs()
{
    for (const Input& input : m_inputs)
        ::close(input.fd);
}

QString ToolInputs::add(const QString& path, const platform::UserFileRequest& request, platform::UserFile* opened)
{
    // The caller's request keeps its other conditions, but these three are forced, so adding an
    // input can neither create a file nor open one for writing.
    platform::UserFileRequest reading = request;
    reading.access = platform::UserFileRequest::Access::Read;
    reading.create = platform::UserFileRequest::Create::Never;
    reading.folder = false;
    platform::UserFile file = platform::openUserFile(QFile::encodeName(path).constData(), reading);
    m_folderFailure.clear();
    QString link;
    if (file.opened()) {
        // The number is the count of files recorded so far, shared by inputs and outputs: a first
        // FLAC input is "input-0.flac" and an output added next is "output-1". A failed add
        // records nothing, so its number is used again.
        link = adopt(file.fd, QFile::encodeName(QFileInfo(path).absoluteFilePath()),
                     QStringLiteral("input-%1%2").arg(m_inputs.size()).arg(plainExtension(path)), file.error);
        // adopt() may have moved the file to another descriptor, or closed it on failure, so the
        // old number must not be reported. The one handed out through `opened` still belongs to
        // this object, which closes it.
        file.fd = link.isEmpty() ? -1 : m_inputs.back().fd;
        if (link.isEmpty())
            file.status = platform::UserFileStatus::Failed;
    }
    if (opened)
        *opened = file;
    return link;
}

QString ToolInputs::add(int fd, const QString& given)
{
    m_folderFailure.clear();
    // The duplicate is asked for from 3 upwards, clear of the standard channels. It shares its
    // file offset with the caller's descriptor. A negative `fd` gives an empty name with no folder
    // failure set, so refusal() then returns the caller's own text.
    const int kept = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1) : -1;
    if (kept < 0)
        return {};
    int error = 0;
    const QString name = QStringLiteral("input-%1%2").arg(m_inputs.size()).arg(plainExtension(given));
    return adopt(kept, QFile::encodeName(given), name, error);
}

QString ToolInputs::addOutput(const platform::StagedFile& staged)
{
    m_folderFailure.clear();
    // This duplicate may land on 0, 1 or 2 when one of those is free; adopt() then moves it up.
    const int fd = staged.isOpen() ? ::fcntl(staged.fd(), F_DUPFD_CLOEXEC, 0) : -1;
    if (fd < 0)
        return {};
    int error = 0;
    return adopt(fd, QFile::encodeName(staged.path()), QStringLiteral("output-%1").arg(m_inputs.size()), error);
}

QString ToolInputs::adopt(int fd, const QByteArray& given, const QString& name, int& error)
{
    if (fd <= STDERR_FILENO) {
        // The child's standard channels take these numbers before it runs.
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        // errno is taken before close(), which could overwrite it.
        error = errno;
        ::close(fd);
        fd = moved;
        if (moved < 0)
            return {};
    }
    // The folder is made when the first file is adopted and then shared by the later ones. After a
    // failure the pointer stays null, so the next add tries again.
    if (!m_folder) {
        const QString temporary = platform::temporaryFolder();
        QString failure;
        const QString pattern = inputFolderTemplate(temporary, failure);
        QString reason;
        m_folder = pattern.isEmpty() ? nullptr : platform::makeStagingFolder(pattern, &reason);
        if (!m_folder) {
            m_folderFailure = pattern.isEmpty() ? failure : platform::temporaryFolderRefusal(temporary, reason);
            // The folder helpers report their failure as text, so a fixed error number stands in
            // for it here.
            error = EACCES;
            ::close(fd);
            return {};
        }
    }
    Input input;
    input.fd = fd;
    input.given = given;
    const QString link = m_folder->filePath(name);
    input.link = QFile::encodeName(link);
    // For descriptor 7 the target is "/proc/self/fd/7". It is resolved by whichever process opens
    // the link, so the child must hold the file under the same number as this process.
    const QByteArray target = "/proc/self/fd/" + QByteArray::number(input.fd);
    if (::symlink(target.constData(), input.link.constData()) != 0) {
        // The file was fine; the name for the tool could not be made.
        error = errno;
        m_folderFailure = platform::temporaryFolderRefusal(QFileInfo(m_folder->path()).path(),
                                                           QString::fromLocal8Bit(std::strerror(error)));
        ::close(fd);
        return {};
    }
    // Recorded only once the link exists, so every entry has a working name and add() can take the
    // last entry as its own. Growing the vector may move the entries, so a pointer from input()
    // must not be kept across another add.
    m_inputs.push_back(input);
    return link;
}

QString ToolInputs::refusal(const QString& refused) const
{
    return m_folderFailure.isEmpty() ? refused : m_folderFailure;
}

const ToolInputs::Input* ToolInputs::input(const QString& name) const
{
    // Names are compared as encoded bytes, so only the exact string that an add returned is found,
    // not another spelling of the same path.
    const QByteArray link = QFile::encodeName(name);
    for (const Input& input : m_inputs)
        if (input.link == link)
            return &input;
    return nullptr;
}

// An empty answer is remembered too, because the optional then holds an empty string: a file that
// was not recognised is not probed again. The cache is filled from const methods without a lock.
QString ToolInputs::identified(const Input& input) const
{
    // Read through the descriptor the tool will read.
    if (!input.identified)
        input.identified = identifiedDemuxer(input.fd, QFile::decodeName(input.given));
    return *input.identified;
}

QString ToolInputs::demuxer(const QString& name) const
{
    const Input* found = input(name);
    if (!found)
        return {};
    if (QString bytes = identified(*found); !bytes.isEmpty())
        return bytes;
    return QString::fromStdString(
        av::demuxerFor(QFileInfo(QFile::decodeName(found->given)).suffix().toLower().toStdString()));
}

bool ToolInputs::bytesMatchExtension(const QString& name) const
{
    const Input* found = input(name);
    // An unknown name is answered before any probing takes place.
    return found
           && av::readsContainer(identified(*found).toStdString(),
                                 QFileInfo(QFile::decodeName(found->given)).suffix().toLower().toStdString());
}

QStringList ToolInputs::formatArguments(const QString& name) const
{
    // With the demuxer "flac" the result is "-f flac -format_whitelist flac", as four separate
    // arguments.
    if (const QString found = demuxer(name); !found.isEmpty())
        return {QStringLiteral("-f"), found, QStringLiteral("-format_whitelist"), found};
    return {QStringLiteral("-format_whitelist"), QString::fromStdString(av::acceptedDemuxers())};
}

QByteArray ToolInputs::shownAsGiven(QByteArray output) const
{
    for (const Input& input : m_inputs)
        output.replace(input.link, input.given);
    return output;
}

void ToolInputs::prepare(QProcess& process, std::function<void()> alsoInChild) const
{
    // The numbers are copied before the fork so that the child need not allocate or touch this
    // object. Files added after this call are not in the copy and would be closed at exec.
    std::vector<int> fds;
    fds.reserve(m_inputs.size());
    for (const Input& input : m_inputs)
        fds.push_back(input.fd);
    // Between fork and exec: fcntl is async-signal-safe, and the vector is
    // only read there.
    platform::endWithProgram(process, [fds = std::move(fds), alsoInChild = std::move(alsoInChild)] {
        // Clearing the flags affects the child's own descriptor table only; in this process the
        // files stay close-on-exec, so other children do not inherit them.
        for (const int fd : fds)
            ::fcntl(fd, F_SETFD, 0);
        // This too runs between fork and exec, so it may use async-signal-safe calls only.
        if (alsoInChild)
            alsoInChild();
    });
}

namespace {

// Largest block read from a streaming child at a time.
constexpr qint64 kStreamBlock = 65536;

// The one process loop of every bounded run. Without `stream` standard output
// is collected whole; with it, output is streamed or dropped (see ToolStream).
ToolRun runToolProcess(const QString& program, const QStringList& arguments, const ToolBounds& bounds,
                       const CancelToken& token, const ToolStream* stream, const ToolInputs* inputs)
{
    ToolRun run;
    if (program.isEmpty()) {
        run.status = ToolStatus::Missing;
        return run;
    }
    if (isCancelled(token)) {
        run.status = ToolStatus::Cancelled;
        return run;
    }

    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    // This thread waits for the child, so the child ends with the program.
    if (inputs)
        inputs->prepare(process);
    else
        platform::endWithProgram(process);
    QElapsedTimer starting;
    starting.start();
    process.start(QIODevice::ReadWrite);
    // A false result covers both a failed start and one that is merely slow. Only the slow one
    // leaves a process behind that has to be killed and waited for.
    if (!process.waitForStarted(bounds.startMs)) {
        run.status = ToolStatus::NotStarted;
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(bounds.killWaitMs);
        }
        return run;
    }
    run.startedInMs = starting.elapsed();
    // A second clock, so that a slow start does not use up the time limit of the run.
    QElapsedTimer clock;
    clock.start();

    // The drain below divides by the frame size and reads into the block, so it may be called only
    // when this is true.
    const bool streaming = stream && stream->frameBytes > 0;
    QByteArray pending;
    QByteArray block;
    if (streaming)
        block.resize(qsizetype(kStreamBlock));
    const auto overBounds = [&] {
        return isCancelled(token) || clock.elapsed() > bounds.timeLimitMs
            || (stream && stream->exceeded && stream->exceeded());
    };
    // Reads what is available in blocks and hands on whole frames; false when
    // the consumer asked to stop.
    const auto drain = [&] {
        while (process.bytesAvailable() > 0) {
            const qint64 count = process.read(block.data(), kStreamBlock);
            if (count <= 0)
                break;
            pending.append(block.constData(), count);
            // With 6-byte frames, 4 bytes left over and a block of 65536 make 65540 bytes: 65538
            // are handed on as 10923 frames and 2 wait for the next block.
            const qint64 whole = pending.size() - pending.size() % stream->frameBytes;
            if (whole > 0) {
                // Without a consumer the frames are simply discarded. They are removed before the
                // stop is reported, so the pending count covers the incomplete tail alone.
                const bool more = !stream->consume || stream->consume(pending.constData(), whole);
                pending.remove(0, whole);
                if (!more)
                    return false;
            }
            // Leaving here is not a consumer stop: true is returned, and the main loop tests the
            // bounds again itself.
            if (overBounds())
                break;
        }
        return true;
    };

    for (;;) {
        bool consumerStop = false;
        if (streaming) {
            process.waitForReadyRead(bounds.pollMs);
            consumerStop = !drain();
        } else {
            process.waitForFinished(bounds.pollMs);
            if (stream)
                process.readAllStandardOutput();
            else
                run.standardOutput += process.readAllStandardOutput();
        }
        run.standardError += process.readAllStandardError();

        // Tested before the child's state, so a child that has already ended is still reported as
        // Exceeded if it broke a bound. With the default cap, 32768 bytes of error text pass and
        // 32769 do not.
        if (consumerStop || overBounds() || run.standardOutput.size() > bounds.maxStandardOutput
            || run.standardError.size() > bounds.maxStandardError) {
            process.kill();
            process.waitForFinished(bounds.killWaitMs);
            run.ranForMs = clock.elapsed();
            run.stoppedByConsumer = consumerStop;
            run.pendingBytes = pending.size();
            // The token decides the wording at the moment the child is stopped.
            run.status = isCancelled(token) ? ToolStatus::Cancelled : ToolStatus::Exceeded;
            return run;
        }
        // A streaming run is not finished while bytes are still buffered after the child's exit;
        // another pass hands them on first.
        if (process.state() != QProcess::NotRunning || (streaming && process.bytesAvailable() > 0))
            continue;

        // Picks up what arrived between the read above and the child's end.
        if (!stream)
            run.standardOutput += process.readAllStandardOutput();
        run.standardError += process.readAllStandardError();
        run.status = ToolStatus::Finished;
        run.ranForMs = clock.elapsed();
        run.normalExit = process.exitStatus() == QProcess::NormalExit;
        run.exitCode = run.normalExit ? process.exitCode() : -1;
        run.pendingBytes = pending.size();
        return run;
    }
}

ToolRun runTool(const QString& program, const QStringList& arguments, const ToolBounds& bounds,
                const CancelToken& token, const ToolStream* stream, const ToolInputs* inputs)
{
    ToolRun run = runToolProcess(program, arguments, bounds, token, stream, inputs);
    // Only the error text is rewritten; collected standard output keeps the private names if the
    // tool printed them.
    if (inputs)
        run.standardError = inputs->shownAsGiven(std::move(run.standardError));
    return run;
}

}  // namespace

ToolRun runBoundedTool(const QString& program, const QStringList& arguments,
                       const ToolBounds& bounds, const CancelToken& token, const ToolInputs* inputs)
{
    return runTool(program, arguments, bounds, token, nullptr, inputs);
}

// The stream's address is passed even when its frame size is 0, which is what makes such a run
// drop its output instead of collecting it.
ToolRun runBoundedTool(const QString& program, const QStringList& arguments,
                       const ToolBounds& bounds, const CancelToken& token, const ToolStream& stream,
                       const ToolInputs* inputs)
{
    return runTool(program, arguments, bounds, token, &stream, inputs);
}

}  // namespace sablecrest
