/*
 * Compares a draft with the values read back from staged bytes, one group at a time: standard
 * fields, multiple values, custom fields, artwork, then lyrics. The first mismatch ends the check,
 * and its message is the one reported. What the draft does not mention is not compared, so other
 * data in the file cannot cause a failure. Standard fields, artwork and lyrics are looked up in
 * `values`, multiple values and custom fields in `report`. Differences that come from how a format
 * stores a value are evened out before the comparison.
 */
#include "core/readback_verify.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

#include "core/metadata_base.h"

namespace sablecrest {

namespace {

// Starts with the full stop that closes the sentence, so the text before it must not end with one.
const QString kPreserved = QStringLiteral(". Original preserved.");

// "03/012" -> "3/12"; any part that is empty, not a plain unsigned number or
// above 65535 leaves the whole text as it was.
QString normaliseNumberPair(const QString& text)
{
    // Empty parts are kept so that "3/" is seen as incomplete and returned unchanged; skipping
    // them would turn it into "3".
    const QStringList parts = text.split(QLatin1Char('/'), Qt::KeepEmptyParts);
    QStringList rewritten;
    for (const QString& part : parts) {
        if (part.isEmpty())
            return text;
        // Checked by hand because toUInt is more lenient, accepting surrounding spaces for
        // example.
        for (const QChar c : part)
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return text;
        bool ok = false;
        const uint number = part.toUInt(&ok, 10);
        // One bad part spoils the whole text: "03/70000" comes back as it was, not as "3/70000".
        if (!ok || number > 65535)
            return text;
        rewritten << QString::number(number);
    }
    return rewritten.join(QLatin1Char('/'));
}

// The formats whose standard fields are written by the rich ID3v2 edits,
// which trim every value at both ends: the leading tag of the elementary
// streams, the DSF tag and the ID3 chunk of DFF. Every other tag keeps a
// value as given.
bool storesTrimmedFields(const QString& formatName)
{
    return isElementaryStreamFormat(formatName) || formatName == QLatin1String("Dsf")
           || formatName == QLatin1String("Dff");
}

bool standardFieldsKept(const QVariantMap& draft, const QVariantMap& values, const QString& formatName,
                        QString& message)
{
    const bool trimmed = storesTrimmedFields(formatName);
    const bool mp4 = formatName == QLatin1String("Mp4");
    for (const QString& key : standardFieldKeys()) {
        // A missing key means no request, while a key with an empty text asks for an empty field.
        if (!draft.contains(key))
            continue;
        QString requested = draft.value(key).toString();
        const QString stored = values.value(key).toString();
        // An exact match passes first, so a value stored just as typed is accepted even where the
        // format usually rewrites it.
        if (requested == stored)
            continue;
        // Only the requested side is trimmed: " Blue " matches a stored "Blue", but a stored "
        // Blue" does not match "Blue".
        if (trimmed)
            requested = requested.trimmed();
        // Again only the request is rewritten: "03/012" is accepted when the file holds "3/12".
        if (mp4 && (key == QLatin1String("track") || key == QLatin1String("disc")))
            requested = normaliseNumberPair(requested);
        if (requested != stored) {
            message = QStringLiteral("The format did not preserve the requested ") + key + kPreserved;
            return false;
        }
    }
    return true;
}

bool multipleValuesKept(const QVariantMap& draft, const QVariantMap& report, QString& message)
{
    const QVariantMap requested = draft.value(QStringLiteral("__values")).toMap();
    const QVariantMap stored = report.value(QStringLiteral("multiple")).toMap();
    // QVariantMap iterates in ascending key order.
    for (auto it = requested.cbegin(); it != requested.cend(); ++it) {
        // Order and count matter: A, B does not match B, A. A key missing from the report reads as
        // an empty list, so a request for no values passes there.
        if (it.value().toList() != stored.value(it.key()).toList()) {
            message = QStringLiteral("The format did not preserve every requested ") + it.key()
                      + QStringLiteral(" value") + kPreserved;
            return false;
        }
    }
    return true;
}

bool customFieldsKept(const QVariantMap& draft, const QVariantMap& report, QString& message)
{
    const QVariantMap requested = draft.value(QStringLiteral("__custom")).toMap();
    const QVariantList entries = report.value(QStringLiteral("custom")).toList();
    const QString style = report.value(QStringLiteral("customNameStyle")).toString();
    const bool mp4 = style == QLatin1String("mp4");
    // Styles outside these three match names without regard to case, so "Mood" also finds "MOOD".
    const Qt::CaseSensitivity cs = (style == QLatin1String("id3") || mp4 || style == QLatin1String("caf"))
                                       ? Qt::CaseSensitive
                                       : Qt::CaseInsensitive;
    for (auto it = requested.cbegin(); it != requested.cend(); ++it) {
        const QString& name = it.key();
        const QVariantList wanted = it.value().toList();
        QVariantList stored;
        bool found = false;
        for (const QVariant& entryValue : entries) {
            const QVariantMap entry = entryValue.toMap();
            // In MP4 the draft may name a field by its key or by its native key; both must match
            // exactly.
            const bool matches =
                entry.value(QStringLiteral("key")).toString().compare(name, cs) == 0
                || (mp4 && entry.value(QStringLiteral("nativeKey")).toString() == name);
            if (!matches)
                continue;
            found = true;
            // Values of all matching entries are joined in report order, so two entries holding
            // "a" and "b" satisfy a request for a, b.
            stored += entry.value(QStringLiteral("values")).toList();
        }
        // An empty request means the field must be gone. An entry left behind with no values would
        // equal the empty list, so `found` is needed to catch it.
        if (stored != wanted || (wanted.isEmpty() && found)) {
            message = QStringLiteral("The format did not preserve custom field ") + name + kPreserved;
            return false;
        }
    }
    return true;
}

}  // namespace

QVariantList canonicalArtworkList(const QVariantList& list)
{
    QVariantList canonical;
    canonical.reserve(list.size());
    // The order of pictures is kept, so the same pictures in another order compare as different.
    for (const QVariant& item : list) {
        QVariantMap map = item.toMap();
        map.remove(QStringLiteral("sourceIndex"));
        map.remove(QStringLiteral("readOnly"));
        canonical.append(map);
    }
    return canonical;
}

QStringList canonicalLyricList(const QVariantList& list)
{
    QStringList texts;
    texts.reserve(list.size());
    for (const QVariant& item : list) {
        QVariantMap map = item.toMap();
        map.remove(QStringLiteral("sourceIndex"));
        // A record without the flag gets false, so it equals one that states false.
        map.insert(QStringLiteral("readOnly"), map.value(QStringLiteral("readOnly"), false).toBool());
        // QJsonObject keeps its keys sorted, so equal records give equal texts. Duplicates stay in
        // the list, so a record requested twice must be stored twice.
        texts << QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact));
    }
    // Byte order of the UTF-8 texts: UTF-16 code unit order differs only
    // above the basic plane, so compare the encoded bytes.
    std::sort(texts.begin(), texts.end(),
              [](const QString& a, const QString& b) { return a.toUtf8() < b.toUtf8(); });
    return texts;
}

bool verifyReadback(const QVariantMap& draft, const QVariantMap& values, const QString& formatName,
                    QString& message, const QVariantMap& report)
{
    if (!standardFieldsKept(draft, values, formatName, message))
        return false;
    if (!multipleValuesKept(draft, report, message))
        return false;
    if (!customFieldsKept(draft, report, message))
        return false;
    const QString artworkKey = QStringLiteral("__artwork");
    // An empty list in the draft still counts as a request: it passes only when no artwork was
    // read back.
    if (draft.contains(artworkKey)
        && canonicalArtworkList(draft.value(artworkKey).toList())
               != canonicalArtworkList(values.value(artworkKey).toList())) {
        message = QStringLiteral("The format did not preserve the requested artwork/type/description") + kPreserved;
        return false;
    }
    const QString lyricsKey = QStringLiteral("__lyrics");
    if (draft.contains(lyricsKey)
        && canonicalLyricList(draft.value(lyricsKey).toList())
               != canonicalLyricList(values.value(lyricsKey).toList())) {
        message = QStringLiteral("The format did not preserve every requested lyric record and cue") + kPreserved;
        return false;
    }
    return true;
}

}  // namespace sablecrest
