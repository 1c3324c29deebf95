// The user's preferences: the write guards, confirmations, rename and display
// choices. Stored under "guards/" only when the document persists settings.

#include "document/audio_document.h"

#include <QSettings>

namespace {

constexpr int kMaxCustomFormats = 20;
// The limit counts UTF-8 bytes, not characters: 300 letters of two bytes each make 600 bytes and
// are refused.
constexpr qsizetype kMaxFormatBytes = 512;

bool storableFormat(const QString& format)
{
    return !format.isEmpty() && format.toUtf8().size() <= kMaxFormatBytes;
}

}  // namespace

// The keys of this map are also the list of known settings: loadStoredSettings copies them into
// m_settings, and setSetting ignores a key that is not there.
QVariantMap AudioDocument::defaultSettings()
{
    return {
        {QStringLiteral("backupBeforeWrite"), true},   {QStringLiteral("confirmWrite"), true},
        {QStringLiteral("confirmBatchWrite"), true},   {QStringLiteral("confirmRename"), true},
        {QStringLiteral("renamePairedCdg"), true},     {QStringLiteral("verifyAfterWrite"), true},
        {QStringLiteral("preventEmptyWrite"), true},   {QStringLiteral("warnCdg"), true},
        {QStringLiteral("preserveModifiedTime"), false}, {QStringLiteral("showSpectrum"), true},
        {QStringLiteral("reducedMotion"), false},      {QStringLiteral("increasedContrast"), false},
        {QStringLiteral("fontAdjustment"), 4},         {QStringLiteral("defaultVolume"), 25},
    };
}

// Clamps the two numbers and turns other values into a bool. A volume of 150 becomes 100 and a
// font adjustment of -9 becomes -4. A new numeric setting needs its own branch here, or 25 would
// be stored as true.
QVariant AudioDocument::normalizedSetting(const QString& key, const QVariant& value)
{
    if (key == QLatin1String("defaultVolume"))
        return qBound(0, value.toInt(), 100);
    if (key == QLatin1String("fontAdjustment"))
        return qBound(-4, value.toInt(), 12);
    return value.toBool();
}

bool AudioDocument::settingFlag(const QString& key) const
{
    return m_settings.value(key).toBool();
}

void AudioDocument::loadStoredSettings()
{
    QSettings store;
    const QString format = store.value(QStringLiteral("filename/format"), m_filenameFormat).toString();
    if (storableFormat(format))
        m_filenameFormat = format;

    const QStringList custom = store.value(QStringLiteral("filename/customFormats")).toStringList();
    // The cap is applied before the check, so a refused or duplicate entry still uses up one of
    // the 20 places.
    for (const QString& entry : custom.mid(0, kMaxCustomFormats)) {
        if (storableFormat(entry) && !m_filenameFormats.contains(entry))
            m_filenameFormats.append(entry);
    }

    const QVariantMap defaults = defaultSettings();
    for (auto it = defaults.constBegin(); it != defaults.constEnd(); ++it) {
        const QVariant stored = store.value(QStringLiteral("guards/") + it.key(), it.value());
        m_settings.insert(it.key(), normalizedSetting(it.key(), stored));
    }
}

void AudioDocument::setSetting(const QString& key, const QVariant& value)
{
    if (busy() || !m_settings.contains(key))
        return;
    const QVariant normalized = normalizedSetting(key, value);
    // Compared after normalizing, so a volume of 150 set over 100 stores nothing and emits no
    // signal.
    if (m_settings.value(key) == normalized)
        return;
    m_settings.insert(key, normalized);
    if (m_persistSettings) {
        QSettings store;
        store.setValue(QStringLiteral("guards/") + key, normalized);
    }
    if (key == QLatin1String("defaultVolume")) {
        // The setting is a percentage, the player takes a fraction: 25 becomes 0.25.
        m_player.setVolume(float(qBound(0.0, normalized.toInt() / 100.0, 1.0)));
        emit volumeChanged();
    }
    updateVisualizer();
    emit settingsChanged();
}

void AudioDocument::restoreSettings()
{
    const QVariantMap defaults = defaultSettings();
    // Going through setSetting means that values already at their default are skipped, and that
    // nothing is restored while a job runs.
    for (auto it = defaults.constBegin(); it != defaults.constEnd(); ++it)
        setSetting(it.key(), it.value());
}
