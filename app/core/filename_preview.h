#pragma once

// Template file names for the current draft through the engine's filename
// entry, and the karaoke provider code that the templates' %p reads from a
// tag's custom fields. Everything here is synchronous, reads no file on disk
// and may run on any thread (the rename pool builds field maps with it).

#include <QJsonObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

namespace sablecrest {

// The fields of a filename request: the 22 standard keys (absent ones as
// null) plus `karaokeProvider`, the text a name can be made of. Pictures,
// lyrics and every other value of `fields` stay out, so a request stays far
// below the engine's bound whatever a file holds.
QJsonObject filenameFields(const QVariantMap& fields);

// The engine's answer to {template, extension, fields}: `ok` with `filename`,
// or `ok` false with `error`; empty when the engine gave no reply. `fields`
// carries the 22 standard keys (absent ones as null) plus `karaokeProvider`.
QVariantMap previewSmartFilename(const QVariantMap& fields, const QString& format, const QString& extension);

// Whether a custom field name is the provider key under a tag's naming style.
bool isKaraokeProviderKey(const QString& name, const QString& style);

// Trimmed, 1 to 3 ASCII letters or digits, upper-cased; empty otherwise.
QString normalizeKaraokeProviderCode(const QString& text);

// The provider values in effect: the staged list of the draft's first
// provider-named custom field, else the report's provider entries.
QVariantList karaokeProviderValues(const QVariantMap& fields, const QVariantMap& report);

// `fields` with `karaokeProvider` set to the single valid code, else empty.
QVariantMap withKaraokeProviderField(const QVariantMap& fields, const QVariantMap& report);

// The known provider list (read once from the application's resources).
QVariantList karaokeProviders();

// A code suggested by one bracketed provider code at either end of a file
// name (without extension); empty when there is none. The second form takes
// the provider list explicitly.
QString suggestKaraokeProvider(const QString& name);
QString suggestKaraokeProvider(const QString& name, const QVariantList& providers);

// `text` without the part from its first "[" through the next "]".
QString withoutFirstBracket(const QString& text);

}  // namespace sablecrest
