// A folder the user chose, reached only through its descriptor (see
// held_folder.h).

#include "platform/held_folder.h"

#include <QFile>
#include <QList>

#include <cerrno>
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

HeldFolder::WalkEnd HeldFolder::walk(const std::function<bool(const Entry&)>& visit) const
{
    struct Level {
        DIR* entries = nullptr;
        QByteArray prefix;
    };
    std::vector<Level> levels;
    const auto end = [&levels](WalkEnd how) {
        for (const Level& level : levels)
            ::closedir(level.entries);
        return how;
    };
    // A listing of its own: a duplicate of the held descriptor would share
    // its reading position with every other walk of the folder.
    const int listing = ::openat(m_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* top = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (top == nullptr) {
        closeLeavingErrno(listing);
        return WalkEnd::Failed;
    }
    levels.push_back({top, {}});
    while (!levels.empty()) {
        errno = 0;
        const dirent* found = ::readdir(levels.back().entries);
        if (found == nullptr) {
            if (errno != 0)
                return end(WalkEnd::Failed);
            ::closedir(levels.back().entries);
            levels.pop_back();
            continue;
        }
        const QByteArray name(found->d_name);
        if (name == "." || name == "..")
            continue;
        const int folder = ::dirfd(levels.back().entries);
        Entry entry;
        entry.relative = levels.back().prefix + name;
        if (::fstatat(folder, name.constData(), &entry.info, AT_SYMLINK_NOFOLLOW) != 0)
            return end(WalkEnd::Failed);
        if (!visit(entry))
            return end(WalkEnd::Stopped);
        if (!S_ISDIR(entry.info.st_mode))
            continue;
        const ExpectedFile met = ExpectedFile::identityOf(entry.info);
        UserFileRequest entering;
        entering.folder = true;
        entering.expected = &met;
        const UserFile inner = openUserFile(name.constData(), entering, folder);
        DIR* entries = inner.opened() ? ::fdopendir(inner.fd) : nullptr;
        if (entries == nullptr) {
            closeLeavingErrno(inner.fd);
            return end(WalkEnd::Failed);
        }
        levels.push_back({entries, entry.relative + '/'});
    }
    return WalkEnd::Done;
}

}  // namespace sablecrest::platform
