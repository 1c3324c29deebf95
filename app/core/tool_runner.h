#pragma once

// Bounded child processes for the external audio tools (ffmpeg, ffprobe).
//
// A run is started without a shell, with the arguments passed as a list, and
// watched in short polls: the caller's cancel token, a wall-clock limit and
// caps on both output channels are checked after every poll, and any breach
// kills the child and reaps it before the call returns. The caller maps the
// outcome to its own user-facing text, since every service words these cases
// differently.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/file_records.h"
#include "platform/staged_output.h"
#include "platform/user_file.h"

class QProcess;
class QTemporaryDir;

namespace sablecrest {

struct ToolBounds {
    int startMs = 3000;             // the child must have started within this
    qint64 timeLimitMs = 30000;     // measured from the moment it started
    int pollMs = 100;               // one wait for the child between checks
    qint64 maxStandardOutput = 1048576;
    qint64 maxStandardError = 32768;
    int killWaitMs = 3000;          // how long a killed child is waited for
};

enum class ToolStatus {
    Missing,     // empty program path: nothing was started
    NotStarted,  // the child did not start in time (or could not start at all)
    Cancelled,   // the token was set (before the start or at a poll); child killed
    Exceeded,    // time or an output cap was exceeded with the token clear; child killed
    Finished,    // the child ended on its own within every bound
};

struct ToolRun {
    ToolStatus status = ToolStatus::Missing;
    bool normalExit = false;  // Finished and not crashed
    int exitCode = -1;        // meaningful only with normalExit
    QByteArray standardOutput;
    QByteArray standardError;
    qint64 startedInMs = -1;  // how long the start took; -1 when nothing started
    qint64 ranForMs = 0;      // from the start to the end (or the kill)
    // Streaming runs only: bytes of an incomplete frame left when the child
    // ended, and whether the consumer asked for the child to be stopped (the
    // status is then Exceeded, or Cancelled when the token was set too).
    qint64 pendingBytes = 0;
    bool stoppedByConsumer = false;

    bool exitedCleanly() const { return status == ToolStatus::Finished && normalExit && exitCode == 0; }
};

// Absolute path of `name` found on the executable search path, or empty.
// Nothing is cached: tests put fake tools first on PATH.
QString findTool(const QString& name);

// The demuxer by which the program reads the file open at `fd` (read where
// it stands, never reopened), with the extension of `given`, the file's
// path, as the first guess: the short name a tool's "-f" takes, or empty
// when the file is no audio in a format the program reads (av::identify).
QString identifiedDemuxer(int fd, const QString& given);

// The files of a user's folder that one run of a tool reads. A tool never
// opens such a file by its name: anybody who can place files in the folder
// could put a FIFO there between our checks and the tool's own open, and the
// tool would wait for a writer for ever. So each file is opened here first,
// through platform::openUserFile (without waiting, checked with fstat as a
// regular file, of the expected identity where the caller has one), and the
// tool is given a name that reaches exactly that open file and nothing else:
// a symbolic link "input-N.<the file's extension>" in a private folder of
// this run (0700, in the temporary folder, named as this process's staging),
// whose target is "/proc/self/fd/<descriptor>". The descriptor stays open in
// the child at its own number (it alone loses close-on-exec there; a number
// chosen for the child could be one that QProcess's side of the child still
// uses until exec), and in the child "/proc/self" is the child itself. The extension is kept because the tools
// guess raw formats (ADTS AAC, MP3 without a tag, AC-3) partly by it.
//
// The descriptors close and the folder goes when the object is destroyed:
// keep it alive until the tool has ended.
class ToolInputs {
public:
    ToolInputs();
    ~ToolInputs();
    ToolInputs(const ToolInputs&) = delete;
    ToolInputs& operator=(const ToolInputs&) = delete;

    // Opens `path` as `request` says (for reading) and returns the name by
    // which the tool reads it; empty when the file was refused (`opened`,
    // when given, tells why) or the private name could not be made.
    QString add(const QString& path, const platform::UserFileRequest& request = {},
                platform::UserFile* opened = nullptr);

    // The same for a file the caller has opened itself (inside a folder it
    // holds, say): the tool reads it through a duplicate of `fd` (the caller
    // keeps `fd`), under a private name with the extension of `given`, the
    // path its messages show. Empty when the private name could not be made.
    QString add(int fd, const QString& given);

    // The name by which the tool writes (or reads) the staged output
    // `staged`: a private link, as for an input, to a descriptor of that
    // very file, never its staging name, so that whatever is put at that
    // name is never written. The tool's messages name the staging name.
    // Empty when the private name could not be made (see refusal()).
    QString addOutput(const platform::StagedFile& staged);

    // What a route says when add() gave no name: when the file was fine but
    // its private name could not be made, the temporary folder is at fault
    // and is named ("Cannot use the temporary folder /tmp: Permission
    // denied."), since the route's own refusal, `refused`, would send the
    // user after the file instead.
    QString refusal(const QString& refused) const;

    // The demuxer a tool reads the input it reads by `name` (a name add()
    // gave) with, asked once: the one identifiedDemuxer() finds in the
    // file's bytes; where none recognises them, the one the extension of
    // the user's file names among those the program reads (as the tools
    // themselves fall back on the name when no probe is sure, so that such
    // a tool reports what is wrong with the file); else empty (no audio the
    // program reads, or `name` is none of this object's).
    QString demuxer(const QString& name) const;

    // Whether the bytes of the input the tool reads by `name` are the
    // container that the extension of the user's file names:
    // identifiedDemuxer() finds in them the demuxer of that container. False
    // for bytes no demuxer recognises (which demuxer() reads by the name
    // alone) and for another container's bytes under that name.
    bool bytesMatchExtension(const QString& name) const;

    // The arguments that tell a tool the format of the input it reads by
    // `name`, to be given before that input: "-f" with its demuxer() and
    // "-format_whitelist" with that demuxer alone; or, where it has none,
    // the whitelist of every demuxer the program reads (the tool then
    // guesses among them, and refuses what it finds otherwise). A tool
    // reading a playlist (HLS, DASH) or a concatenation list would open every
    // file it names, and "file" in the protocol whitelist lets it: so no
    // input's bytes choose such a demuxer.
    QStringList formatArguments(const QString& name) const;

    // `output` of the tool with every private name given back as the path
    // of the user's file it stands for, so that what a route shows of a
    // tool's messages names the user's file as before.
    QByteArray shownAsGiven(QByteArray output) const;

    // Sets up `process` before it starts: it ends with the program
    // (platform::endWithProgram, with `alsoInChild`), and its child keeps
    // the descriptors of the added files open across exec.
    void prepare(QProcess& process, std::function<void()> alsoInChild = {}) const;

private:
    // Keeps `fd` (taking it over) open for the tool under `name` in the
    // private folder; `given` is the path the tool's messages show instead.
    // Empty, with `fd` closed and `error` set, when the name cannot be made.
    QString adopt(int fd, const QByteArray& given, const QString& name, int& error);

    struct Input {
        int fd = -1;
        QByteArray link;   // the name the tool is given
        QByteArray given;  // the path of the user's file
        mutable std::optional<QString> identified;  // the demuxer found in the bytes, once asked
    };
    // The input the tool reads by `name`, or null.
    const Input* input(const QString& name) const;
    // identifiedDemuxer() of `input`, asked once.
    QString identified(const Input& input) const;
    std::vector<Input> m_inputs;
    std::unique_ptr<QTemporaryDir> m_folder;
    QString m_folderFailure;  // why the last add() could not make its name; empty when it could
};

// Streaming mode of a run. With `frameBytes` above 0 each poll waits for
// output to arrive (pollMs), reads it in blocks of at most 64 KiB while bytes
// are available and hands `consume` whole frames only, keeping an incomplete
// tail for the next pass; `consume` returns false to have the child stopped.
// With `frameBytes` 0 each poll waits for the child to finish (pollMs) and
// standard output is read and dropped (the child writes a file instead).
// `exceeded`, when set, is one more bound (decoded amount, size of the file
// written) tested after every pass, and between the blocks of one pass.
// Standard output is never collected: maxStandardOutput does not apply.
struct ToolStream {
    qint64 frameBytes = 0;
    std::function<bool(const char* frames, qint64 size)> consume;
    std::function<bool()> exceeded;
};

// Runs `program` with `arguments` under `bounds`. A set token before the
// start gives Cancelled without starting anything. Bounds are tested after
// every poll (after draining both channels), before looking at whether the
// child ended, and compared strictly (exactly the cap is still inside).
// `inputs` are the user's files the arguments name (see ToolInputs); the
// run's standard error names them by their own paths.
ToolRun runBoundedTool(const QString& program, const QStringList& arguments,
                       const ToolBounds& bounds, const CancelToken& token, const ToolInputs* inputs = nullptr);

// The same run in streaming mode (see ToolStream).
ToolRun runBoundedTool(const QString& program, const QStringList& arguments,
                       const ToolBounds& bounds, const CancelToken& token, const ToolStream& stream,
                       const ToolInputs* inputs = nullptr);

}  // namespace sablecrest
