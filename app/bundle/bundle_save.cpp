/*
 * Saves an edited bundle by building a complete copy in a staging folder and publishing it under
 * its final name once it has been checked. saveBundleCopy drives the sequence: copyAsset
 * duplicates the files listed in the model's fingerprints, then writeAndReadBack stores the
 * automation document and the manifest derived from the plan. Those JSON writes must follow the
 * asset copies, because they replace files the copy may already have made. The source is checked
 * against its fingerprints before copying and again just before publishing, so a change in between
 * fails the save.
 */
#include "bundle/bundle_save.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

#include "bundle/bundle_format.h"
#include "bundle/bundle_open.h"
#include "core/admission.h"
#include "core/sha256.h"
#include "platform/file_publish.h"
#include "platform/owned_staging.h"
#include "platform/staged_output.h"
#include "platform/user_file.h"

namespace sablecrest {

namespace {

// The copy of one bundle file, read inside the folder the open held, made
// inside the staged folder through its descriptor and hashed again through
// the copy's own.
QString copyAsset(const BundleModel& model, const FileFingerprint& print, platform::StagedFolder& staging,
                  const CancelToken& token)
{
    QFile in;
    // For "audio/lead.wav" the part before the last slash gives the folder "audio"; a file at the
    // top of the bundle has no slash and passes an empty string.
    const qsizetype slash = print.path.lastIndexOf(QLatin1Char('/'));
    // Folders are made only after the source has opened, and either failure ends as -1. The
    // descriptor handed back belongs to this function, which needs just the folder's existence and
    // so closes it at once.
    const int folder = !openBundleFile(*model.folder, print.path, in)
                           ? -1
                           : staging.makeFolders(slash < 0 ? QString() : print.path.left(slash));
    if (folder < 0)
        return QStringLiteral("Cannot copy a bundle asset.");
    ::close(folder);
    QFile out;
    // New suits a first copy into the staging folder; read access is needed because the copy is
    // hashed through this same open file below.
    platform::UserFileRequest creating;
    creating.access = platform::UserFileRequest::Access::ReadWrite;
    creating.create = platform::UserFileRequest::Create::New;
    if (!staging.openFile(print.path, creating, out))
        return QStringLiteral("Cannot create a bundle asset copy.");
    Sha256 hash;
    qint64 counted = 0;
    while (!in.atEnd()) {
        if (isCancelled(token))
            return QStringLiteral("Bundle copy cancelled.");
        const QByteArray block = in.read(kFileBlockSize);
        // An empty block before the end of the file means the read failed; without this test the
        // loop could spin forever. A short write is a failure too.
        if (block.isEmpty() || out.write(block) != block.size())
            return QStringLiteral("Bundle copy failed.");
        hash.addData(block);
        counted += block.size();
    }
    // Size and hash are taken from the bytes as they were read, so they prove the source still
    // matches its fingerprint. The flush pushes out buffered bytes before the copy is read back.
    if (counted != print.size || hash.result() != print.sha256 || !out.flush())
        return QStringLiteral("Bundle changed while copying.");
    QByteArray copied;
    qint64 read = 0;
    if (hashOpenFile(out, print.size, token, copied, read) != HashOutcome::Done || read != print.size
        || copied != print.sha256)
        return QStringLiteral("Bundle copy verification failed.");
    return {};
}

// Writes `object` to `relative` inside the staged folder (its folders made
// where missing, a copied file replaced) and reads it back through the
// descriptor it was written with; `back` is what was read.
bool writeAndReadBack(platform::StagedFolder& staging, const QString& relative, const BundleJson& object,
                      BundleJson& back, QString& error)
{
    // Truncate rather than New, since copyAsset may already have placed a file at this path.
    QFile file;
    platform::UserFileRequest writing;
    writing.access = platform::UserFileRequest::Access::ReadWrite;
    writing.create = platform::UserFileRequest::Create::Truncate;
    if (!staging.openFile(relative, writing, file) || !writeBundleJson(file, object))
        return false;
    // True means only that the object was written. A failed read is reported through `error`, so
    // the caller has to test that as well.
    back = readBundleJson(file, error);
    return true;
}

}  // namespace

// Spans keep the order of plan.clips, each as a start and end pair: a clip from 1000 to 5000
// becomes [1000, 5000].
BundleJson editPlanJson(const BundleModel& model, const BundlePlan& plan)
{
    BundleJson spans = BundleJson::array();
    for (const ClipRange& clip : plan.clips)
        spans.push_back(BundleJson::array({clip.sourceStart, clip.sourceEnd}));
    BundleJson mix = BundleJson::array();
    // Lanes and mix entries are paired by index, and the loop stops at the shorter list. The track
    // id is stored with the settings so that an entry names its lane.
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
    // Starting from the opened manifest carries over the members this function does not set.
    BundleJson manifest = model.manifest;
    manifest["schema"] = "ca.calderwick.hesk.recording-bundle";
    manifest["sableCrest"] = editPlanJson(model, plan);
    // Other members of an existing automation object are kept; a missing or non-object value is
    // replaced by an empty object. The path set here must be the one saveBundleCopy writes the
    // automation document to.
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
    // Resolving links in the parent lets the comparison with the bundle's own path see through
    // them; a parent that does not exist gives an empty string and is refused. The added slash
    // keeps a sibling such as "/a/Song.hesk2" from counting as inside "/a/Song.hesk".
    const QString parent = QFileInfo(destinationInfo.absolutePath()).canonicalFilePath();
    if (destination.isEmpty() || destinationInfo.suffix().toLower() != QLatin1String("hesk")
        || platform::pathOccupied(target) || parent.isEmpty() || parent == model.path
        || parent.startsWith(model.path + QLatin1Char('/')))
        return bundleJobFailure(QStringLiteral("Choose a new .hesk folder outside this bundle."));

    if (!verifyBundleFingerprints(model, token))
        return bundleJobFailure(QStringLiteral("Bundle changed or save cancelled. Reopen it."));

    // Named after this run: a later run removes it should this one die. Made
    // in the destination's folder held open, and from then on reached only
    // through its descriptor: its files are made, written and read back
    // through it, and it is published only while its name still holds it.
    platform::StagedFolder staging;
    if (!staging.create(parent, platform::StagingKind::BundleCopy))
        return bundleJobFailure(QStringLiteral("Cannot stage a bundle copy."));

    for (const FileFingerprint& print : model.fingerprints) {
        if (QString failure = copyAsset(model, print, staging, token); !failure.isEmpty())
            return bundleJobFailure(failure);
    }

    const BundleJson manifest = savedManifestJson(model, plan);
    const BundleJson automation = writeAutomationJson(model, plan);
    BundleJson manifestBack;
    BundleJson automationBack;
    QString manifestError;
    QString automationError;
    if (!writeAndReadBack(staging, model.effectsPath, automation, automationBack, automationError)
        || !writeAndReadBack(staging, QStringLiteral("manifest.json"), manifest, manifestBack, manifestError))
        return bundleJobFailure(QStringLiteral("Cannot save the edit plan."));
    // Both documents must parse and equal what was meant to be stored before the copy may be
    // published.
    if (!manifestError.isEmpty() || !automationError.isEmpty() || manifestBack != manifest
        || automationBack != writeAutomationJson(model, plan))
        return bundleJobFailure(QStringLiteral("Bundle plan readback failed."));

    // Copying takes time, and a file could have changed after its own copy was verified, so the
    // whole source is checked once more.
    if (!verifyBundleFingerprints(model, token))
        return bundleJobFailure(QStringLiteral("Bundle changed before publication."));

    // A staging folder is private (0700); the published bundle gets the
    // mode a new folder would get.
    if (platform::pathOccupied(target) || !staging.setPublishedMode() || !staging.publish(target))
        return bundleJobFailure(QStringLiteral("Bundle destination already exists or publication failed."));

    BundleJobResult result;
    result.ok = true;
    result.path = target;
    return result;
}

}  // namespace sablecrest
