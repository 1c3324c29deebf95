// The metadata draft as the standard-field editor sees it: staging single and
// multiple values, which fields are writable, the effective values, the list
// of modified entries, Clean Spacing and Revert.

#include "document/audio_document.h"

#include "core/metadata_base.h"

namespace {

// Stages edits of the standard fields and reports what has changed against the loaded file. A
// field has one text directly in m_draft and, when several values are staged, also a list under
// "__values"; setField and setFieldValues keep the two in step. fields() and fieldValues() give
// the effective state, which comes from the conversion target once a conversion is staged. Edits
// follow one order: test writability, validate, clear an old rejection, update the draft, emit
// fieldsChanged.
constexpr qsizetype kMaxValueLength = 4096;
// Holds for custom fields as well, since customNameAcceptable calls validValueList.
constexpr qsizetype kMaxValueCount = 64;

const QString kValuesKey = QStringLiteral("__values");
const QString kCustomKey = QStringLiteral("__custom");

// Empty text passes, because setField uses it to clear a field.
bool acceptableText(const QString& value)
{
    return value.size() <= kMaxValueLength && !value.contains(QChar(u'\0'));
}

}  // namespace

// Readers that want the effective state use this; edits work on m_draft, which a staged conversion
// leaves in place beneath its target.
QVariantMap AudioDocument::fields() const
{
    if (!compatibilityStaged())
        return m_draft;
    // The staged conversion decides what the file will hold.
    const QVariantMap target = m_compatibility.report.value(QStringLiteral("target")).toMap();
    QVariantMap effective = target.value(QStringLiteral("fields")).toMap();
    // The target keeps artwork and lyrics beside its fields, so they are moved to the keys under
    // which the draft stores them.
    effective.insert(QStringLiteral("__artwork"), target.value(QStringLiteral("artwork")));
    effective.insert(QStringLiteral("__lyrics"), target.value(QStringLiteral("lyrics")));
    // The target is already the full result. Empty edit maps keep readers from laying the draft's
    // staged values over it.
    effective.insert(kValuesKey, QVariantMap());
    effective.insert(kCustomKey, QVariantMap());
    return effective;
}

bool AudioDocument::fieldWritable(const QString& key) const
{
    return loaded() && !metadataFrozen() && sablecrest::standardFieldKeys().contains(key)
           && m_snapshot.metadata.value(QStringLiteral("writableFields")).toStringList().contains(key);
}

// Looks for the values in order of precedence: a staged conversion, a staged list, the file's own
// list if the text is unedited, and last the edited text as a single value.
QVariantList AudioDocument::fieldValues(const QString& key) const
{
    if (compatibilityStaged())
        return metadataDetails().value(QStringLiteral("multiple")).toMap().value(key).toList();
    const QVariantMap staged = m_draft.value(kValuesKey).toMap();
    // Tests for the key and not for content: a staged empty list means the field is cleared and
    // must not fall through to the file's values.
    if (staged.contains(key))
        return staged.value(key).toList();
    // The draft's text alone cannot tell how many values the file holds, so an unedited field
    // takes its full list from the report.
    if (m_draft.value(key) == m_snapshot.values.value(key))
        return m_snapshot.metadata.value(QStringLiteral("multiple")).toMap().value(key).toList();
    const QString text = m_draft.value(key).toString();
    return text.isEmpty() ? QVariantList() : QVariantList{m_draft.value(key)};
}

bool AudioDocument::setField(const QString& key, const QString& value)
{
    if (busy() || !fieldWritable(key))
        return false;
    if (!acceptableText(value)) {
        setStatus(QStringLiteral("Edit not accepted."),
                  QStringLiteral("%1 must contain at most 4,096 characters and no NUL. The accepted value was preserved.")
                      .arg(key));
        return false;
    }
    const QVariantMap& report = m_snapshot.metadata;
    // Commas are refused just for fields that can hold several values. Text that equals the
    // draft's passes, so a value already containing a comma can be confirmed unchanged.
    if (report.value(QStringLiteral("valueSeparator")).toString() == QLatin1String(",")
        && report.value(QStringLiteral("multiWritableFields")).toStringList().contains(key)
        && value.contains(QLatin1Char(',')) && value != m_draft.value(key).toString()) {
        setStatus(QStringLiteral("Edit not accepted."),
                  QStringLiteral("CAF separates values with commas; use Values for separate entries."));
        return false;
    }
    // Comes before the early return below, so that entering the accepted value again also takes an
    // old rejection off the display.
    clearEditRejection();

    QVariantMap staged = m_draft.value(kValuesKey).toMap();
    // Equal text is not enough to do nothing. With "A" and "B" staged the draft's text is "A", and
    // setting "A" must still drop the list to leave a single value.
    if (m_draft.value(key).toString() == value && !staged.contains(key))
        return true;
    // A single value always replaces multiple values staged for the field.
    staged.remove(key);
    m_draft.insert(kValuesKey, staged);
    m_draft.insert(key, value);
    emit fieldsChanged();
    return true;
}

// Accepts an empty list, which means clearing the field, but no empty entry within a list.
bool AudioDocument::validValueList(const QVariantList& values)
{
    if (values.size() > kMaxValueCount)
        return false;
    for (const QVariant& value : values) {
        // Other types are refused rather than converted, so a number cannot slip in as text.
        if (value.typeId() != QMetaType::QString)
            return false;
        const QString text = value.toString();
        if (text.isEmpty() || !acceptableText(text))
            return false;
    }
    return true;
}

bool AudioDocument::setFieldValues(const QString& key, const QVariantList& values)
{
    const QVariantMap& report = m_snapshot.metadata;
    if (busy() || !fieldWritable(key)
        || !report.value(QStringLiteral("multiWritableFields")).toStringList().contains(key))
        return false;
    if (!validValueList(values)) {
        setStatus(QStringLiteral("Values rejected."),
                  QStringLiteral("Use up to 64 nonempty values of at most 4,096 characters each."));
        return false;
    }
    if (report.value(QStringLiteral("valueSeparator")).toString() == QLatin1String(",")) {
        // An entry "a,b" would read back from the file as two values.
        for (const QVariant& value : values) {
            if (value.toString().contains(QLatin1Char(','))) {
                setStatus(QStringLiteral("Values rejected."),
                          QStringLiteral("CAF separates values with commas; each individual value must not contain a comma."));
                return false;
            }
        }
    }
    clearEditRejection();

    QVariantMap staged = m_draft.value(kValuesKey).toMap();
    const QVariantList fileValues = report.value(QStringLiteral("multiple")).toMap().value(key).toList();
    // A list equal to the file's is no edit, so its entry is withdrawn and modifiedFields() does
    // not list the field on its account.
    if (values == fileValues)
        staged.remove(key);
    else
        staged.insert(key, values);
    m_draft.insert(kValuesKey, staged);
    // The single text follows the first value: "A" and "B" give "A", and an empty list gives empty
    // text.
    m_draft.insert(key, values.isEmpty() ? QString() : values.first().toString());
    emit fieldsChanged();
    return true;
}

// Replaces a rejection message once an edit is accepted. Other errors stay visible. The three
// texts must match those set by the editing methods word for word.
void AudioDocument::clearEditRejection()
{
    if (m_error.isEmpty())
        return;
    if (m_status == QLatin1String("Values rejected.") || m_status == QLatin1String("Edit not accepted.")
        || m_status == QLatin1String("Custom field rejected."))
        setStatus(QStringLiteral("Metadata changes staged."), QString());
}

// Names reviewed changes first, then standard fields, custom fields and finally the artwork,
// chapter and lyrics lists.
QStringList AudioDocument::modifiedFields() const
{
    QStringList keys;
    if (compatibilityStaged())
        keys.append(QStringLiteral("__id3"));
    if (secondaryStaged())
        keys.append(QStringLiteral("__id3v1"));
    if (dffNativeStaged())
        keys.append(QStringLiteral("__dff"));
    if (chapterRepairStaged())
        keys.append(QStringLiteral("__chapterRepair"));

    const QVariantMap effective = fields();
    const QVariantMap& loadedValues = m_snapshot.values;
    const QVariantMap staged = m_draft.value(kValuesKey).toMap();
    for (const QString& key : sablecrest::standardFieldKeys()) {
        // A staged list counts even if the text is equal: changing the values "A", "B" to "A", "C"
        // leaves the first value as it was.
        if (effective.value(key) != loadedValues.value(key) || staged.contains(key))
            keys.append(key);
    }

    if (compatibilityStaged()) {
        // A conversion can change custom fields without any staged edit, so the file's fields are
        // compared with those in effect. A name found on one side alone also differs and is
        // listed.
        const QVariantMap before = valuesByField(m_snapshot.metadata.value(QStringLiteral("custom")).toList());
        const QVariantMap after = valuesByField(customFieldsInEffect());
        QStringList names = before.keys();
        for (auto it = after.constBegin(); it != after.constEnd(); ++it) {
            if (!before.contains(it.key()))
                names.append(it.key());
        }
        for (const QString& name : std::as_const(names)) {
            if (before.value(name) != after.value(name))
                keys.append(QStringLiteral("custom:") + name);
        }
    } else {
        const QVariantMap custom = m_draft.value(kCustomKey).toMap();
        // No comparison is needed, since setCustomValues withdraws edits that equal the file's
        // values.
        for (auto it = custom.constBegin(); it != custom.constEnd(); ++it)
            keys.append(QStringLiteral("custom:") + it.key());
    }

    for (const char* key : {"__artwork", "__chapters", "__lyrics"}) {
        const QString name = QLatin1String(key);
        if (effective.value(name) != loadedValues.value(name))
            keys.append(name);
    }
    return keys;
}

void AudioDocument::cleanSpacing()
{
    if (busy() || !loaded() || metadataFrozen())
        return;
    for (const QString& key : sablecrest::standardFieldKeys()) {
        // Fields with several values are skipped because setField would replace their list by a
        // single text.
        if (!fieldWritable(key) || fieldValues(key).size() > 1)
            continue;
        const QString text = m_draft.value(key).toString();
        // simplified() also collapses inner white space, so "  A   B " becomes "A B". A comment is
        // just trimmed, which keeps its line breaks.
        setField(key, key == QLatin1String("comment") ? text.trimmed() : text.simplified());
    }
    // Set after the loop, so it replaces any message that setField left.
    setStatus(QStringLiteral("Spacing cleaned in writable single-value fields. Multiple values preserved. Review before saving."),
              QString());
}

void AudioDocument::revert()
{
    if (busy() || !loaded())
        return;
    revertDraft();
}
