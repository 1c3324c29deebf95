#pragma once

// What every audio worker shares: the result record it hands back, the way it
// finds and runs ffmpeg (bounded, streamed, never through a shell), the check
// that its source is still the file that was opened, and the waveform job.
//
// Workers are plain functions run on a pool thread with value copies and the
// owner's cancel token; they never throw and always return one result.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <vector>

#include "core/file_records.h"
#include "core/tool_runner.h"

namespace sablecrest {

struct AudioJobResult {
    bool ok = false;
    QString message;        // user-facing failure text; empty on success
    QString path;           // absolute path of a published file
    QVariantList peaks;     // waveform: exactly 2048 floats in [0, 1]
    qint64 durationMs = 0;  // decoded, verified or planned length
    double peak = 0.0;      // linear sample peak (1.0 = full scale)
    double gainDb = 0.0;    // gain that reaches a normalisation target
    QVariantList channels;  // one measurement map per analysed channel
    QVariantMap frequency;  // spectrum map of a measurement
    int sampleRate = 0;     // native rate of the measured source
};

AudioJobResult audioJobFailure(const QString& message);
// What a waveform says when its source is no longer the file that was
// proven (or the job was cancelled).
QString waveformSourceChanged();

// Absolute path of "ffmpeg" on the executable search path, or empty.
QString findFfmpeg();
// The bundle jobs' twin, given the executable name.
QString findFfmpegForBundle(const QString& name);

// True when the regular file at `path` (never a link) still has the whole-file
// SHA-256 `expected`; false when cancelled between its 1 MiB reads.
bool verifySourceIdentity(const QString& path, const QByteArray& expected, const CancelToken& token);

// "-nostdin", "-v", "error": the start of every ffmpeg argument list.
QStringList ffmpegBaseArguments();
// "-protocol_whitelist", "file", "-i", the input: how every input is given.
QStringList ffmpegInputArguments(const QString& path);
// The same for a file of the user's that ffmpeg reads by `name` from
// `inputs`, after the arguments that name its format
// (ToolInputs::formatArguments). Raw data whose format the caller gives
// (its own "-f") takes the plain form.
QStringList ffmpegInputArguments(const ToolInputs& inputs, const QString& name);

// Bounds of an ffmpeg job: 2 s to start and to end after a kill, `pollMs`
// per pass, `timeLimitMs` of wall time and `maxError` bytes of error output.
ToolBounds ffmpegJobBounds(int pollMs, qint64 timeLimitMs, qint64 maxError);

// What a job says when its render into a staging file does not end cleanly.
struct StagingRenderMessages {
    QString notStarted;  // ffmpeg is missing or did not start
    QString stopped;     // cancelled, or past a bound (time, error output, the file's size)
    QString failed;      // ffmpeg ended with a failure
    // `failed` is followed by the first 1024 bytes of ffmpeg's error output.
    bool failedWithToolError = false;
};

// Runs `ffmpeg` with `arguments`, which name the user's files in `inputs`
// and write the staged file `staging` through the private name
// inputs->addOutput gave it (standard output is dropped), within the bounds
// of an ffmpeg job (50 ms polls, 10 minutes, 32 KiB of error output),
// stopped once that file grows past `maxBytes`. An ok result when ffmpeg
// exits cleanly, else the failure with the job's message for the outcome.
AudioJobResult renderToStaging(const QString& ffmpeg, const QStringList& arguments, const ToolInputs* inputs,
                               const platform::StagedFile& staging, qint64 maxBytes, const CancelToken& token,
                               const StagingRenderMessages& messages);

// Waveform values of a decoded stream of 8 kHz stereo frames. Buckets start at
// `initialBucket` frames; whenever 4096 values are held they are folded to
// 2048 and the bucket size doubles, so memory does not grow with the length.
class WaveformAccumulator {
public:
    explicit WaveformAccumulator(qint64 initialBucket = 64);
    void addFrame(float left, float right);
    qint64 frames() const { return m_frames; }
    // The 2048 output values (the partly filled bucket counts as one more).
    QVariantList peaks() const;

private:
    qint64 m_bucket;
    qint64 m_inBucket = 0;
    float m_max = 0.0f;
    qint64 m_frames = 0;
    std::vector<float> m_values;
};

// Largest number of decoded waveform frames (12 hours at 8 kHz).
inline constexpr qint64 kMaxWaveformFrames = 345600000;

// Decodes the first audio stream of `path` (all channels mixed, or the 0-based
// `channel`) into 2048 waveform values and the decoded duration.
AudioJobResult buildWaveform(const QString& path, const QByteArray& sha256, const CancelToken& token, int channel);

// The decoding step of the waveform job for several lanes of one source at
// once: `channels` is {-1} (all channels mixed) or distinct input channels
// 0..31, and entry i of the answer is what buildWaveform's decoding gives for
// channels[i] (same values, same failure texts). One ffmpeg run reads the
// source for all of them, within the bounds of as many waveform jobs (its wall
// time limit grows with the number of lanes). `wideSamples`: the source
// decodes to 64-bit samples (pcm_f64*, pcm_s64*). The source is the file the
// caller holds open at `source` (it stays the caller's), which ffmpeg reads
// through that descriptor (ToolInputs), never by a name; `path` is the name
// its messages show. The identity of the source before and after is the
// caller's to prove.
std::vector<AudioJobResult> decodeWaveforms(const QString& ffmpeg, int source, const QString& path,
                                            const std::vector<int>& channels, bool wideSamples,
                                            const CancelToken& token);

// True for the codecs (as ffprobe names them) whose decoder gives 64-bit samples.
bool decodesToWideSamples(const QString& codec);

}  // namespace sablecrest
