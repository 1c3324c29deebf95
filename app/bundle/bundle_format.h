#pragma once

// The recording bundle folder: paths inside it, its bounded JSON documents,
// whole-file fingerprints and the check that a bundle is unchanged.

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <vector>

#include "bundle/bundle_model.h"
#include "core/file_records.h"

class QFile;

namespace sablecrest {

inline constexpr int kMaxBundleEntries = 1024;
inline constexpr int kMaxBundleFiles = 512;
inline constexpr qint64 kMaxBundleFileSize = 4294967296LL;
inline constexpr qint64 kMaxBundleTotalSize = 8589934592LL;
inline constexpr qint64 kMaxBundleJsonSize = 1048576;
inline constexpr int kMaxBundleJsonDepth = 128;

// True when the file name's suffix is "hesk", compared case-insensitively.
bool hasBundleSuffix(const QString& path);

// Absolute path of the readable regular file that `relative` names inside
// `root`, or empty when the path breaks a bundle path rule (empty, too long,
// NUL or backslash, absolute, empty/"."/".." segments, a link on the way).
QString resolveBundlePath(const QString& root, const QString& relative);

// The JSON object held in a bundle document (at most 1 MiB); on failure
// `error` is set and the object is empty (or the document's non-object).
BundleJson readBundleJson(const QString& path, QString& error);

// Writes `object` as indented JSON, truncating the file; true when every byte
// was written and flushed.
bool writeBundleJson(const QString& path, const BundleJson& object);
// The same into the file open for writing in `file`, from where it stands.
bool writeBundleJson(QFile& file, const BundleJson& object);

// Raw 32-byte SHA-256 of a regular file (not a link, at most 4 GiB) read in
// 1 MiB blocks; empty when it cannot be read whole, changes while read, or
// the token is set.
QByteArray fileSha256(const QString& path, const CancelToken& token);

// True when the folder at the model's path still holds exactly the regular
// files of its fingerprints, each with the same contents.
bool verifyBundleFingerprints(const BundleModel& model, const CancelToken& token);

// The same check taking `current` (bundle-relative path to fileSha256 digest)
// as the contents of those files: a caller that has just hashed them, after
// its last read of them, need not read them again.
bool verifyBundleFingerprints(const BundleModel& model, const CancelToken& token,
                              const QHash<QString, QByteArray>& current);

// fileSha256 of several files side by side, in the order given; the token is
// read between the blocks of each file. With `stopOnFailure` the files not yet
// started are skipped (left empty) once one of them gives no digest.
std::vector<QByteArray> fileSha256s(const QStringList& paths, const CancelToken& token, bool stopOnFailure);

// Bundle-relative "/" path of `absolute` inside `root`.
QString bundleRelativePath(const QString& root, const QString& absolute);

// QString of a JSON string value; empty for any other type.
QString bundleJsonString(const BundleJson& object, const char* member);

}  // namespace sablecrest
