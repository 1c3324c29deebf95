/*
 * Builds and tears down the object behind the metadata workspace and derives its gates and labels.
 * Two pieces of state feed nearly everything: the snapshot, which holds the file as read, and the
 * draft, which holds the edits plus marker keys for staged reviews. The gates combine those
 * markers with the engine's report to decide whether editing and saving are open, and the labels
 * switch to the conversion target while one is staged. The constructor wires player, device and
 * document signals in a deliberate order, and the destructor undoes that wiring only after the
 * running job has ended.
 */
#include "document/audio_document.h"

#include <QAudioBuffer>
#include <QFileInfo>
#include <QLocale>

#include "core/metadata_base.h"

namespace {

QString tagTypeLabel(const QString& tagType)
{
    // Built once, on the first call. A type missing from the table falls through to its raw name
    // below, so a new tag type still shows something.
    static const QHash<QString, QString> labels = {
        {QStringLiteral("VorbisComments"), QStringLiteral("Vorbis comments")},
        {QStringLiteral("Mp4Ilst"), QStringLiteral("MP4 tags")},
        {QStringLiteral("Ape"), QStringLiteral("APEv2")},
        {QStringLiteral("Id3v2"), QStringLiteral("ID3v2")},
        {QStringLiteral("Asf"), QStringLiteral("ASF tags")},
        {QStringLiteral("CafInfo"), QStringLiteral("CAF text")},
        {QStringLiteral("DffNative"), QStringLiteral("DFF native text")},
    };
    return labels.value(tagType, tagType);
}

}  // namespace

// A null `services` is replaced by a default-constructed set, so m_services can be dereferenced
// without a check.
AudioDocument::AudioDocument(QObject* parent, bool persistSettings,
                             std::shared_ptr<const DocumentServices> services)
    : QObject(parent),
      m_services(services ? std::move(services) : std::make_shared<const DocumentServices>()),
      m_status(QStringLiteral("Open audio to get started.")),
      m_persistSettings(persistSettings),
      m_filenameFormat(QStringLiteral("%a - %t")),
      m_filenameFormats({QStringLiteral("%a - %t"), QStringLiteral("%t - %a"), QStringLiteral("%n - %a - %t"),
                         QStringLiteral("%a - %l - %n - %t"), QStringLiteral("%a - %t (%y)"),
                         QStringLiteral("%artist% - %title%"), QStringLiteral("%a - %t [%p]"),
                         QStringLiteral("[%p] %a - %t")})
{
    // Stored filename formats first, then the settings (defaults without a store).
    m_settings = defaultSettings();
    if (m_persistSettings)
        loadStoredSettings();

    // 34 ms gives about 29 ticks a second. The timer is only configured here, not started.
    m_spectrumTimer.setInterval(34);
    m_spectrumTimer.setSingleShot(false);
    connect(&m_spectrumTimer, &QTimer::timeout, this, &AudioDocument::spectrumTick);

    // The player hands its PCM out directly; the visualizer reset binds the
    // buffer tap under a fresh generation.
    resetVisualizer();

    // Order matters: every fieldsChanged first refreshes the filename, then
    // drops reviews that were not staged, then the LRC import review; a
    // playback state change updates the visualizer before transportChanged
    // goes out.
    connect(&m_player, &sablecrest::MediaPlayer::seekableChanged, this, &AudioDocument::transportChanged);
    connect(&m_player, &sablecrest::MediaPlayer::mediaStatusChanged, this, &AudioDocument::transportChanged);
    connect(&m_player, &sablecrest::MediaPlayer::playbackStateChanged, this, &AudioDocument::updateVisualizer);
    connect(this, &AudioDocument::fieldsChanged, this, &AudioDocument::filenameChanged);
    connect(this, &AudioDocument::fieldsChanged, this, &AudioDocument::dropUnstagedReviews);
    connect(this, &AudioDocument::documentChanged, this, &AudioDocument::filenameChanged);
    // Any draft change discards an open LRC import review.
    connect(this, &AudioDocument::fieldsChanged, this, &AudioDocument::clearLyricImport);

    // The setting is a percentage and the player takes 0 to 1: 80 becomes 0.8, and a stored 150 is
    // clamped to 1.0. Dividing by 100.0 rather than 100 keeps the fraction.
    m_player.setVolume(float(qBound(0.0, m_settings.value(QStringLiteral("defaultVolume")).toInt() / 100.0, 1.0)));

    connect(&m_player, &sablecrest::MediaPlayer::positionChanged, this, &AudioDocument::transportChanged);
    connect(&m_player, &sablecrest::MediaPlayer::durationChanged, this, &AudioDocument::transportChanged);
    // Second connection to this signal. Qt calls direct slots in connection order, so it has to
    // stay below the updateVisualizer one.
    connect(&m_player, &sablecrest::MediaPlayer::playbackStateChanged, this, &AudioDocument::transportChanged);
    connect(&m_player, &sablecrest::MediaPlayer::errorOccurred, this,
            [this](QMediaPlayer::Error, const QString& text) { handlePlayerError(text); });
    connect(&m_mediaDevices, &QMediaDevices::audioOutputsChanged, this,
            &AudioDocument::handleAudioOutputsChanged);
}

AudioDocument::~AudioDocument()
{
    // The token is null when there is no job to cancel. Setting it only asks the job to stop; the
    // wait below is what guarantees that it has.
    if (m_cancelToken)
        m_cancelToken->store(true);
    // A result the job still delivers is not applied.
    QObject::disconnect(&m_watcher, nullptr, this, nullptr);
    m_watcher.waitForFinished();
    // The player is still connected here, so signals from stopping reach a whole object; the
    // buffer tap and the timer go down afterwards.
    m_player.stop();
    QObject::disconnect(m_bufferConnection);
    m_spectrumTimer.stop();
    QObject::disconnect(&m_player, nullptr, this, nullptr);
    QObject::disconnect(&m_mediaDevices, nullptr, this, nullptr);
}

// ---------------------------------------------------------------------------
// Staged state and gates

bool AudioDocument::draftHas(const char* key) const
{
    // Only the key's presence counts, not its value. Staged reviews are marked this way, for
    // example "__id3" for a compatibility conversion.
    return m_draft.contains(QLatin1String(key));
}

bool AudioDocument::sourceReadOnly() const
{
    // A missing entry converts to false, so a file is writable unless the engine reports
    // otherwise.
    return m_snapshot.metadata.value(QStringLiteral("sourceReadOnly")).toBool();
}

bool AudioDocument::conversionLocked() const
{
    return sourceReadOnly() || legacyConversionRequired() || compatibilityStaged() || secondaryStaged()
           || dffNativeStaged();
}

bool AudioDocument::metadataFrozen() const
{
    // Wider than conversionLocked(): a staged chapter repair freezes the metadata too, without
    // counting as a conversion.
    return conversionLocked() || chapterRepairStaged();
}

bool AudioDocument::metadataSaveAllowed() const
{
    if (!loaded())
        return false;
    if (legacyConversionRequired() && !compatibilityStaged())
        return false;
    // An unedited DFF file passes because dirty() is false. Once its draft differs from the
    // snapshot, saving needs the "__dff" marker as well. The comparison is case-sensitive.
    if (m_snapshot.format == QLatin1String("Dff") && dirty() && !dffNativeStaged())
        return false;
    return true;
}

QVariantMap AudioDocument::metadataDetails() const
{
    // The target comes from the review's report, not the file; a report without one yields an
    // empty map.
    if (compatibilityStaged())
        return m_compatibility.report.value(QStringLiteral("target")).toMap();
    return m_snapshot.metadata;
}

QVariantList AudioDocument::customFieldsInEffect() const
{
    // While a conversion is staged the target's own entries are in effect.
    return metadataDetails().value(QStringLiteral("custom")).toList();
}

// ---------------------------------------------------------------------------
// Descriptive properties of the current file

QString AudioDocument::fileName() const
{
    if (!loaded())
        return {};
    // Without a slash lastIndexOf gives -1, so mid(0) returns the whole path.
    const qsizetype slash = m_snapshot.path.lastIndexOf(QLatin1Char('/'));
    return m_snapshot.path.mid(slash + 1);
}

QString AudioDocument::fileExtension() const
{
    const QString name = fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // Only the last suffix counts, in lower case: "Song.FLAC" gives "flac", "a.tar.gz" gives "gz".
    return dot < 0 ? QString() : name.mid(dot + 1).toLower();
}

QString AudioDocument::formatLabel() const
{
    // Falls back to "MP3" when the snapshot has no format, which includes the state before a file
    // is opened.
    return m_snapshot.format.isEmpty() ? QStringLiteral("MP3") : m_snapshot.format.toUpper();
}

QString AudioDocument::sizeDescription() const
{
    if (!loaded())
        return {};
    // IEC units step by 1024, so 1536 bytes reads "1.50 KiB" in an English locale.
    return QLocale().formattedDataSize(m_snapshot.size, 2, QLocale::DataSizeIecFormat);
}

QString AudioDocument::tagVersionLabel() const
{
    if (!loaded())
        return {};
    // A named tag type wins over all the ID3 wording below, which applies only when tagType is
    // empty.
    if (!m_snapshot.tagType.isEmpty())
        return tagTypeLabel(m_snapshot.tagType);
    if (compatibilityStaged())
        return QStringLiteral("ID3v2.%1 · draft").arg(m_compatibility.plan.value(QStringLiteral("version")).toInt());
    // Version 0 means no ID3v2 tag. Suffixes then accumulate: version 3 with a trailing tag of
    // version "1.1" gives "ID3v2.3 + v1.1", and a staged secondary review adds its own ending.
    QString label = m_snapshot.id3Version == 0 ? QStringLiteral("No ID3v2 tag")
                                               : QStringLiteral("ID3v2.%1").arg(m_snapshot.id3Version);
    const QVariantMap id3v1 = m_snapshot.metadata.value(QStringLiteral("id3v1")).toMap();
    if (id3v1.value(QStringLiteral("present")).toBool())
        label += QStringLiteral(" + v%1").arg(id3v1.value(QStringLiteral("version")).toString());
    if (secondaryStaged())
        label += QStringLiteral(" · secondary draft");
    return label;
}

QString AudioDocument::tagDescription() const
{
    // Tested before the legacy case, so a staged conversion shows its draft label instead of
    // "conversion required".
    if (!m_snapshot.tagType.isEmpty() || compatibilityStaged())
        return tagVersionLabel();
    if (legacyConversionRequired())
        return QStringLiteral("ID3v2.%1 · conversion required").arg(m_snapshot.id3Version);
    if (!loaded())
        return {};
    return m_snapshot.id3Version != 0 ? QStringLiteral("ID3v2.%1 · version preserved").arg(m_snapshot.id3Version)
                                      : QStringLiteral("No ID3v2 tag · creates v2.4");
}

void AudioDocument::setStatus(const QString& status, const QString& error)
{
    m_status = status;
    m_error = error;
    // Cleared on each call so that an earlier file's name is not paired with a new error. Code
    // that names a refused file must therefore set the name after calling this.
    m_refusedFileName.clear();
    emit statusChanged();
}
