// Custom fields of the draft (the tag's own named entries, checked against
// the naming rules of the container) and the karaoke provider code, which is
// one such field staged through the same path.

#include "document/audio_document.h"

#include <QHash>

#include <algorithm>

#include "core/filename_preview.h"

namespace {

// Lists and stages the tag's own named fields. The draft holds edits alone, as a map from name to
// values in which an empty list means removal; customFields() lays that map over the entries
// reported for the file. setCustomValues normalises the name, has customNameAcceptable judge it by
// the container's style, finds the spelling already in use and then stages the edit or withdraws
// it. The karaoke provider methods read the values in effect and write through setCustomValues, so
// the same rules hold for them.
constexpr qsizetype kMaxCustomNameLength = 128;
// Counts staged edits, removals included, not the fields stored in the file.
constexpr qsizetype kMaxCustomEdits = 128;

const QString kCustomKey = QStringLiteral("__custom");
const QString kProviderKey = QStringLiteral("KARAOKE_PROVIDER");
const QString kItunesPrefix = QStringLiteral("----:com.apple.iTunes:");
const QString kFreeformPrefix = QStringLiteral("----:");

// For these styles "Mood" and "MOOD" are two fields; for the others they are one.
bool caseSensitiveStyle(const QString& style)
{
    return style == QLatin1String("id3") || style == QLatin1String("mp4") || style == QLatin1String("caf");
}

bool sameName(const QString& a, const QString& b, const QString& style)
{
    return a.compare(b, caseSensitiveStyle(style) ? Qt::CaseSensitive : Qt::CaseInsensitive) == 0;
}

// Empty text passes, so callers that need a name test for emptiness themselves.
bool trimmedAtEnds(const QString& text)
{
    return text.isEmpty() || (!text.front().isSpace() && !text.back().isSpace());
}

// Both bounds are included, and empty text passes.
bool charactersWithin(const QString& text, char16_t first, char16_t last)
{
    for (const QChar c : text) {
        if (c.unicode() < first || c.unicode() > last)
            return false;
    }
    return true;
}

// The rules of the MP4 style for a name already stripped of the iTunes
// namespace: "----:" namespace ":" name, or a plain name without a colon.
bool acceptableMp4Name(const QString& name)
{
    // A plain name such as "MOOD" passes, while "A:B" is refused.
    if (!name.startsWith(kFreeformPrefix))
        return !name.contains(QLatin1Char(':'));
    const QString rest = name.mid(kFreeformPrefix.size());
    // The first colon after the prefix ends the namespace. "----:MOOD" has none and is refused,
    // while "----:a:b:c" splits into "a" and "b:c" and passes.
    const qsizetype colon = rest.indexOf(QLatin1Char(':'));
    if (colon < 0)
        return false;
    const QString space = rest.left(colon);
    const QString leaf = rest.mid(colon + 1);
    return !space.isEmpty() && !leaf.isEmpty() && trimmedAtEnds(space) && trimmedAtEnds(leaf);
}

// Brings variant lists and string lists to one type, so that values can be joined and compared.
QStringList textsOf(const QVariant& values)
{
    return values.toStringList();
}

}  // namespace

// Gives one row per name: first the file's fields in report order, then staged names the file does
// not have. With a staged conversion the rows come from its result instead.
QVariantList AudioDocument::customFields() const
{
    if (compatibilityStaged())
        return customFieldsInEffect();

    QVariantList rows;
    // The row of each name, so that a tag of many fields is listed in one
    // pass (the window reads this list again for each of its rows).
    QHash<QString, qsizetype> rowOfKey;
    // Looks up without inserting; -1 means that the name has no row yet.
    const auto rowOf = [&rowOfKey](const QString& key) -> qsizetype { return rowOfKey.value(key, -1); };

    // A container may store one name several times: one row per name.
    for (const QVariant& item : m_snapshot.metadata.value(QStringLiteral("custom")).toList()) {
        const QVariantMap entry = item.toMap();
        const QString key = entry.value(QStringLiteral("key")).toString();
        const qsizetype at = rowOf(key);
        if (at < 0) {
            // The size before the append is the index the new row will get, so these two lines
            // must keep their order.
            rowOfKey.insert(key, rows.size());
            rows.append(entry);
            continue;
        }
        QVariantMap row = rows.at(at).toMap();
        // Values add up in report order: entries holding "a", "b" and then "c" become one row with
        // a, b, c.
        row.insert(QStringLiteral("values"),
                   textsOf(row.value(QStringLiteral("values"))) + textsOf(entry.value(QStringLiteral("values"))));
        // One read-only entry makes the whole row read-only, in line with setCustomValues, which
        // refuses such a name.
        row.insert(QStringLiteral("readOnly"), row.value(QStringLiteral("readOnly")).toBool()
                                                   || entry.value(QStringLiteral("readOnly")).toBool());
        rows[at] = row;
    }

    const QVariantMap staged = m_draft.value(kCustomKey).toMap();
    for (auto it = staged.constBegin(); it != staged.constEnd(); ++it) {
        // An exact lookup is enough to find the file's row, because setCustomValues stages an edit
        // under the spelling found in the file.
        const qsizetype at = rowOf(it.key());
        QVariantMap row = at < 0 ? QVariantMap{{QStringLiteral("key"), it.key()}, {QStringLiteral("readOnly"), false}}
                                 : rows.at(at).toMap();
        const QVariantList values = it.value().toList();
        // Staged values replace the file's values rather than adding to them.
        row.insert(QStringLiteral("values"), values);
        row.insert(QStringLiteral("modified"), true);
        // A removed field keeps its row, marked as removed, so the views can still show it.
        row.insert(QStringLiteral("removed"), values.isEmpty());
        if (at < 0) {
            rowOfKey.insert(it.key(), rows.size());
            rows.append(row);
        } else {
            rows[at] = row;
        }
    }
    return rows;
}

// Judges name and values together, since some styles restrict both. An MP4 name in the iTunes
// namespace must already be stripped of that prefix, as setCustomValues does.
bool AudioDocument::customNameAcceptable(const QString& name, const QVariantList& values) const
{
    const QVariantMap& report = m_snapshot.metadata;
    const QString style = report.value(QStringLiteral("customNameStyle")).toString();

    if (name.isEmpty() || name.size() > kMaxCustomNameLength || !trimmedAtEnds(name))
        return false;
    for (const QChar c : name) {
        if (c.category() == QChar::Other_Control)
            return false;
    }

    // APE names need at least two characters, all of them printable ASCII.
    if (style == QLatin1String("ape") && (!charactersWithin(name, 0x20, 0x7E) || name.size() < 2))
        return false;
    // An equals sign separates name and value in a Vorbis comment, so a name cannot contain one.
    if (style == QLatin1String("vorbis") && (!charactersWithin(name, 0x20, 0x7D) || name.contains(QLatin1Char('='))))
        return false;

    // Not the same split as caseSensitiveStyle: ID3 and MP4 names differ by case, yet a reserved
    // name is refused there in any case. CAF alone compares reserved names exactly.
    const Qt::CaseSensitivity reservedCase =
        style == QLatin1String("caf") ? Qt::CaseSensitive : Qt::CaseInsensitive;
    if (report.value(QStringLiteral("reservedCustomNames")).toStringList().contains(name, reservedCase))
        return false;

    if (style == QLatin1String("vorbis") && name.startsWith(QLatin1String("RATING:"), Qt::CaseInsensitive))
        return false;

    // A CAF name needs at least one capital letter, and neither a leading dot nor the ending "
    // date": "Mood" passes, "mood" and "Recording date" do not. Commas separate CAF values, so a
    // value containing one would read back as two.
    if (style == QLatin1String("caf")) {
        if (std::none_of(name.begin(), name.end(), [](QChar c) { return c.isUpper(); })
            || name.startsWith(QLatin1Char('.')) || name.endsWith(QLatin1String(" date")))
            return false;
        for (const QVariant& value : values) {
            if (value.toString().contains(QLatin1Char(',')))
                return false;
        }
    }

    if (style == QLatin1String("mp4") && !acceptableMp4Name(name))
        return false;

    if (!validValueList(values))
        return false;
    // An empty list passes even where one value is the limit, which is what allows a field to be
    // removed.
    return report.value(QStringLiteral("customMultiple")).toBool() || values.size() <= 1;
}

// Stages the full list of values for one name; an empty list removes the field. The early guard
// returns false silently, while the later refusals set a status and leave the draft untouched.
bool AudioDocument::setCustomValues(const QString& name, const QVariantList& values)
{
    const QVariantMap& report = m_snapshot.metadata;
    if (!loaded() || busy() || metadataFrozen() || !report.value(QStringLiteral("customWritable")).toBool())
        return false;

    const QString style = report.value(QStringLiteral("customNameStyle")).toString();
    // The iTunes prefix followed by "MOOD" becomes plain "MOOD". If another colon follows the
    // prefix, the name stays whole and is judged as a freeform name.
    QString checked = name;
    // Plain MP4 names live in the iTunes namespace.
    if (style == QLatin1String("mp4") && checked.startsWith(kItunesPrefix)
        && !checked.mid(kItunesPrefix.size()).contains(QLatin1Char(':')))
        checked = checked.mid(kItunesPrefix.size());

    if (!customNameAcceptable(checked, values)) {
        // clearEditRejection() recognises this exact text, so change it in both places.
        setStatus(QStringLiteral("Custom field rejected."),
                  QStringLiteral("Use an unreserved name and values supported by this format. The accepted draft was preserved."));
        return false;
    }

    // Entries of one name add up, in report order, under the file's spelling.
    QString resolved = checked;
    QStringList fileValues;
    for (const QVariant& item : report.value(QStringLiteral("custom")).toList()) {
        const QVariantMap entry = item.toMap();
        const QString key = entry.value(QStringLiteral("key")).toString();
        if (!sameName(key, checked, style))
            continue;
        // A single read-only entry of the name refuses the edit, even if other entries of that
        // name are writable.
        if (entry.value(QStringLiteral("readOnly")).toBool()) {
            setStatus(QStringLiteral("Custom field is read only."), QString());
            return false;
        }
        resolved = key;
        fileValues += textsOf(entry.value(QStringLiteral("values")));
    }

    QVariantMap staged = m_draft.value(kCustomKey).toMap();
    // One field is never staged twice in two spellings.
    if (!caseSensitiveStyle(style)) {
        // An edit staged earlier decides the spelling: after "Mood" is staged in a
        // case-insensitive style, setting "MOOD" updates "Mood".
        for (auto it = staged.constBegin(); it != staged.constEnd(); ++it) {
            if (sameName(it.key(), checked, style))
                resolved = it.key();
        }
    }

    // Values equal to the file's, in the same order, withdraw the edit. This also covers removing
    // a field that the file does not have: both lists are empty, and the staged addition just
    // disappears.
    if (textsOf(values) == fileValues)
        staged.remove(resolved);
    else
        staged.insert(resolved, values);

    // Tested on the copy, so the draft keeps its earlier edits when the limit refuses a new one.
    if (staged.size() > kMaxCustomEdits) {
        setStatus(QStringLiteral("At most 128 custom edits are supported."), QString());
        return false;
    }

    clearEditRejection();
    m_draft.insert(kCustomKey, staged);
    emit fieldsChanged();
    return true;
}

// ---------------------------------------------------------------------------
// Karaoke provider code

QVariantList AudioDocument::karaokeProviderValuesInEffect() const
{
    return sablecrest::karaokeProviderValues(fields(), metadataDetails());
}

QString AudioDocument::karaokeProvider() const
{
    const QVariantList values = karaokeProviderValuesInEffect();
    // Yields a code when exactly one value is in effect; with none or several the result is empty.
    return values.size() == 1 ? sablecrest::normalizeKaraokeProviderCode(values.first().toString()) : QString();
}

bool AudioDocument::karaokeProviderWritable() const
{
    if (!loaded() || metadataFrozen())
        return false;
    const QVariantMap report = metadataDetails();
    if (!report.value(QStringLiteral("customWritable")).toBool())
        return false;
    const QVariantList values = karaokeProviderValuesInEffect();
    // Several values, or one that is not a valid code, block editing here, because setting a code
    // would overwrite data that the provider field cannot show.
    if (values.size() > 1
        || (values.size() == 1 && sablecrest::normalizeKaraokeProviderCode(values.first().toString()).isEmpty()))
        return false;
    const QString style = report.value(QStringLiteral("customNameStyle")).toString();
    // Goes through the merged rows, so a provider entry is found under each key that counts as the
    // provider for this style.
    for (const QVariant& item : customFields()) {
        const QVariantMap row = item.toMap();
        if (sablecrest::isKaraokeProviderKey(row.value(QStringLiteral("key")).toString(), style)
            && row.value(QStringLiteral("readOnly")).toBool())
            return false;
    }
    return true;
}

QString AudioDocument::karaokeProviderWarning() const
{
    if (!loaded())
        return {};
    const QVariantList values = karaokeProviderValuesInEffect();
    // Tested before writability: these values also make karaokeProviderWritable() false, and the
    // general message would then hide the real cause.
    if (values.size() > 1
        || (values.size() == 1 && sablecrest::normalizeKaraokeProviderCode(values.first().toString()).isEmpty()))
        return QStringLiteral("Existing provider values need review in More → Custom Fields. They are preserved.");
    if (!karaokeProviderWritable())
        return QStringLiteral("Provider editing is unavailable for this tag. Existing data is preserved.");
    return {};
}

QString AudioDocument::karaokeProviderSuggestion() const
{
    if (!loaded())
        return {};
    const QString name = fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // Drops the last extension alone: "A.B.mp3" gives "A.B", and a name without a dot is used
    // whole.
    return sablecrest::suggestKaraokeProvider(dot < 0 ? name : name.left(dot));
}

QVariantList AudioDocument::karaokeProviders() const
{
    return sablecrest::karaokeProviders();
}

bool AudioDocument::setKaraokeProvider(const QString& code)
{
    if (busy() || !karaokeProviderWritable())
        return false;
    const QString normalized = sablecrest::normalizeKaraokeProviderCode(code);
    // Blank input asks for removal and so must be told apart from a code that normalises to
    // nothing, which is refused.
    const bool blank = code.trimmed().isEmpty();
    if (!blank && normalized.isEmpty()) {
        setStatus(QStringLiteral("Provider rejected."),
                  QStringLiteral("Use 1–3 letters or digits. The accepted draft was preserved."));
        return false;
    }
    // The normalised code is staged, not the text as typed. setCustomValues can still refuse it,
    // and its result is passed on.
    return setCustomValues(kProviderKey, blank ? QVariantList() : QVariantList{normalized});
}
