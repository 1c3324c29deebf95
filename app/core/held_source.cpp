#include "core/held_source.h"

#include <chrono>
#include <memory>
#include <thread>

#include <unistd.h>

#include "core/admission.h"

namespace sablecrest {

namespace {

using Clock = std::chrono::steady_clock;

// How long a replacement asks again for the lease while a program holds the
// file open for writing (or keeps opening it), and how often: long enough
// for a program that only opens and closes the file, short enough that a
// program keeping it open is told at once.
constexpr auto kWriterWait = std::chrono::seconds(1);
constexpr auto kWriterPoll = std::chrono::milliseconds(5);

}  // namespace

HeldSource::~HeldSource() { release(); }

bool HeldSource::open(const QString& path, const platform::ExpectedFile* expected, platform::UserFile* found)
{
    release();
    m_file.close();
    platform::UserFile opened;
    const bool ok = openExpectedForReading(QFile::encodeName(path), expected, m_file, &opened);
    if (found)
        *found = opened;
    m_info = ok ? opened.info : (struct stat){};
    return ok;
}

void HeldSource::hold()
{
    release();
    m_leased = isOpen() && m_lease.take(m_file) == platform::LeaseGrant::Granted;
    m_watch.emplace(m_lease, CancelToken(), LeaseBreak::Releases);
}

void HeldSource::release()
{
    // The watch goes first: it looks at the lease until it is stopped.
    m_watch.reset();
    m_lease.release();
    m_leased = false;
}

QString HeldSource::descriptorPath() const
{
    return QStringLiteral("/proc/%1/fd/%2").arg(::getpid()).arg(m_file.handle());
}

bool HeldSource::undisturbed()
{
    // A broken lease is let go of by the look that finds it broken; a
    // released one is no longer held either.
    return m_leased && !m_lease.broken() && m_lease.held();
}

std::optional<QByteArray> HeldSource::hash(qint64 size, const CancelToken& token)
{
    QByteArray digest;
    qint64 counted = 0;
    if (!isOpen() || hashOpenFile(m_file, size, token, digest, counted) != HashOutcome::Done || counted != size)
        return std::nullopt;
    return digest;
}

bool HeldSource::namedBy(const QString& path) const
{
    return isOpen() && platform::nameHolds(path, m_file);
}

platform::ReplacedFile HeldSource::replacedAs(const QString& path, const platform::FileVersion& version,
                                              qint64 size, const QByteArray& sha256, const CancelToken& token)
{
    platform::ReplacedFile replaced{&version, &m_lease, {}, {}};
    // Counted from the first time the lease does not vouch, over every proof
    // of this replacement.
    auto deadline = std::make_shared<std::optional<Clock::time_point>>();
    replaced.prove = [this, path, size, sha256, token, deadline]() -> platform::ReplacedProof {
        using Proof = platform::ReplacedProof;
        if (undisturbed())
            return Proof::Leased;
        m_leased = false;
        if (!*deadline)
            *deadline = Clock::now() + kWriterWait;
        bool hashedWhileBusy = false;
        for (;;) {
            // The wait is the user's to end, and another program may save
            // its own version under the file's name meanwhile (a new file
            // renamed over it): that is a change, told at once.
            if (isCancelled(token))
                return Proof::Cancelled;
            if (!namedBy(path))
                return Proof::Changed;
            const platform::LeaseGrant grant = m_lease.take(m_file);
            if (grant == platform::LeaseGrant::Unavailable)
                return Proof::Unleased;
            // A program that has the file open for writing may have written
            // it: that is told at once, before any wait for it to close.
            if (grant == platform::LeaseGrant::Busy && !hashedWhileBusy) {
                hashedWhileBusy = true;
                const std::optional<QByteArray> current = hash(size, token);
                if (!current && isCancelled(token))
                    return Proof::Cancelled;
                if (current != sha256)
                    return Proof::Changed;
            }
            if (grant == platform::LeaseGrant::Granted) {
                // Hashed under the lease: should another program open the
                // file meanwhile, the lease is let go of at once and the
                // hash stops, to be taken again.
                std::optional<QByteArray> current;
                {
                    LeaseWatch watch(m_lease, token, LeaseBreak::Cancels);
                    current = hash(size, watch.token());
                }
                if (!current && isCancelled(token))
                    return Proof::Cancelled;
                if (current && *current != sha256)
                    return Proof::Changed;
                if (!m_lease.broken()) {
                    if (!current)
                        return Proof::Changed;
                    // From here to the exchange a break is let go of at once.
                    m_leased = true;
                    m_watch.emplace(m_lease, CancelToken(), LeaseBreak::Releases);
                    return Proof::Leased;
                }
            }
            if (Clock::now() >= **deadline) {
                const std::optional<QByteArray> current = hash(size, token);
                if (!current && isCancelled(token))
                    return Proof::Cancelled;
                if (current != sha256)
                    return Proof::Changed;
                // Held open now, or only opened again and again: each open
                // broke the lease before the hash under it was whole, and
                // none held the file when the lease was last asked for.
                return grant == platform::LeaseGrant::Busy ? Proof::OpenElsewhere : Proof::OpenedAgainAndAgain;
            }
            std::this_thread::sleep_for(kWriterPoll);
        }
    };
    replaced.unchanged = [this, size, sha256] { return hash(size, CancelToken()) == sha256; };
    return replaced;
}

}  // namespace sablecrest
