#pragma once

// Level measurement of what an edit plan produces (after cuts, gain and
// fades), with an optional spectrum and spectrogram, and peak normalisation.

#include <QVariantList>
#include <QVariantMap>

#include <vector>

#include "audio/audio_job.h"
#include "audio/edit_state.h"
#include "core/file_records.h"

namespace sablecrest {

// Spectrum of a range: up to 256 Hann-windowed 2048-point columns spread
// evenly over the range, their power summed per bin and reduced to 128 bands.
class SpectrumAccumulator {
public:
    static constexpr int kSize = 2048;
    static constexpr int kBins = kSize / 2 + 1;
    static constexpr int kBands = 128;

    SpectrumAccumulator(int channelCount, int sampleRate, qint64 expectedFrames);

    // One decoded sample of `frame` and `channel`, offered in stream order.
    void addSample(qint64 frame, int channel, float value);
    // Spectrum, spectrogram and the figures beside them; empty without columns.
    QVariantMap frequencyMap() const;

    int columnCount() const { return m_columnCount; }
    int windowSize() const { return m_windowSize; }
    int columnsDone() const { return m_columnsDone; }

private:
    qint64 columnStart(int column) const;
    void addColumn();

    int m_channelCount;
    int m_sampleRate;
    qint64 m_expectedFrames;
    int m_windowSize;
    int m_columnCount;
    int m_columnsDone = 0;
    qint64 m_nextStart = 0;
    std::vector<float> m_window;
    std::vector<double> m_binPower;
    QVariantList m_spectrogram;
};

// Measures the output range [start, end) of the plan (end below 0: the output
// end) at the source's rate and layout: overall peak and per channel peak,
// RMS, DC and sample count, for every channel (-1) or one 0-based channel,
// plus the frequency map when `spectrum` is set.
AudioJobResult measureEditedAudio(const FileSnapshot& source, const EditList& clips, const AudioEffects& effects,
                                  const CancelToken& token, qint64 start, qint64 end, int channel, bool spectrum);

// The same for the file the caller holds open at `fd` (a bundle's file,
// opened inside the folder the bundle's open holds): it is read through that
// descriptor alone, must still have the whole-file SHA-256 `sha256`, and is
// handed to ffmpeg under a private name with the extension of `shown`, the
// path its messages show; that extension names its container. A descriptor
// of -1 (a file that could not be opened) is refused as a changed source.
AudioJobResult measureEditedAudio(int fd, const QString& shown, const QByteArray& sha256, const EditList& clips,
                                  const AudioEffects& effects, const CancelToken& token, qint64 start, qint64 end,
                                  int channel, bool spectrum);

// The gain that brings the plan's unity-gain peak to `targetDb` dBFS
// (-24 to -0.1), with the measurement it was computed from.
AudioJobResult normalizePeak(const FileSnapshot& source, const EditList& clips, const AudioEffects& effects,
                             double targetDb, const CancelToken& token);

}  // namespace sablecrest
