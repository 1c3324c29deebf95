#pragma once

// The comparison that decides whether staged bytes hold what the user asked
// for. Pure: no files, no engine calls.

#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

namespace sablecrest {

// Artwork records as maps without the engine's bookkeeping keys
// (`sourceIndex`, `readOnly`); order kept.
QVariantList canonicalArtworkList(const QVariantList& list);

// Lyric records as compact JSON texts (without `sourceIndex`, with `readOnly`
// always present), sorted so that record order does not matter.
QStringList canonicalLyricList(const QVariantList& list);

// True when every requested value of `draft` survived in `values` / `report`
// (the read-back of the staged bytes). On false `message` names the first
// value the format did not keep; on true it is left as it was.
bool verifyReadback(const QVariantMap& draft, const QVariantMap& values, const QString& formatName,
                    QString& message, const QVariantMap& report);

}  // namespace sablecrest
