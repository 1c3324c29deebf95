#pragma once

// The recording bundle folder: files inside it, its bounded JSON documents,
// whole-file fingerprints and the check that a bundle is unchanged.

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <vector>

#include <sys/stat.h>

#include "bundle/bundle_model.h"
#include "core/file_records.h"
#include "platform/held_folder.h"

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

// Every file of a bundle is reached inside the folder the open holds
// (model.folder), never by a path under the bundle's name. `relative` is a
// bundle-relative "/" path, which must keep the bundle path rules: not empty,
// at most 4,096 characters, no NUL or backslash, not absolute, no empty, "."
// or ".." segment, no link at any step.

// Opens the regular file that `relative` names inside `folder` for reading
// into `file` (without waiting, checked on the descriptor; the very file of
// `expected` when given). `info`, when given, receives its status. False,
// with `file` closed, when the path breaks a rule or the file is refused.
bool openBundleFile(const platform::HeldFolder& folder, const QString& relative, QFile& file,
                    const platform::ExpectedFile* expected = nullptr, struct stat* info = nullptr);

// The status of the regular file that `relative` names inside `folder`,
// reached as openBundleFile reaches it but not opened; false when the path
// breaks a rule or names no regular file.
bool statBundleFile(const platform::HeldFolder& folder, const QString& relative, struct stat& info);

// The path by which what is shown of a bundle file names it: the bundle's
// canonical path and the bundle-relative one. Never opened.
QString bundleFilePath(const BundleModel& model, const QString& relative);

// The JSON object held in the open bundle document `file`, read from its
// start (at most 1 MiB); on failure (a closed file among them) `error` is
// set and the object is empty (or the document's non-object).
BundleJson readBundleJson(QFile& file, QString& error);
// The same for the document `relative` names inside `folder`.
BundleJson readBundleJson(const platform::HeldFolder& folder, const QString& relative, QString& error);

// Writes `object` as indented JSON, truncating the file; true when every byte
// was written and flushed.
bool writeBundleJson(const QString& path, const BundleJson& object);
// The same into the file open for writing in `file`, from where it stands.
bool writeBundleJson(QFile& file, const BundleJson& object);

// Raw 32-byte SHA-256 of the regular file `relative` names inside `folder`
// (at most 4 GiB) read in 1 MiB blocks; empty when it cannot be read whole,
// changes size while read, or the token is set.
QByteArray fileSha256(const platform::HeldFolder& folder, const QString& relative, const CancelToken& token);

// True while the bundle's name (model.path) still holds the folder the open
// held and that folder holds exactly the regular files of its fingerprints,
// each with the same contents.
bool verifyBundleFingerprints(const BundleModel& model, const CancelToken& token);

// The same check taking `current` (bundle-relative path to fileSha256 digest)
// as the contents of those files: a caller that has just hashed them, after
// its last read of them, need not read them again.
bool verifyBundleFingerprints(const BundleModel& model, const CancelToken& token,
                              const QHash<QString, QByteArray>& current);

// fileSha256 of several files inside `folder` side by side, in the order
// given; `sizes` (what is known of their sizes) only set the order of the
// work.
// The token is read between the blocks of each file. With `stopOnFailure`
// the files not yet started are skipped (left empty) once one of them gives
// no digest.
std::vector<QByteArray> fileSha256s(const platform::HeldFolder& folder, const QStringList& relatives,
                                    const std::vector<qint64>& sizes, const CancelToken& token, bool stopOnFailure);

// QString of a JSON string value; empty for any other type.
QString bundleJsonString(const BundleJson& object, const char* member);

}  // namespace sablecrest
