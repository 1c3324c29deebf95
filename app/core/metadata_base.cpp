/*
 * Turns engine replies into editable drafts and answers which route and which extensions a format
 * has. An open first takes the route from the path's suffix, later checks the suffix against the
 * format the engine found in the content, and then builds the snapshot's values from the reply.
 * One key list serves both the draft and the empty-write guard, so a key added there is loaded and
 * guarded alike. The functions keep no state between calls.
 */
#include "core/metadata_base.h"

#include <QFileInfo>
#include <QJsonArray>

#include <algorithm>

namespace sablecrest {

QStringList standardFieldKeys()
{
    return {QStringLiteral("title"),     QStringLiteral("artist"),      QStringLiteral("album"),
            QStringLiteral("year"),      QStringLiteral("track"),       QStringLiteral("genre"),
            QStringLiteral("comment"),   QStringLiteral("albumArtist"), QStringLiteral("composer"),
            QStringLiteral("conductor"), QStringLiteral("lyricist"),    QStringLiteral("publisher"),
            QStringLiteral("copyright"), QStringLiteral("language"),    QStringLiteral("disc"),
            QStringLiteral("isrc"),      QStringLiteral("key"),         QStringLiteral("bpm"),
            QStringLiteral("grouping"),  QStringLiteral("subtitle"),    QStringLiteral("catalog"),
            QStringLiteral("barcode")};
}

bool isElementaryStreamFormat(const QString& format)
{
    return format == QLatin1String("MP3") || format == QLatin1String("MP2") || format == QLatin1String("AC3")
           || format == QLatin1String("EAC3") || format == QLatin1String("TTA");
}

// Only the text after the last dot counts and the contents are not read: "a.flac.MP3" gives "MP3".
QString elementaryStreamFormat(const QString& path)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == QLatin1String("mp3"))
        return QStringLiteral("MP3");
    if (suffix == QLatin1String("mp2"))
        return QStringLiteral("MP2");
    if (suffix == QLatin1String("tta"))
        return QStringLiteral("TTA");
    if (suffix == QLatin1String("ac3"))
        return QStringLiteral("AC3");
    // Both spellings lead to one format, so its row in `formatExtensions` must list both, or an
    // open of the missing one would be refused as a mismatch.
    if (suffix == QLatin1String("eac3") || suffix == QLatin1String("ec3"))
        return QStringLiteral("EAC3");
    return {};
}

QStringList formatExtensions(const QString& format)
{
    struct Row {
        const char* format;
        std::initializer_list<const char*> extensions;
    };
    // Looked up from format to extensions, since "ogg" stands under three formats and could not
    // name one. MP3 has no row and yields an empty list; the open skips the content check for it.
    static const Row table[] = {
        {"Aac", {"aac"}},
        {"Flac", {"flac"}},
        {"Mp4", {"mp4", "m4a", "m4b"}},
        {"Wav", {"wav", "wave"}},
        {"Aiff", {"aif", "aiff", "aifc"}},
        {"Vorbis", {"ogg", "oga"}},
        {"Opus", {"opus", "ogg", "oga"}},
        {"Speex", {"spx", "ogg", "oga"}},
        {"Ape", {"ape"}},
        {"Mpc", {"mpc", "mp+"}},
        {"WavPack", {"wv"}},
        {"Asf", {"wma", "asf"}},
        {"Caf", {"caf"}},
        {"Dsf", {"dsf"}},
        {"Dff", {"dff"}},
        {"Tak", {"tak"}},
        {"TTA", {"tta"}},
        {"MP2", {"mp2"}},
        {"AC3", {"ac3"}},
        {"EAC3", {"eac3", "ec3"}},
    };
    for (const Row& row : table) {
        // Exact case: "FLAC" finds no row.
        if (format == QLatin1String(row.format)) {
            QStringList extensions;
            for (const char* extension : row.extensions)
                extensions.append(QLatin1String(extension));
            return extensions;
        }
    }
    return {};
}

namespace {

bool everyStandardFieldBlank(const QVariantMap& values)
{
    // Each call builds a new list, so a local keeps both iterators in the same one.
    const QStringList keys = standardFieldKeys();
    return std::all_of(keys.cbegin(), keys.cend(),
                       [&values](const QString& key) { return values.value(key).toString().trimmed().isEmpty(); });
}

}  // namespace

// `requested` must be the complete values, not just the changes, because an absent key counts as
// cleared. Loaded title "A" with requested title " " gives true; two blank sides give false.
// Artwork, lyrics and custom values do not count.
bool clearsEveryStandardField(const QVariantMap& loaded, const QVariantMap& requested)
{
    return !everyStandardFieldBlank(loaded) && everyStandardFieldBlank(requested);
}

QVariantMap draftValuesFromReply(const QJsonObject& reply)
{
    QVariantMap values;
    const QJsonObject fields = reply.value(QLatin1String("fields")).toObject();
    // Every standard key gets an entry; a field that is missing or not a JSON string becomes empty
    // text.
    for (const QString& key : standardFieldKeys())
        values.insert(key, fields.value(key).toString());
    values.insert(QStringLiteral("__values"), QVariantMap());
    values.insert(QStringLiteral("__custom"), QVariantMap());
    values.insert(QStringLiteral("__artwork"), reply.value(QLatin1String("artwork")).toArray().toVariantList());
    // An absent key tells "not reported" from a reported empty list, which is stored as an empty
    // list.
    if (reply.contains(QLatin1String("lyrics")))
        values.insert(QStringLiteral("__lyrics"), reply.value(QLatin1String("lyrics")).toArray().toVariantList());
    if (reply.contains(QLatin1String("chapters")))
        values.insert(QStringLiteral("__chapters"),
                      reply.value(QLatin1String("chapters")).toArray().toVariantList());
    return values;
}

}  // namespace sablecrest
