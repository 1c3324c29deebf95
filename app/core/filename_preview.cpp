/*
 * Builds file names from a draft's fields through an engine call and handles the karaoke provider
 * code that goes with them. withKaraokeProviderField settles the code from staged or reported
 * custom fields and stores it in the map; previewSmartFilename sends that map's code and standard
 * keys to the engine, so a map lacking the code sends null for it. In the other direction,
 * suggestKaraokeProvider reads a code from a bracket in an existing name and accepts it only if
 * the provider list has it.
 */
#include "core/filename_preview.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include "core/engine_client.h"
#include "core/metadata_base.h"
#include "fernlock.h"

namespace sablecrest {

namespace {

const QString kProviderKey = QStringLiteral("KARAOKE_PROVIDER");
const QString kMp4FreeformPrefix = QStringLiteral("----:com.apple.iTunes:");

struct Bracket {
    qsizetype start = 0;  // index of "["
    qsizetype end = 0;    // index of "]"
};

// Every non-overlapping "[...]" whose inside holds no bracket, scanning left
// to right the way a leftmost regular-expression search would.
QList<Bracket> bracketGroups(const QString& text)
{
    QList<Bracket> groups;
    qsizetype i = 0;
    while (i < text.size()) {
        if (text.at(i) != QLatin1Char('[')) {
            ++i;
            continue;
        }
        qsizetype j = i + 1;
        while (j < text.size() && text.at(j) != QLatin1Char('[') && text.at(j) != QLatin1Char(']'))
            ++j;
        if (j < text.size() && text.at(j) == QLatin1Char(']')) {
            groups.append({i, j});
            i = j + 1;
        } else {
            // Steps past this "[" alone, because the character that stopped the inner scan may
            // open a valid group: "[[AB]" yields one group with start 1 and end 4.
            ++i;
        }
    }
    return groups;
}

}  // namespace

QString withoutFirstBracket(const QString& text)
{
    const qsizetype open = text.indexOf(QLatin1Char('['));
    if (open < 0)
        return text;
    // Searching from `open` ignores a stray "]" before it. A nested "[" does not stop this search,
    // unlike in bracketGroups: "[a[b]c" becomes "c".
    const qsizetype close = text.indexOf(QLatin1Char(']'), open);
    if (close < 0)
        return text;
    return text.left(open) + text.mid(close + 1);
}

QJsonObject filenameFields(const QVariantMap& fields)
{
    QJsonObject requestFields;
    const QStringList keys = standardFieldKeys() << QStringLiteral("karaokeProvider");
    for (const QString& key : keys) {
        const auto found = fields.constFind(key);
        requestFields.insert(key, found == fields.constEnd() ? QJsonValue(QJsonValue::Null)
                                                             : QJsonValue::fromVariant(*found));
    }
    return requestFields;
}

QVariantMap previewSmartFilename(const QVariantMap& fields, const QString& format, const QString& extension)
{
    QJsonObject request;
    request.insert(QStringLiteral("template"), format);
    request.insert(QStringLiteral("extension"), extension);
    request.insert(QStringLiteral("fields"), filenameFields(fields));

    const QByteArray bytes = engineRequestFromJson(QJsonDocument(request));
    QVariantMap reply;
    // The engine gets raw pointers to `bytes` and to the local `reply`, so both must stay alive
    // until the callback has run.
    fernlock_filename_request(engineRequestData(bytes), uint64_t(bytes.size()), receiveEngineReplyMap, &reply);
    return reply;
}

bool isKaraokeProviderKey(const QString& name, const QString& style)
{
    QString key = name;
    if (style == QLatin1String("mp4") && key.startsWith(kMp4FreeformPrefix))
        key = key.mid(kMp4FreeformPrefix.size());
    // "karaoke_provider" therefore matches under other styles but not under these three.
    const bool exactCase =
        style == QLatin1String("id3") || style == QLatin1String("mp4") || style == QLatin1String("caf");
    return key.compare(kProviderKey, exactCase ? Qt::CaseSensitive : Qt::CaseInsensitive) == 0;
}

QString normalizeKaraokeProviderCode(const QString& text)
{
    const QString code = text.trimmed();
    if (code.isEmpty() || code.size() > 3)
        return {};
    // Explicit ranges keep out non-ASCII letters, which toUpper could even lengthen ("ß" becomes
    // "SS"), breaking the limit of three.
    for (const QChar c : code) {
        const char16_t u = c.unicode();
        const bool ascii = (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9');
        if (!ascii)
            return {};
    }
    return code.toUpper();
}

QVariantList karaokeProviderValues(const QVariantMap& fields, const QVariantMap& report)
{
    const QString style = report.value(QStringLiteral("customNameStyle")).toString();
    const QVariantMap staged = fields.value(QStringLiteral("__custom")).toMap();
    // A staged provider field wins even with an empty list, so clearing it in the draft hides the
    // value still in the report.
    for (auto it = staged.constBegin(); it != staged.constEnd(); ++it) {
        if (isKaraokeProviderKey(it.key(), style))
            return it.value().toList();
    }
    QVariantList values;
    const QVariantList custom = report.value(QStringLiteral("custom")).toList();
    for (const QVariant& entry : custom) {
        const QVariantMap map = entry.toMap();
        if (isKaraokeProviderKey(map.value(QStringLiteral("key")).toString(), style))
            values.append(map.value(QStringLiteral("values")).toList());
    }
    return values;
}

QVariantMap withKaraokeProviderField(const QVariantMap& fields, const QVariantMap& report)
{
    QVariantMap out = fields;
    const QVariantList values = karaokeProviderValues(fields, report);
    // Two values give an empty code even when they are equal, and any earlier `karaokeProvider` in
    // the map is overwritten.
    out.insert(QStringLiteral("karaokeProvider"),
               values.size() == 1 ? normalizeKaraokeProviderCode(values.first().toString()) : QString());
    return out;
}

QVariantList karaokeProviders()
{
    // Initialised once, even with concurrent first callers. A failed open is cached too, as an
    // empty list, and then no code is ever suggested from it.
    static const QVariantList providers = [] {
        QFile file(QStringLiteral(":/karaoke/karaoke-providers.json"));
        if (!file.open(QIODevice::ReadOnly))
            return QVariantList();
        const QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
        return root.value(QStringLiteral("providers")).toArray().toVariantList();
    }();
    return providers;
}

QString suggestKaraokeProvider(const QString& name)
{
    return suggestKaraokeProvider(name, karaokeProviders());
}

QString suggestKaraokeProvider(const QString& name, const QVariantList& providers)
{
    const QString trimmed = name.trimmed();
    const QList<Bracket> groups = bracketGroups(trimmed);
    if (groups.size() != 1)
        return {};
    const Bracket group = groups.first();
    // The group must touch an end of the trimmed name: "Song [KV]" passes with end 8 of size 9,
    // while "A [KV] B" is refused.
    if (group.start != 0 && group.end != trimmed.size() - 1)
        return {};
    const QString inner = trimmed.mid(group.start + 1, group.end - group.start - 1);
    // Checked here because normalizeKaraokeProviderCode trims and would accept "[ KV ]".
    if (inner.trimmed() != inner)
        return {};
    const QString code = normalizeKaraokeProviderCode(inner);
    if (code.isEmpty())
        return {};
    bool known = false;
    for (const QVariant& provider : providers) {
        if (provider.toMap().value(QStringLiteral("code")).toString() == code) {
            known = true;
            break;
        }
    }
    if (!known)
        return {};
    // A name that is nothing but the bracket gets no suggestion, since removing the code would
    // leave no title.
    if (withoutFirstBracket(trimmed).trimmed().isEmpty())
        return {};
    return code;
}

}  // namespace sablecrest
