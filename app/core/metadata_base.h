#pragma once

// Small shared vocabulary of the metadata services: the standard field keys,
// which formats are elementary streams, which extensions each format may
// carry, and the draft values an engine reply stands for.

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace sablecrest {

// The 22 standard field keys, in their fixed order.
QStringList standardFieldKeys();

// True for "MP3", "MP2", "AC3", "EAC3" and "TTA" (exact case).
bool isElementaryStreamFormat(const QString& format);

// The elementary-stream format named by the path's lower-cased suffix, or
// empty when the file goes through the media adapter.
QString elementaryStreamFormat(const QString& path);

// The extensions a format name may carry; empty for a name outside the table.
QStringList formatExtensions(const QString& format);

// The empty-write guard's question: whether writing `requested` over a file
// whose loaded values are `loaded` would clear every standard field. Only a
// file that holds at least one non-blank standard field can lose them all;
// blank means empty after trimming white space, and an absent key is blank.
bool clearsEveryStandardField(const QVariantMap& loaded, const QVariantMap& requested);

// The values of a freshly loaded draft: the standard fields as text, empty
// `__values` and `__custom`, `__artwork`, and `__lyrics` / `__chapters` only
// when the reply reported them.
QVariantMap draftValuesFromReply(const QJsonObject& reply);

}  // namespace sablecrest
