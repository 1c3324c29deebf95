// The atomic replacement of a file (commitReplacement): the new file is
// linked to a staging name beside the one it replaces, the two names are
// exchanged, and the replaced file goes once it is proven to be the one the
// caller read. Should anything else be found, the replacement steps back,
// and a step back is a step too: it moves only what it proved and ends by
// looking at what each name holds, whatever failed.

#include "platform/file_publish.h"
#include "platform/held_folder.h"

#include "platform/name_steps.h"
#include "platform/owned_staging.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <memory>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace sablecrest::platform {

using namespace naming;

namespace {

// The file a save file for `path` replaces: the end of a chain of symbolic
// links, as the save file itself follows it.
QString replacedName(const QString& path)
{
    QFileInfo info(path);
    int depth = 128;
    while (--depth > 0 && info.isSymLink())
        info.setFile(info.symLinkTarget());
    return depth > 0 ? info.filePath() : path;
}

// True when the name `path` itself (not a link's target) holds the file of
// `version` (its device and inode).
bool namedVersion(const QString& path, const FileVersion& version)
{
    struct stat held {};
    held.st_dev = version.device;
    held.st_ino = version.inode;
    return version.valid && holds(AT_FDCWD, QFile::encodeName(path).constData(), held);
}

// True when a program holds the file open at `fd` (read only) for writing,
// or mapped writable, right now: no read lease is granted then. False where
// no lease can be had at all (see SourceLease), and whenever nobody does.
bool openForWritingNow(int fd)
{
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle))
        return false;
    SourceLease lease;
    return lease.take(file) == LeaseGrant::Busy;
}

// What replaceOnce answers when the names were exchanged back because the
// lease a proof vouched by broke meanwhile, and the target's name holds the
// replaced file again: the proof is to be asked again.
constexpr int kProveAgain = -1;

// A file's device and inode.
struct Identity {
    dev_t device = 0;
    ino_t inode = 0;

    bool operator==(const Identity& other) const { return device == other.device && inode == other.inode; }
};

Identity identityOf(const struct stat& info) { return {info.st_dev, info.st_ino}; }

bool among(const std::vector<Identity>& identities, const Identity& identity)
{
    return std::find(identities.cbegin(), identities.cend(), identity) != identities.cend();
}

// One replacement: the save file's data is synced and linked to a staging
// name of this process's, the names are exchanged, the replaced file's
// staging name is removed. Its step back settles the two names by what each
// holds when it acts:
//
// - the replacement itself (its "own" file) goes from the target's name
//   only while it is unchanged since it was published there (the same file,
//   size, modification and change time) and nobody holds it open for
//   writing: a save another program made into it in place is that
//   program's, and stays at the target's name or is kept visibly;
// - the replaced file goes back where the target's name is free or holds
//   the replacement, and goes for good where another program's save stands
//   there, while it is still the file proven (its lease unbroken, or its
//   bytes unchanged); otherwise it is that program's too;
// - a file of another program's never stays at the staging name, where a
//   sweep would take it for this program's: it goes to the target's name
//   where that is free, or in place of a version there that is known to be
//   older, else to a visible name beside it (ReplacementOutcome::keptAs).
//
// What each version is, and which is newer, the replacement knows from its
// own moves: the replaced file is older than any save of another program's;
// a file the first exchange took out of the target's name was saved over it
// before that exchange, older than any save made at the target's name after
// it; a file somebody put at the staging name that never had the target's
// name is nobody's save and never displaces the replaced file.
class Replacement {
public:
    Replacement(QSaveFile& file, const ReplacedFile& replaced, ReplacementOutcome& outcome)
        : m_file(file), m_replaced(replaced), m_outcome(outcome)
    {
    }
    ~Replacement()
    {
        if (m_own >= 0)
            ::close(m_own);
    }
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;

    bool commit(QString* error);

private:
    enum class Holder { Nothing, Own, Replaced, Other };
    struct Seen {
        Holder holder = Holder::Nothing;
        struct stat info {};

        Identity identity() const { return identityOf(info); }
        bool same(const Seen& other) const
        {
            return holder == other.holder && (holder == Holder::Nothing || identity() == other.identity());
        }
    };

    int replaceOnce(ReplacedProof proof);
    int exchange();
    int stepBack(int code);
    void settle();
    bool exchangeBack(const Seen& atStaging, const Seen& atTarget);
    void recordReplacedAtStaging();
    void removeOwnStaging();
    void letGoOfWriter();

    Seen look(const QByteArray& name) const;
    bool ownUnchanged();
    bool originalProven();
    bool intruder(const Seen& seen) const;
    int rank(const Seen& seen);
    bool originalStands();

    QSaveFile& m_file;
    const ReplacedFile& m_replaced;
    ReplacementOutcome& m_outcome;
    QString m_target;
    QString m_staged;
    QByteArray m_targetName;
    QByteArray m_stagedName;
    // The replacement, read only, from its staging link on; the save file's
    // own descriptor (for writing) is let go of before the step back looks
    // for other writers of it.
    int m_own = -1;
    // The target's folder, held from the staging link on (while it holds
    // the staging name, `m_stagedLeaf`): should the folder be moved (the
    // target with it) before the names are exchanged, the staging name is
    // taken away where the folder is then.
    std::shared_ptr<const HeldFolder> m_folder;
    QByteArray m_stagedLeaf;
    bool m_writerOpen = true;
    // Whether the names were ever exchanged.
    bool m_exchanged = false;
    // The replacement as published (and as this process last moved it), and
    // whether it was seen changed since: then it is another program's save.
    FileVersion m_published;
    bool m_ownChanged = false;
    // The file the target's name held right before the last exchange.
    struct stat m_former {};
    bool m_formerKnown = false;
    ReplacedProof m_proof = ReplacedProof::Unleased;
    bool m_leaseBroke = false;
    std::optional<bool> m_originalUnchanged;
    bool m_askedAgain = false;
    // What the first exchange took out of the target's name, when that was
    // not the file replaced; what any exchange took out of it; what somebody
    // put at the staging name that never had the target's name.
    std::optional<Identity> m_cameOut;
    std::vector<Identity> m_fromTarget;
    std::vector<Identity> m_intruders;
};

Replacement::Seen Replacement::look(const QByteArray& name) const
{
    Seen seen;
    if (::lstat(name.constData(), &seen.info) != 0) {
        seen.holder = errno == ENOENT ? Holder::Nothing : Holder::Other;
        return seen;
    }
    struct stat own {};
    if (m_own >= 0 && ::fstat(m_own, &own) == 0 && identityOf(own) == seen.identity())
        seen.holder = Holder::Own;
    else if (m_formerKnown && identityOf(m_former) == seen.identity())
        seen.holder = Holder::Replaced;
    else
        seen.holder = Holder::Other;
    return seen;
}

bool Replacement::ownUnchanged()
{
    if (m_ownChanged)
        return false;
    const FileVersion now = fileVersion(m_own);
    if (now.valid && now == m_published && (m_writerOpen || !openForWritingNow(m_own)))
        return true;
    m_ownChanged = true;
    m_outcome.changed = true;
    return false;
}

bool Replacement::originalProven()
{
    if (!m_formerKnown)
        return false;
    if (m_proof == ReplacedProof::Leased)
        return !(m_replaced.lease && m_replaced.lease->broken());
    // As proven as it was right before the exchange, unless its bytes were
    // found changed since: they are then looked at once more, now.
    if (m_replaced.unchanged && m_originalUnchanged == false && !m_askedAgain) {
        m_askedAgain = true;
        m_originalUnchanged = m_replaced.unchanged();
    }
    return m_originalUnchanged.value_or(true);
}

bool Replacement::intruder(const Seen& seen) const
{
    return seen.holder == Holder::Other && among(m_intruders, seen.identity());
}

// How late a version is known to be, for the one at the staging name and
// the one at the target's name: the higher stands at the target's name.
int Replacement::rank(const Seen& seen)
{
    switch (seen.holder) {
    case Holder::Nothing:
        return -1;
    case Holder::Own:
        return ownUnchanged() ? 0 : 4;
    case Holder::Replaced:
        return originalProven() ? 2 : 4;
    case Holder::Other:
        if (intruder(seen))
            return 1;
        return m_cameOut && *m_cameOut == seen.identity() ? 3 : 4;
    }
    return 4;
}

bool Replacement::originalStands()
{
    if (!m_formerKnown)
        return true;
    const Seen atTarget = look(m_targetName);
    switch (atTarget.holder) {
    case Holder::Replaced:
        return true;
    case Holder::Own:
        // Another program's save into the replacement stands there.
        return !ownUnchanged();
    case Holder::Other:
        return !intruder(atTarget);
    case Holder::Nothing:
        return false;
    }
    return false;
}

void Replacement::letGoOfWriter()
{
    if (!m_writerOpen)
        return;
    // The save file's own commit would link its unnamed file to a random
    // name beside the target that nothing removes after a crash; it is
    // published from the same descriptor instead. Once it has a name (or is
    // given up) the save file only holds a second reference to it, which
    // discarding drops.
    m_file.cancelWriting();
    m_file.commit();
    m_writerOpen = false;
}

int Replacement::exchange()
{
    return renameWithFlags(AT_FDCWD, m_stagedName.constData(), AT_FDCWD, m_targetName.constData(), RENAME_EXCHANGE);
}

// Puts the staged replacement in place of the target; 0 or the system's
// reason, which leaves the replacement at its staging name and the target
// as it was (see commitReplacement).
int Replacement::replaceOnce(ReplacedProof proof)
{
    m_proof = proof;
    m_leaseBroke = false;
    m_originalUnchanged.reset();
    m_askedAgain = false;
    // The proof still holds: a Leased one's lease is unbroken, an Unleased
    // one's bytes are unchanged.
    const auto stillProven = [&] {
        if (proof == ReplacedProof::Leased) {
            m_leaseBroke = m_replaced.lease && m_replaced.lease->broken();
            return !m_leaseBroke;
        }
        if (m_replaced.unchanged)
            m_originalUnchanged = m_replaced.unchanged();
        if (!m_originalUnchanged.value_or(true))
            m_outcome.changed = true;
        return m_originalUnchanged.value_or(true);
    };
    // The file the replacement takes out: with a version, the file it
    // proved, which the target's name must hold right before the exchange
    // (whatever another program renamed over it meanwhile stays there);
    // otherwise whatever the name holds now.
    m_formerKnown = ::lstat(m_targetName.constData(), &m_former) == 0;
    const int formerError = m_formerKnown ? 0 : errno;
    const bool proven = m_replaced.version && m_replaced.version->valid;
    if (proven
        && (!m_formerKnown || identityOf(m_former) != Identity{m_replaced.version->device, m_replaced.version->inode})) {
        m_outcome.changed = true;
        return ESTALE;
    }
    // Whatever else somebody put at the staging name is never exchanged in.
    if (!nameHoldsDescriptor(m_stagedName, m_own))
        return ESTALE;
    observe(DurableStep::Instant, m_target, m_staged);
    int code = exchange();
    if (code == ENOENT && formerError == ENOENT) {
        // Nothing to replace: the staged file is given the target's name
        // from its descriptor, failing should the name be taken meanwhile.
        const QByteArray handlePath = QByteArray("/proc/self/fd/") + QByteArray::number(m_own);
        if (::linkat(AT_FDCWD, handlePath.constData(), AT_FDCWD, m_targetName.constData(), AT_SYMLINK_FOLLOW) != 0)
            return errno;
        unlinkIfHolding(m_stagedName, m_own);
        return 0;
    }
    const auto holdsFormer = [this](const QByteArray& name) {
        return m_formerKnown && holds(AT_FDCWD, name.constData(), m_former);
    };
    if (code == EINVAL || code == ENOSYS) {
        // Without an exchange the replaced file has no name once the rename
        // is made: what `replaced` asks is asked right before it, and the
        // target's name must still hold the file proven. (Whatever is
        // renamed over the target between this look and the rename is
        // replaced: no call renames only over a given file.)
        if (!stillProven())
            return m_leaseBroke ? kProveAgain : ESTALE;
        if (!nameHoldsDescriptor(m_stagedName, m_own))
            return ESTALE;
        if (proven && !holdsFormer(m_targetName)) {
            m_outcome.changed = true;
            return ESTALE;
        }
        return ::rename(m_stagedName.constData(), m_targetName.constData()) == 0 ? 0 : errno;
    }
    // Not exchanged: the target's name was taken away (moved or deleted)
    // in the instant before, or the call failed for its own reason.
    if (code != 0)
        return code;
    m_exchanged = true;
    // The published version: the exchange moved its change time.
    m_published = fileVersion(m_own);
    recordReplacedAtStaging();
    observe(DurableStep::Look, m_target, m_staged);
    // Another program's save renamed over the target right before the
    // exchange came out of it: the oldest of that program's versions here.
    const Seen cameOut = look(m_stagedName);
    if (cameOut.holder == Holder::Other) {
        m_cameOut = cameOut.identity();
        m_fromTarget.push_back(cameOut.identity());
    }
    // Another program's file renamed over the target the moment the names
    // were exchanged stays at the name: nothing is taken back from it.
    if (look(m_targetName).holder != Holder::Own) {
        m_outcome.changed = true;
        return stepBack(ESTALE);
    }
    // What came out must be the file proven.
    if (proven && look(m_stagedName).holder != Holder::Replaced) {
        m_outcome.changed = true;
        code = ESTALE;
    }
    if (code == 0)
        code = observe(DurableStep::Unlink, m_staged);
    if (code == 0 && !stillProven())
        code = ESTALE;
    if (code == 0) {
        // What now has the staging name is the replaced file, unless that
        // name was taken meanwhile: another entry there stays as it is.
        if (!m_formerKnown || !holdsFormer(m_stagedName) || ::unlink(m_stagedName.constData()) == 0)
            return 0;
        code = errno;
    }
    return stepBack(code);
}

// The step back from an exchange: the names are settled by what they hold
// (settle), and the replacement stays at its staging name for its owner.
int Replacement::stepBack(int code)
{
    letGoOfWriter();
    settle();
    m_outcome.originalAtName = originalStands();
    // A save of another program's has the target's name: the file changed.
    const Seen atTarget = look(m_targetName);
    if ((atTarget.holder == Holder::Other && !intruder(atTarget))
        || (atTarget.holder == Holder::Own && !ownUnchanged()))
        m_outcome.changed = true;
    // Given back for a lease broken by an open for writing alone: the
    // replaced file has its name again and the replacement is ready at its
    // staging name for the proof to be asked again.
    if (m_leaseBroke && look(m_targetName).holder == Holder::Replaced && look(m_stagedName).holder == Holder::Own
        && ownUnchanged())
        return kProveAgain;
    return code;
}

// Leaves the staging name holding the replacement (unchanged) or nothing,
// or the replaced file proven where nothing better can stand at the target's
// name: a bounded number of rounds, each one looking at both names and
// taking one step. Each step follows what the names hold when it acts; a
// round that finds them changed since its look decides again.
void Replacement::settle()
{
    for (int round = 0; round < 8; ++round) {
        const Seen atStaging = look(m_stagedName);
        if (atStaging.holder == Holder::Nothing || (atStaging.holder == Holder::Own && ownUnchanged()))
            return;
        const Seen atTarget = look(m_targetName);
        if (atStaging.holder == Holder::Replaced && originalProven()) {
            if (atTarget.holder == Holder::Nothing) {
                // The target's name was removed meanwhile: the replaced
                // file has it again.
                renameHeld(m_stagedName, atStaging.info, m_targetName);
                continue;
            }
            if (rank(atTarget) < rank(atStaging)) {
                if (!exchangeBack(atStaging, atTarget))
                    return;
                continue;
            }
            // Another program's save has the target's name: the replaced
            // file goes, as that program's save would have had it go.
            m_outcome.changed = true;
            unlinkIfHolding(m_stagedName, atStaging.info);
            return;
        }
        // A file of another program's (or one somebody put at the staging
        // name) never stays there.
        if (atStaging.holder == Holder::Other && !among(m_fromTarget, atStaging.identity())
            && !among(m_intruders, atStaging.identity()))
            m_intruders.push_back(atStaging.identity());
        if (!intruder(atStaging))
            m_outcome.changed = true;
        if (atTarget.holder == Holder::Nothing) {
            renameHeld(m_stagedName, atStaging.info, m_targetName);
            continue;
        }
        if (rank(atTarget) >= rank(atStaging) || !exchangeBack(atStaging, atTarget))
            break;
    }
    const Seen left = look(m_stagedName);
    if (left.holder == Holder::Other || (left.holder == Holder::Own && !ownUnchanged())
        || (left.holder == Holder::Replaced && !originalProven()))
        m_outcome.keptAs = keepBeside(m_stagedName, left.info, m_target);
}

// Exchanges the names, once what they hold is what `atStaging` and
// `atTarget` saw: the file at the staging name gets the target's name. False
// when the exchange failed for a reason of its own (nothing more to try);
// true otherwise, also when the names changed meanwhile (nothing was
// exchanged: the next round decides again).
bool Replacement::exchangeBack(const Seen& atStaging, const Seen& atTarget)
{
    observe(DurableStep::Replace, m_target, m_staged);
    const bool ownMoves = (atStaging.holder == Holder::Own || atTarget.holder == Holder::Own) && ownUnchanged();
    if (!look(m_stagedName).same(atStaging) || !look(m_targetName).same(atTarget)
        || (atTarget.holder == Holder::Own && !ownUnchanged()))
        return true;
    const int code = exchange();
    if (code != 0)
        return code == ENOENT;
    if (ownMoves) {
        // The exchange moved the replacement's change time, and nothing
        // else of it: a size or modification time of its own is a save
        // written into it in the instant between the look and the exchange.
        const FileVersion moved = fileVersion(m_own);
        FileVersion before = m_published;
        before.changed = moved.changed;
        if (moved.valid && moved == before) {
            m_published = moved;
        } else {
            m_ownChanged = true;
            m_outcome.changed = true;
        }
    }
    recordReplacedAtStaging();
    const Seen cameOut = look(m_stagedName);
    if (cameOut.holder == Holder::Other && !among(m_fromTarget, cameOut.identity()))
        m_fromTarget.push_back(cameOut.identity());
    observe(DurableStep::Look, m_target, m_staged);
    return true;
}

// Records what the staging name holds right after an exchange, when it is
// the replaced file, as this run's to remove should it die before it does,
// while it stays as it is now (its size and times, which the exchange moved).
// Whatever else an exchange brought there is another program's: unrecorded,
// a later sweep gives it a visible name beside the target.
void Replacement::recordReplacedAtStaging()
{
    const Seen atStaging = look(m_stagedName);
    if (atStaging.holder == Holder::Replaced)
        recordStagedName(StagedRole::Original, m_staged, atStaging.info, m_target);
}

// Removes the staging name while it holds the replacement: never published,
// or published and unchanged since. Where another program changed it, it is
// that program's and is kept (see settle).
void Replacement::removeOwnStaging()
{
    if (m_exchanged) {
        letGoOfWriter();
        settle();
        if (look(m_stagedName).holder != Holder::Own || !ownUnchanged())
            return;
    }
    observe(DurableStep::Unlink, m_staged);
    struct stat own {};
    if (!m_folder)
        unlinkIfHolding(m_stagedName, m_own);
    else if (::fstat(m_own, &own) == 0 && holds(m_folder->fd(), m_stagedLeaf.constData(), own))
        ::unlinkat(m_folder->fd(), m_stagedLeaf.constData(), 0);
}

bool Replacement::commit(QString* error)
{
    m_outcome = {};
    SourceLease* lease = m_replaced.lease;
    // A save file that already failed or was cancelled is left to commit()
    // to discard, with its own reason.
    if (!m_file.isOpen() || m_file.error() != QFileDevice::NoError) {
        if (lease)
            lease->release();
        m_file.commit();
        if (error)
            *error = m_file.errorString();
        return false;
    }
    m_target = replacedName(m_file.fileName());
    m_targetName = QFile::encodeName(m_target);
    int code = observe(DurableStep::DataSync, m_target);
    if (code == 0 && !syncFile(m_file, error)) {
        if (lease)
            lease->release();
        letGoOfWriter();
        return false;
    }
    if (code == 0)
        code = linkAsStaging(m_file.handle(), m_target, m_staged);
    m_stagedName = QFile::encodeName(m_staged);
    if (code == 0) {
        // The replacement read only, for every look at it from here on.
        const QByteArray handlePath = QByteArray("/proc/self/fd/") + QByteArray::number(m_file.handle());
        m_own = ::open(handlePath.constData(), O_RDONLY | O_CLOEXEC);
        code = m_own >= 0 ? 0 : errno;
        m_published = fileVersion(m_own);
        if (code != 0)
            unlinkIfHolding(m_stagedName, m_file.handle());
    }
    if (code == 0) {
        m_folder = HeldFolder::open(folderOf(m_target));
        m_stagedLeaf = QFile::encodeName(QFileInfo(m_staged).fileName());
        struct stat own {};
        if (m_folder && (::fstat(m_own, &own) != 0 || !holds(m_folder->fd(), m_stagedLeaf.constData(), own)))
            m_folder.reset();
    }
    // The proofs a replacement asks for at most: each one after the first
    // follows an exchange given back because another program opened the
    // target for writing meanwhile. The proof itself bounds how long it
    // waits for such a program; this only keeps the loop finite.
    constexpr int kMostProofs = 256;
    for (int proofs = 1; code == 0; ++proofs) {
        code = observe(DurableStep::Replace, m_target, m_staged);
        // The syncs take their time; whatever changed the target meanwhile
        // (or began to) is not overwritten with what was made from its
        // former content. (The exchanges given back have moved its
        // status-change time since: a later proof hashes it instead.) At
        // every proof the target's name must still hold the file proven.
        if (code == 0 && m_replaced.version
            && (proofs == 1 ? fileVersion(m_target) != *m_replaced.version
                            : !namedVersion(m_target, *m_replaced.version))) {
            m_outcome.changed = true;
            code = ESTALE;
        }
        ReplacedProof proof = ReplacedProof::Unleased;
        if (code == 0 && m_replaced.prove)
            proof = m_replaced.prove();
        else if (code == 0 && lease)
            proof = lease->broken() ? ReplacedProof::Changed : ReplacedProof::Leased;
        // The proof may have waited for another program: whatever it made
        // of the file, another file at the target's name is a change.
        if (code == 0 && m_replaced.version && !namedVersion(m_target, *m_replaced.version))
            proof = ReplacedProof::Changed;
        if (proof == ReplacedProof::Changed) {
            m_outcome.changed = true;
            code = ESTALE;
        } else if (proof == ReplacedProof::OpenElsewhere) {
            m_outcome.openElsewhere = true;
            code = EBUSY;
        } else if (proof == ReplacedProof::OpenedAgainAndAgain) {
            m_outcome.openedAgainAndAgain = true;
            code = EBUSY;
        } else if (proof == ReplacedProof::Cancelled) {
            m_outcome.cancelled = true;
            code = ECANCELED;
        }
        if (code == 0)
            code = replaceOnce(proof);
        if (code != kProveAgain)
            break;
        code = 0;
        // Every one of them was given back for a new open: the other
        // program keeps opening the target.
        if (proofs == kMostProofs) {
            m_outcome.openedAgainAndAgain = true;
            code = EBUSY;
        }
    }
    if (code != 0 && m_own >= 0)
        removeOwnStaging();
    if (lease)
        lease->release();
    letGoOfWriter();
    if (code != 0) {
        setError(error, code);
        return false;
    }
    return syncFolder(folderOf(m_target), error);
}

}  // namespace

bool commitReplacement(QSaveFile& file, QString* error, const ReplacedFile& replaced, ReplacementOutcome* outcome)
{
    ReplacementOutcome own;
    return Replacement(file, replaced, outcome ? *outcome : own).commit(error);
}

bool commitReplacement(QSaveFile& file, QString* error, const FileVersion* replacing, bool* changed,
                       SourceLease* lease)
{
    ReplacementOutcome outcome;
    const bool committed = commitReplacement(file, error, ReplacedFile{replacing, lease, {}, {}}, &outcome);
    if (changed)
        *changed = outcome.changed;
    return committed;
}

}  // namespace sablecrest::platform
