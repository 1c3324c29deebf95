#pragma once

// A folder the user chose, held by its descriptor from its check to the end
// of every job that reads it. Anybody who can write the folder's parent can
// trade the folder's name for a link to another folder at any moment, and
// anybody who can write the folder can do the same to a folder inside it; a
// path under the folder's name would then lead into the other folder. So
// nothing inside is ever reached by such a path: every file and folder below
// is opened relative to the held descriptor, one name at a time, never
// following a link (openUserFile with the descriptor of the folder before
// it), and the walk over the folder goes through descriptors as well. Where
// the name itself matters (the job's final check, its messages), namedBy()
// tells whether the name still holds this very folder.

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

#include <sys/stat.h>

#include "platform/user_file.h"

namespace sablecrest::platform {

class HeldFolder {
public:
    // Opens the folder at `path` (never through a link at its own name; the
    // folders above it are the user's choice), or null with errno set.
    static std::shared_ptr<const HeldFolder> open(const QString& path);

    ~HeldFolder();
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;

    int fd() const { return m_fd; }
    // The folder's status as opened.
    const struct stat& info() const { return m_info; }

    // True when the name `path` itself (not followed, were it a link) still
    // holds this folder: the same device and inode.
    bool namedBy(const QString& path) const;

    // Opens `relative` below the folder as `request` says: each of its "/"
    // separated names (none empty, "." or "..", no NUL byte) is opened in
    // the folder before it through openUserFile, the ones on the way as
    // folders, never following a link. The refusal of the first name that
    // fails is answered (Failed with EINVAL for a malformed path).
    UserFile openBeneath(const QByteArray& relative, const UserFileRequest& request = {}) const;

    // The status of the entry `relative` names below the folder, taken as
    // openBeneath reaches it: the folders on the way opened, the entry's own
    // (fstatat, a link described as the link). False with errno set.
    bool statBeneath(const QByteArray& relative, struct stat& info) const;

    // One entry of the walk: its "/" path relative to the folder and its own
    // status (a link described as the link).
    struct Entry {
        QByteArray relative;
        struct stat info {};
    };
    enum class WalkEnd {
        Done,     // every entry was visited
        Stopped,  // `visit` answered false
        Failed,   // a folder could not be read, or was no longer the folder met
    };
    // Visits every entry below the folder, hidden ones too, each folder
    // right before what it holds. The listings are read through
    // descriptors of their own, so walks may run side by side; a folder met
    // is entered through its descriptor (never through a link) only while
    // it is still the folder the listing met. Any depth, with a few
    // descriptors open: a folder's listing is read whole before anything in
    // it is visited, and the way back up goes through "..", which must be
    // the folder left (ESTALE otherwise). A walk that fails leaves the
    // system's reason in errno and, in `failedAt` (when given), the
    // relative path of the folder it could not read, enter or return to
    // (empty for the held folder itself).
    WalkEnd walk(const std::function<bool(const Entry&)>& visit, QByteArray* failedAt = nullptr) const;

private:
    HeldFolder() = default;

    int m_fd = -1;
    struct stat m_info {};
};

}  // namespace sablecrest::platform
