#include "bundle/bundle_save.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>

#include "bundle/bundle_format.h"
#include "bundle/bundle_open.h"
#include "core/admission.h"
#include "core/sha256.h"
#include "platform/file_publish.h"
#include "platform/owned_staging.h"
#include "platform/user_file.h"

namespace sablecrest {

namespace {

QString copyAsset(const BundleModel& model, const FileFingerprint& print, const QString& staging,
                  const CancelToken& token)
{
    const QString source = resolveBundlePath(model.path, print.path);
    const QString copyPath = staging + QLatin1Char('/') + print.path;
    if (source.isEmpty() || !QDir().mkpath(QFileInfo(copyPath).absolutePath()))
        return QStringLiteral("Cannot copy a bundle asset.");
    QFile in;
    QFile out(copyPath);
    platform::UserFileRequest creating;
    creating.access = platform::UserFileRequest::Access::Write;
    creating.create = platform::UserFileRequest::Create::New;
    if (!openForReading(source, in) || !platform::openUserFile(out, QFile::encodeName(copyPath), creating))
        return QStringLiteral("Cannot create a bundle asset copy.");
    Sha256 hash;
    qint64 counted = 0;
    while (!in.atEnd()) {
        if (isCancelled(token))
            return QStringLiteral("Bundle copy cancelled.");
        const QByteArray block = in.read(kFileBlockSize);
        if (block.isEmpty() || out.write(block) != block.size())
            return QStringLiteral("Bundle copy failed.");
        hash.addData(block);
        counted += block.size();
    }
    if (counted != print.size || hash.result() != print.sha256 || !out.flush())
        return QStringLiteral("Bundle changed while copying.");
    out.close();
    if (fileSha256(copyPath, token) != print.sha256)
        return QStringLiteral("Bundle copy verification failed.");
    return {};
}

}  // namespace

BundleJson editPlanJson(const BundleModel& model, const BundlePlan& plan)
{
    BundleJson spans = BundleJson::array();
    for (const ClipRange& clip : plan.clips)
        spans.push_back(BundleJson::array({clip.sourceStart, clip.sourceEnd}));
    BundleJson mix = BundleJson::array();
    for (std::size_t lane = 0; lane < model.tracks.size() && lane < plan.mix.size(); ++lane) {
        BundleJson entry = BundleJson::object();
        entry["id"] = model.tracks[lane].id.toStdString();
        entry["mute"] = plan.mix[lane].mute;
        entry["solo"] = plan.mix[lane].solo;
        entry["gainDb"] = plan.mix[lane].gainDb;
        mix.push_back(entry);
    }
    BundleJson object = BundleJson::object();
    object["schemaVersion"] = 1;
    object["timeUnit"] = "milliseconds";
    object["spans"] = spans;
    object["mix"] = mix;
    return object;
}

BundleJson savedManifestJson(const BundleModel& model, const BundlePlan& plan)
{
    BundleJson manifest = model.manifest;
    manifest["schema"] = "ca.calderwick.hesk.recording-bundle";
    manifest["sableCrest"] = editPlanJson(model, plan);
    BundleJson automation = manifest.contains("automation") && manifest["automation"].is_object()
                                ? manifest["automation"]
                                : BundleJson::object();
    automation["effectsPath"] = model.effectsPath.toStdString();
    manifest["automation"] = automation;
    return manifest;
}

BundleJobResult saveBundleCopy(const BundleModel& model, const BundlePlan& plan, const QString& destination,
                               const CancelToken& token)
{
    QString error;
    if (!validateBundlePlan(model, plan, error))
        return bundleJobFailure(error);

    const QFileInfo destinationInfo(destination);
    const QString target = destinationInfo.absoluteFilePath();
    const QString parent = QFileInfo(destinationInfo.absolutePath()).canonicalFilePath();
    if (destination.isEmpty() || destinationInfo.suffix().toLower() != QLatin1String("hesk")
        || platform::pathOccupied(target) || parent.isEmpty() || parent == model.path
        || parent.startsWith(model.path + QLatin1Char('/')))
        return bundleJobFailure(QStringLiteral("Choose a new .hesk folder outside this bundle."));

    if (!verifyBundleFingerprints(model, token))
        return bundleJobFailure(QStringLiteral("Bundle changed or save cancelled. Reopen it."));

    // Named after this run: a later run removes it should this one die.
    QTemporaryDir staging(platform::ownedStagingTemplate(parent, platform::StagingKind::BundleCopy));
    if (!staging.isValid())
        return bundleJobFailure(QStringLiteral("Cannot stage a bundle copy."));
    const QString root = staging.path();

    for (const FileFingerprint& print : model.fingerprints) {
        if (QString failure = copyAsset(model, print, root, token); !failure.isEmpty())
            return bundleJobFailure(failure);
    }

    const BundleJson manifest = savedManifestJson(model, plan);
    const BundleJson automation = writeAutomationJson(model, plan);
    const QString automationPath = root + QLatin1Char('/') + model.effectsPath;
    const QString manifestPath = root + QStringLiteral("/manifest.json");
    if (!QDir().mkpath(QFileInfo(automationPath).absolutePath()) || !writeBundleJson(automationPath, automation)
        || !writeBundleJson(manifestPath, manifest))
        return bundleJobFailure(QStringLiteral("Cannot save the edit plan."));

    QString manifestError;
    QString automationError;
    const BundleJson manifestBack = readBundleJson(manifestPath, manifestError);
    const BundleJson automationBack = readBundleJson(automationPath, automationError);
    if (!manifestError.isEmpty() || !automationError.isEmpty() || manifestBack != manifest
        || automationBack != writeAutomationJson(model, plan))
        return bundleJobFailure(QStringLiteral("Bundle plan readback failed."));

    if (!verifyBundleFingerprints(model, token))
        return bundleJobFailure(QStringLiteral("Bundle changed before publication."));

    // A temporary folder is private (0700); the published bundle gets the
    // mode a new folder would get.
    ::chmod(QFile::encodeName(root).constData(), 0777 & ~platform::currentUmask());
    if (platform::pathOccupied(target) || !platform::moveWithoutReplace(root, target))
        return bundleJobFailure(QStringLiteral("Bundle destination already exists or publication failed."));
    staging.setAutoRemove(false);

    BundleJobResult result;
    result.ok = true;
    result.path = target;
    return result;
}

}  // namespace sablecrest
