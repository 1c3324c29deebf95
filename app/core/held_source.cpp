#include "core/held_source.h"

#include <unistd.h>

#include "core/admission.h"

namespace sablecrest {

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

void HeldSource::hold(const CancelToken& jobToken, LeaseBreak onBreak)
{
    release();
    m_leased = isOpen() && m_lease.take(m_file);
    m_watch.emplace(m_lease, jobToken, onBreak);
    m_steps = m_watch->token();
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

platform::ReplacedFile HeldSource::replacedAs(const platform::FileVersion& version, qint64 size,
                                              const QByteArray& sha256, bool vouched)
{
    platform::ReplacedFile replaced{&version, &m_lease, {}};
    if (!vouched)
        replaced.unchanged = [this, size, sha256] { return hash(size, CancelToken()) == sha256; };
    return replaced;
}

}  // namespace sablecrest
