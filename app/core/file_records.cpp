/*
 * Builds failed results by constructor delegation; the token is read once, during construction, so
 * a cancel set later leaves `cancelled` as it was.
 */
#include "core/file_records.h"

namespace sablecrest {

FileResult::FileResult(const QString& failure, bool wasCancelled) : cancelled(wasCancelled), message(failure) {}

FileResult::FileResult(const QString& failure, const CancelToken& token)
    : FileResult(failure, isCancelled(token))
{
}

FileResult::FileResult(const QString& failure, const CancelToken& token, const QString& backup)
    : FileResult(failure, token)
{
    backupPath = backup;
}

}  // namespace sablecrest
