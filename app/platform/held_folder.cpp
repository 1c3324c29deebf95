// A folder the user chose, reached only through its descriptor (see
// held_folder.h).

#include "platform/held_folder.h"

#include <QFile>
#include <QList>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace sablecrest::platform {

namespace {

void closeLeavingErrno(int fd)
{
    if (fd < 0)
        return;
    const int code = errno;
    ::close(fd);
    errno = code;
}

UserFile malformedPath()
{
    UserFile refused;
    refused.error = EINVAL;
    errno = EINVAL;
    return refused;
}

// The folder that holds the last of `names`: the folder open at `top`, or
// one below it opened name by name (`owned`, the caller's to close). -1, with the
// refusal in `refused`, when a name is malformed or a folder on the way
// cannot be opened as one.
int folderHolding(int top, const QList<QByteArray>& names, int& owned, UserFile& refused)
{
    owned = -1;
    for (const QByteArray& name : names) {
        if (name.isEmpty() || name == "." || name == ".." || name.contains('\0')) {
            refused = malformedPath();
            return -1;
        }
    }
    int at = top;
    for (qsizetype i = 0; i + 1 < names.size(); ++i) {
        UserFileRequest folder;
        folder.folder = true;
        const UserFile next = openUserFile(names[i].constData(), folder, at);
        closeLeavingErrno(owned);
        owned = -1;
        if (!next.opened()) {
            refused = next;
            return -1;
        }
        owned = at = next.fd;
    }
    return at;
}

}  // namespace

std::shared_ptr<const HeldFolder> HeldFolder::open(const QString& path)
{
    UserFileRequest folder;
    folder.folder = true;
    const UserFile opened = openUserFile(QFile::encodeName(path).constData(), folder);
    if (!opened.opened())
        return nullptr;
    std::shared_ptr<HeldFolder> held(new HeldFolder);
    held->m_fd = opened.fd;
    held->m_info = opened.info;
    return held;
}

HeldFolder::~HeldFolder()
{
    closeLeavingErrno(m_fd);
}

bool HeldFolder::namedBy(const QString& path) const
{
    struct stat named {};
    return !path.isEmpty() && ::lstat(QFile::encodeName(path).constData(), &named) == 0 && S_ISDIR(named.st_mode)
           && named.st_dev == m_info.st_dev && named.st_ino == m_info.st_ino;
}

UserFile HeldFolder::openBeneath(const QByteArray& relative, const UserFileRequest& request) const
{
    const QList<QByteArray> names = relative.split('/');
    int owned = -1;
    UserFile result;
    const int folder = folderHolding(m_fd, names, owned, result);
    if (folder < 0)
        return result;
    UserFileRequest opening = request;
    opening.followLinks = false;
    result = openUserFile(names.last().constData(), opening, folder);
    closeLeavingErrno(owned);
    return result;
}

bool HeldFolder::statBeneath(const QByteArray& relative, struct stat& info) const
{
    const QList<QByteArray> names = relative.split('/');
    int owned = -1;
    UserFile refused;
    const int folder = folderHolding(m_fd, names, owned, refused);
    const bool found = folder >= 0 && ::fstatat(folder, names.last().constData(), &info, AT_SYMLINK_NOFOLLOW) == 0;
    closeLeavingErrno(owned);
    return found;
}

HeldFolder::WalkEnd HeldFolder::walk(const std::function<bool(const Entry&)>& visit, QByteArray* failedAt) const
{
    // A folder being walked: the names of its listing still to visit (the
    // next one last), and its identity, to tell it again on the way back.
    struct Level {
        std::vector<QByteArray> names;
        QByteArray prefix;
        dev_t device = 0;
        ino_t inode = 0;
    };
    std::vector<Level> levels;
    int here = m_fd;  // the folder of the deepest level: the held descriptor, else the walk's own
    const auto leave = [this, &here] {
        if (here != m_fd)
            closeLeavingErrno(here);
        here = -1;
    };
    const auto failed = [&](const QByteArray& folder) {
        if (failedAt)
            *failedAt = folder;
        leave();
        return WalkEnd::Failed;
    };
    // Reads the whole listing of the folder open at `here` as a new level,
    // through a descriptor of its own: a duplicate of the held descriptor
    // would share its reading position with every other walk of the folder.
    const auto enter = [&here, &levels](const QByteArray& prefix) {
        Level level;
        level.prefix = prefix;
        struct stat self {};
        const int listing = ::fstat(here, &self) == 0 ? ::openat(here, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        DIR* entries = listing >= 0 ? ::fdopendir(listing) : nullptr;
        if (entries == nullptr) {
            closeLeavingErrno(listing);
            return false;
        }
        level.device = self.st_dev;
        level.inode = self.st_ino;
        for (;;) {
            errno = 0;
            const dirent* found = ::readdir(entries);
            if (found == nullptr)
                break;
            if (std::strcmp(found->d_name, ".") != 0 && std::strcmp(found->d_name, "..") != 0)
                level.names.emplace_back(found->d_name);
        }
        const int code = errno;
        ::closedir(entries);
        errno = code;
        if (code != 0)
            return false;
        std::reverse(level.names.begin(), level.names.end());
        levels.push_back(std::move(level));
        return true;
    };
    if (!enter({}))
        return failed({});
    // Only the deepest folder is held open, whatever the depth: the way
    // back up is taken through "..", which must be the folder left.
    while (!levels.empty()) {
        if (levels.back().names.empty()) {
            const QByteArray left = levels.back().prefix;
            levels.pop_back();
            if (levels.empty())
                break;
            const int up = levels.size() == 1 ? m_fd : ::openat(here, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            struct stat info {};
            int code = up < 0 || ::fstat(up, &info) != 0 ? errno : 0;
            if (code == 0 && (info.st_dev != levels.back().device || info.st_ino != levels.back().inode))
                code = ESTALE;
            leave();
            here = up;
            if (code != 0) {
                errno = code;
                return failed(left.chopped(1));
            }
            continue;
        }
        Level& level = levels.back();
        const QByteArray name = std::move(level.names.back());
        level.names.pop_back();
        Entry entry;
        entry.relative = level.prefix + name;
        if (::fstatat(here, name.constData(), &entry.info, AT_SYMLINK_NOFOLLOW) != 0)
            return failed(level.prefix.isEmpty() ? QByteArray() : level.prefix.chopped(1));
        if (!visit(entry)) {
            leave();
            return WalkEnd::Stopped;
        }
        if (!S_ISDIR(entry.info.st_mode))
            continue;
        const ExpectedFile met = ExpectedFile::identityOf(entry.info);
        UserFileRequest entering;
        entering.folder = true;
        entering.expected = &met;
        const UserFile inner = openUserFile(name.constData(), entering, here);
        if (!inner.opened())
            return failed(entry.relative);
        leave();
        here = inner.fd;
        if (!enter(entry.relative + '/'))
            return failed(entry.relative);
    }
    leave();
    return WalkEnd::Done;
}

}  // namespace sablecrest::platform
