#pragma once

// A lock file taken at once or not at all, that never waits on its name.
//
// Its file is the toolkit's own lock file (QLockFile): created anew
// (O_CREAT | O_EXCL), held under flock(LOCK_EX) on its descriptor from the
// moment it exists, and holding the toolkit's record of its owner (see
// lockRecordOfThisRun), so that an older Sablecrest, which takes the same
// names with QLockFile, judges our locks as its own and we judge its. Unlike
// QLockFile, whatever is found at the name is opened only the one way a
// user's folder is opened (platform/user_file.h): a FIFO, a device or a link
// put there refuses the lock at once where QLockFile would read it by name
// and wait for a writer for ever.
//
// A lock found at the name is another holder's while anyone holds it
// (flock). One that nobody holds is removed and taken when its record names
// a run on this host that has died, or when no process has it open at all
// (a process id that went to another run of the same program looks alive).
// Beside the user's files (the writer locks, Place::BesideUserFiles), that
// record must be whole: a file there without a whole lock record that
// nobody has open is not a lock of ours but a file of the user's named so,
// and stays, the lock refused (EEXIST). A writer killed between making its
// lock and writing its record leaves it so; such a lock is recorded for its
// run before its record is written, so that a later start's sweep removes
// it; its name is recorded before it is made, so that a run killed before
// it recorded the lock's identity leaves an empty lock that such a sweep
// removes too. In the program's own folders a lock a writer killed that way
// left empty is taken over too.

#include <QString>

#include <memory>
#include <sys/types.h>

namespace sablecrest::platform {

class HeldFolder;

// True when a process has the file of `device` and `inode` open, through
// any descriptor but `ownDescriptor` of this process; with `writing`, only
// a descriptor opened for writing counts. Processes whose descriptors
// cannot be read (those of other users) are passed over.
bool openByAnyProcess(dev_t device, ino_t inode, int ownDescriptor = -1, bool writing = false);

class LockFile {
public:
    // How an abandoned lock found at the name is removed: under its removal
    // lock (the name with ".rmlock" after it, as QLockFile's own removal
    // does), so that two removers never remove a lock one of them has just
    // taken; or at once (the removal locks themselves, and names nothing
    // else takes at the same moment).
    enum class Removal { UnderRemovalLock, Direct };
    // Where the lock stands: in a folder of the program's own, or beside the
    // user's files, where it is recorded for this run as staging
    // (owned_staging.h), with its removal lock, and a file at its name
    // without a whole lock record is the user's.
    enum class Place { ProgramFolder, BesideUserFiles };

    explicit LockFile(QString path, Removal removal = Removal::UnderRemovalLock, Place place = Place::ProgramFolder);
    ~LockFile();
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

    // Takes the lock without waiting; true when it is held.
    bool tryLock();
    // Removes the lock's name while it still names this lock's file (in its
    // folder, wherever that was moved since), then lets the file go. Also
    // done by the destructor.
    void unlock();

    bool isLocked() const { return m_fd >= 0; }
    QString fileName() const { return m_path; }
    // Why the last tryLock failed when that was not another holder's doing:
    // the system's error number (EISDIR for a folder at the name, EEXIST for
    // anything else there that is no lock: not a regular file, or one
    // without a whole lock record that nobody has open); 0 when another
    // holds the lock.
    int error() const { return m_error; }

private:
    QString m_path;
    Removal m_removal;
    Place m_place;
    int m_fd = -1;
    // The folder it stands in, held from its making, so that the lock goes
    // with the folder's move and is removed where it is then.
    std::shared_ptr<const HeldFolder> m_folder;
    dev_t m_device = 0;
    ino_t m_inode = 0;
    int m_error = 0;
};

}  // namespace sablecrest::platform
