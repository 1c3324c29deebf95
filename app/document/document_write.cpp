// The write path: the write request with its review rows, the confirmed
// write job, saving an edited copy, and the names offered for a copy.

#include "document/audio_document.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>

#include "core/filename_preview.h"
#include "core/lyrics_lrc.h"
#include "core/metadata_base.h"
#include "core/previews.h"

namespace {

constexpr int kMaxCustomFormats = 20;
// 28 is the 8 entries kept at the head of the list plus 20 custom ones, so it must change together
// with the two constants beside it.
constexpr int kMaxFormatList = 28;
constexpr int kBuiltInFormats = 8;

// Takes milliseconds and returns seconds with three decimals: 61500 gives "61.500". A value that
// is no number gives "0.000".
QString milliseconds(const QVariant& value)
{
    return QString::number(value.toDouble() / 1000.0, 'f', 3);
}

// Only the first character changes, so capitals inside the text stay. The empty check is needed
// because text[0] must exist to be assigned.
QString upperFirst(QString text)
{
    if (!text.isEmpty())
        text[0] = text.at(0).toUpper();
    return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// Write request

void AudioDocument::requestWriteMetadata()
{
    // These refusals are silent; the ones below that the user can act on set a status.
    if (!loaded() || busy() || !dirty() || !metadataSaveAllowed())
        return;

    // A file without any standard field loses none: adding a picture, lyrics
    // or a custom field to it clears nothing.
    if (settingFlag(QStringLiteral("preventEmptyWrite"))
        && sablecrest::clearsEveryStandardField(m_snapshot.values, fields())) {
        setStatus(QStringLiteral("Write blocked."),
                  QStringLiteral("Clearing every standard field is blocked in Settings."));
        return;
    }

    // Remembers exactly what the review describes. confirmWriteMetadata compares against this
    // pair, so it must be set before the direct call below as well as before the signal; without
    // it the confirmation would be refused as out of date.
    m_reviewedWritePath = m_snapshot.path;
    m_reviewedWriteDraft = m_draft;

    const QVariantMap review = buildWriteReview();
    // Switching confirmWrite off does not skip the question in two cases: when the metadata is
    // frozen, and when the review carries the CDG reminder.
    const bool ask = metadataFrozen() || settingFlag(QStringLiteral("confirmWrite"))
                     || review.value(QStringLiteral("cdgReminder")).toBool();
    if (!ask) {
        confirmWriteMetadata();
        return;
    }
    emit writeConfirmationRequested(review);
}

// Second half of the write, reached from the confirmation or straight from requestWriteMetadata.
// It repeats the state checks because the document may have changed while the question was open.
void AudioDocument::confirmWriteMetadata()
{
    if (busy() || !loaded() || !dirty())
        return;
    // The comparison must come before the clearing. Clearing in both outcomes makes a review good
    // for one confirmation: a second call finds an empty path and asks for a new review, as does a
    // draft edited after the review was built.
    const bool current = m_reviewedWritePath == m_snapshot.path && m_reviewedWriteDraft == m_draft;
    m_reviewedWritePath.clear();
    m_reviewedWriteDraft.clear();
    if (!current) {
        setStatus(QStringLiteral("Review metadata again before writing."), QString());
        return;
    }

    // Nothing may play the file while it is replaced.
    m_player.stop();
    // Stopping alone would leave the file set as the player's source; the empty URL takes it away.
    m_player.setSource(QUrl());
    resetVisualizer();

    // The job runs on a pool thread, so it gets copies of the snapshot, draft and guards.
    // Capturing members through this would let the job read them while the GUI thread changes
    // them.
    const sablecrest::FileSnapshot snapshot = m_snapshot;
    const QVariantMap draft = m_draft;
    sablecrest::WriteGuards guards;
    guards.backupBeforeWrite = settingFlag(QStringLiteral("backupBeforeWrite"));
    guards.preserveModifiedTime = settingFlag(QStringLiteral("preserveModifiedTime"));
    guards.verifyAfterWrite = settingFlag(QStringLiteral("verifyAfterWrite"));
    // The job receives this guard too, in addition to the check made when the write was requested.
    guards.preventEmptyWrite = settingFlag(QStringLiteral("preventEmptyWrite"));

    // A new token for this job, so that a cancel given to an earlier one does not stop it. The
    // member keeps one copy and the job holds the other.
    m_cancelToken = sablecrest::makeCancelToken();
    const sablecrest::CancelToken token = m_cancelToken;
    const std::shared_ptr<const DocumentServices> services = m_services;
    runJob(QStringLiteral("write"), QStringLiteral("Preparing a protected metadata write…"),
           [services, snapshot, draft, guards, token] { return services->write(snapshot, draft, guards, token); });
}

// Withdraws the review but keeps the draft. A confirmation arriving after this no longer matches
// and is refused.
void AudioDocument::cancelWriteMetadata()
{
    m_reviewedWritePath.clear();
    m_reviewedWriteDraft.clear();
}

// ---------------------------------------------------------------------------
// Save copy and save-as

namespace {

// Text for a save that metadataSaveAllowed turned down. The format picks the step to send the user
// to: the native text choice for DFF, Compatibility for the rest.
QString saveRefusal(const QString& format)
{
    return format == QLatin1String("Dff")
               ? QStringLiteral("Review and apply the DFF native text choice before saving.")
               : QStringLiteral("Review and apply Compatibility before saving this tag.");
}

}  // namespace

// Saves the draft to another path without a review. It does not ask for a dirty draft, so an
// unedited file can be copied as well, and the write guards are not passed on.
void AudioDocument::saveCopy(const QUrl& destination)
{
    if (busy() || !loaded())
        return;
    if (!metadataSaveAllowed()) {
        setStatus(saveRefusal(m_snapshot.format), QString());
        return;
    }
    if (!destination.isLocalFile()) {
        setStatus(QStringLiteral("Choose a local destination."), QString());
        return;
    }
    // Playback stops, but unlike in confirmWriteMetadata the source stays set, since the open file
    // is not the one being replaced.
    m_player.stop();

    m_cancelToken = sablecrest::makeCancelToken();
    const sablecrest::CancelToken token = m_cancelToken;
    const sablecrest::FileSnapshot snapshot = m_snapshot;
    const QVariantMap draft = m_draft;
    const QString path = destination.toLocalFile();
    const std::shared_ptr<const DocumentServices> services = m_services;
    runJob(QStringLiteral("save"), QStringLiteral("Saving a new copy…"),
           [services, snapshot, draft, path, token] { return services->saveCopy(snapshot, draft, path, token); });
}

// Saves no audio file itself. It checks the filename format, remembers it when settings are
// persisted, and emits the proposed URL so that a destination can be chosen.
void AudioDocument::requestSaveFilenameAs()
{
    if (!loaded() || busy())
        return;
    if (!metadataSaveAllowed()) {
        setStatus(saveRefusal(m_snapshot.format), QString());
        return;
    }
    const QVariantMap reply = filenameReply();
    // Returning here keeps a format that yields no filename out of the stored settings.
    if (reply.value(QStringLiteral("ok")).toBool() != true) {
        setStatus(QStringLiteral("Check the filename format."), reply.value(QStringLiteral("error")).toString());
        return;
    }

    if (m_persistSettings) {
        QSettings store;
        store.setValue(QStringLiteral("filename/format"), m_filenameFormat);
        QStringList custom = store.value(QStringLiteral("filename/customFormats")).toStringList();
        // Removing before prepending moves a known format to the front instead of listing it
        // twice: with A, B stored, using B gives B, A. The cut to 20 then drops entries from the
        // end.
        custom.removeAll(m_filenameFormat);
        custom.prepend(m_filenameFormat);
        store.setValue(QStringLiteral("filename/customFormats"), custom.mid(0, kMaxCustomFormats));
        if (!m_filenameFormats.contains(m_filenameFormat)) {
            m_filenameFormats.append(m_filenameFormat);
            // At 29 entries the one at index 8 goes, which brings the list back to 28. Indexes 0
            // to 7 are not touched.
            if (m_filenameFormats.size() > kMaxFormatList)
                m_filenameFormats.removeAt(kBuiltInFormats);
            emit filenameChanged();
        }
    }

    // The proposed name is placed in the folder of the open file.
    const QString folder = QFileInfo(m_snapshot.path).absolutePath();
    emit saveFilenameAsRequested(
        QUrl::fromLocalFile(QDir(folder).filePath(reply.value(QStringLiteral("filename")).toString())));
}

// Proposes a free name beside the open file: for song.flac it is "song - edited.flac", then "song
// - edited 2.flac", "song - edited 3.flac" and so on. The name is free at the time of the call;
// nothing reserves it.
QUrl AudioDocument::suggestedCopyUrl() const
{
    if (!loaded())
        return {};
    const QFileInfo info(m_snapshot.path);
    const QDir folder(info.absolutePath());
    // The complete base name runs up to the last dot, so "a.b.mp3" gives "a.b" and "mp3" and keeps
    // its inner dot.
    const QString base = info.completeBaseName();
    const QString extension = info.suffix();
    // A dangling link still takes the name: the copy would not replace it.
    const auto taken = [](const QString& path) {
        const QFileInfo entry(path);
        return entry.exists() || entry.isSymLink();
    };
    // Both texts go into one arg call, which fills the markers in a single pass. With chained
    // calls a file name containing "%2" would have that part replaced by the extension.
    QString candidate = folder.filePath(QStringLiteral("%1 - edited.%2").arg(base, extension));
    for (qint64 number = 2; taken(candidate); ++number)
        candidate = folder.filePath(QStringLiteral("%1 - edited %2.%3").arg(base, QString::number(number), extension));
    return QUrl::fromLocalFile(candidate);
}

// Turns the answer of a file dialog into a clean local file URL with a suffix. A local URL is
// taken as it is, a URL without a scheme is read as typed text, and both then share the suffix
// step at the end.
QUrl AudioDocument::chosenFileUrl(const QUrl& chosen, const QUrl& folder, const QString& defaultSuffix) const
{
    QString suffix = defaultSuffix;
    // The default suffix may be given as "mp3" or ".mp3"; the code below adds the dot itself.
    if (suffix.startsWith(QLatin1Char('.')))
        suffix.remove(0, 1);
    const QString shown = folder.isLocalFile() ? folder.toLocalFile() : QString();

    QString path;
    if (chosen.isLocalFile()) {
        path = chosen.toLocalFile();
    } else if (chosen.scheme().isEmpty() && !chosen.isEmpty()) {
        // Qt's own (non-native) dialog answers a typed name with plain text
        // parsed as a URL: the shown folder, "/" and whatever was typed, even
        // a full path. Take the typed text back and place it.
        QString typed = chosen.path(QUrl::FullyDecoded);
        if (chosen.hasQuery() || chosen.hasFragment()) {
            // A '#' or '?' of the text split it, and the dialog added its
            // suffix to the part before, when no '.' was there.
            const QString added = QLatin1Char('.') + suffix;
            // Example with folder /music, suffix mp3 and the typed name "Song #1": the path
            // arrives as "/music/Song .mp3" with the fragment "1". The added ".mp3" is cut here,
            // "#1" is put back below, and the last step appends the suffix again, giving
            // "/music/Song #1.mp3".
            if (!suffix.isEmpty() && typed.endsWith(added) && !typed.chopped(added.size()).contains(QLatin1Char('.')))
                typed.chop(added.size());
            // The query goes back before the fragment because that is their order in a URL. In
            // "a#b?c" the question mark belongs to the fragment, so there is no query and the text
            // is still rebuilt correctly.
            if (chosen.hasQuery())
                typed += QLatin1Char('?') + chosen.query(QUrl::FullyDecoded);
            if (chosen.hasFragment())
                typed += QLatin1Char('#') + chosen.fragment(QUrl::FullyDecoded);
        }
        // Strips the folder the dialog put in front. If the user typed the full path /tmp/x while
        // /music was shown, "/music//tmp/x" becomes "/tmp/x", which the next step recognizes as
        // absolute and leaves out of the shown folder.
        const QString prefix = shown + QLatin1Char('/');
        if (!shown.isEmpty() && typed.startsWith(prefix))
            typed = typed.mid(prefix.size());
        path = QDir::isAbsolutePath(typed) || shown.isEmpty() ? typed : QDir(shown).filePath(typed);
    } else {
        // An empty URL, or one with a scheme other than file, goes back unchanged and gets no
        // suffix.
        return chosen;
    }

    path = QDir::cleanPath(path);
    const QFileInfo info(path);
    // A name that already has a suffix keeps it, even one that differs from the default:
    // "song.wav" stays. "song" becomes "song.mp3", and "song." gets just "mp3" so that the dot is
    // not doubled.
    if (!suffix.isEmpty() && !info.fileName().isEmpty() && info.suffix().isEmpty())
        path += (path.endsWith(QLatin1Char('.')) ? QString() : QStringLiteral(".")) + suffix;
    return QUrl::fromLocalFile(path);
}

QUrl AudioDocument::folderUrlOf(const QString& path) const
{
    // Cleaning first drops a trailing slash, which changes the answer: "/a/b/" becomes "/a/b" and
    // its folder is "/a", whereas the uncleaned path would give "/a/b". An empty path or "." has
    // no folder to offer and yields an empty URL.
    QString cleaned = QDir::cleanPath(path);
    if (cleaned.isEmpty() || cleaned == QLatin1String("."))
        return {};
    return QUrl::fromLocalFile(QFileInfo(cleaned).absolutePath());
}

// ---------------------------------------------------------------------------
// Write review

QVariantMap AudioDocument::buildWriteReview() const
{
    const QFileInfo info(m_snapshot.path);
    // The partner file shares the folder and base name. Both spellings are tried because file
    // systems may tell case apart; a mixed one such as ".Cdg" is looked for under neither name.
    const QString stem = info.absolutePath() + QLatin1Char('/') + info.completeBaseName();
    const bool pairedCdg =
        QFileInfo::exists(stem + QStringLiteral(".cdg")) || QFileInfo::exists(stem + QStringLiteral(".CDG"));

    QVariantList changes;
    // Makes one row per modified key. The four keys handled first take their texts from staged
    // reports and reviews; the other keys go through changeCaption and describeChange.
    for (const QString& key : modifiedFields()) {
        QString label;
        QString before;
        QString after;
        if (key == QLatin1String("__dff")) {
            label = QStringLiteral("Native DFF title / artist");
            before = describeNativeText(m_snapshot.metadata.value(QStringLiteral("nativeDff")).toMap());
            const QVariantMap target = m_dffNative.report.value(QStringLiteral("target")).toMap();
            after = describeNativeText(target.value(QStringLiteral("nativeDff")).toMap())
                    + QStringLiteral("\nChoice: ") + m_dffNative.action;
        } else if (key == QLatin1String("__id3v1")) {
            label = QStringLiteral("Trailing ID3v1");
            before = describeId3v1Tail(m_snapshot.metadata.value(QStringLiteral("id3v1")).toMap());
            after = describeId3v1Tail(m_secondary.report.value(QStringLiteral("target")).toMap());
        } else if (key == QLatin1String("__chapterRepair")) {
            label = changeCaption(key);
            before = QStringLiteral("Original chapter records and contents");
            after = chapterRepairText();
        } else if (key == QLatin1String("__id3")) {
            label = QStringLiteral("ID3 compatibility");
            // A stored version of 0 is shown as ID3v2.4.
            before = QStringLiteral("ID3v2.%1").arg(m_snapshot.id3Version == 0 ? 4 : m_snapshot.id3Version);
            after = compatibilityText();
        } else {
            label = changeCaption(key);
            before = describeChange(key, false);
            after = describeChange(key, true);
        }
        changes.append(QVariantMap{{QStringLiteral("field"), key},
                                   {QStringLiteral("label"), label},
                                   {QStringLiteral("before"), before},
                                   {QStringLiteral("after"), after}});
    }

    return {{QStringLiteral("fileName"), info.fileName()},
            {QStringLiteral("folder"), folderText(info.absolutePath())},
            {QStringLiteral("path"), m_snapshot.path},
            {QStringLiteral("changes"), changes},
            {QStringLiteral("backup"), settingFlag(QStringLiteral("backupBeforeWrite"))},
            {QStringLiteral("cdgReminder"), pairedCdg && settingFlag(QStringLiteral("warnCdg"))}};
}

QString AudioDocument::folderText(const QString& folder) const
{
    const QString home = QDir::homePath();
    if (folder == home)
        return QStringLiteral("~");
    // The slash is part of the test so that with the home /home/user the folder /home/user2 is not
    // shortened. /home/user/Music becomes "~/Music".
    if (folder.startsWith(home + QLatin1Char('/')))
        return QStringLiteral("~") + folder.mid(home.size());
    return folder;
}

QString AudioDocument::changeCaption(const QString& key) const
{
    static const QHash<QString, QString> captions = {
        {QStringLiteral("__chapterRepair"), QStringLiteral("Chapter repair")},
        {QStringLiteral("__chapters"), QStringLiteral("Chapters")},
        {QStringLiteral("__lyrics"), QStringLiteral("Lyrics")},
        {QStringLiteral("__artwork"), QStringLiteral("Artwork")},
        {QStringLiteral("albumArtist"), QStringLiteral("Album artist")},
        {QStringLiteral("disc"), QStringLiteral("Disc / total")},
        {QStringLiteral("isrc"), QStringLiteral("ISRC")},
        {QStringLiteral("bpm"), QStringLiteral("BPM")},
        {QStringLiteral("key"), QStringLiteral("Musical key")},
        {QStringLiteral("catalog"), QStringLiteral("Catalog number")},
    };
    // Looks in the table first, then handles custom names, then falls back to the key itself. With
    // the capital added at the end, "title" needs no table entry and reads "Title".
    QString caption;
    const auto found = captions.constFind(key);
    if (found != captions.constEnd()) {
        caption = *found;
    } else if (key.startsWith(QLatin1String("custom:"))) {
        // Skips the seven characters of "custom:", so "custom:MOOD" is captioned "Custom · MOOD".
        // The name style of the open file takes part in deciding whether the name counts as the
        // karaoke provider field.
        const QString name = key.mid(7);
        const QString style = metadataDetails().value(QStringLiteral("customNameStyle")).toString();
        caption = sablecrest::isKaraokeProviderKey(name, style) ? QStringLiteral("Karaoke Provider")
                                                                : QStringLiteral("Custom · ") + name;
    } else {
        caption = key;
    }
    return upperFirst(caption);
}

// Returns one side of a review row: the values of the snapshot, or those in effect with the draft
// applied.
QString AudioDocument::describeChange(const QString& key, bool afterWrite) const
{
    const QVariantMap source = afterWrite ? fields() : m_snapshot.values;

    if (key.startsWith(QLatin1String("custom:"))) {
        const QString name = key.mid(7);
        QVariantList values;
        // Without a staged conversion the new values come straight from the draft, and a name with
        // no values there reads "(Removed)". With one staged they come from the custom fields in
        // effect, in the same record form as those of the snapshot.
        if (afterWrite && !compatibilityStaged()) {
            values = m_draft.value(QStringLiteral("__custom")).toMap().value(name).toList();
        } else {
            const QVariantList records = afterWrite ? customFieldsInEffect()
                                                    : m_snapshot.metadata.value(QStringLiteral("custom")).toList();
            for (const QVariant& record : records) {
                const QVariantMap map = record.toMap();
                if (map.value(QStringLiteral("key")).toString() == name)
                    values.append(map.value(QStringLiteral("values")).toList());
            }
        }
        return numberedList(values);
    }
    if (key == QLatin1String("__chapters"))
        return chapterText(source.value(key).toList());
    if (key == QLatin1String("__lyrics"))
        return lyricsText(source.value(key).toList());
    if (key == QLatin1String("__artwork"))
        return artworkText(source.value(key).toList());

    const QVariantList values = afterWrite
                                    ? fieldValues(key)
                                    : m_snapshot.metadata.value(QStringLiteral("multiple")).toMap().value(key).toList();
    // A value list in the draft selects the numbered form even when it holds one value or none, so
    // emptying it shows as "(Removed)" and not as blank text.
    if (values.size() > 1 || m_draft.value(QStringLiteral("__values")).toMap().contains(key))
        return numberedList(values);
    return source.value(key).toString();
}

QString AudioDocument::numberedList(const QVariantList& values)
{
    if (values.isEmpty())
        return QStringLiteral("(Removed)");
    QStringList lines;
    // Numbering starts at 1. The value is filled in last, so a percent sign followed by a digit
    // inside it is not taken for a marker.
    for (qsizetype i = 0; i < values.size(); ++i)
        lines.append(QStringLiteral("%1. %2").arg(i + 1).arg(values.at(i).toString()));
    return lines.join(QLatin1Char('\n'));
}

// Joins records that share a key and keeps their order: two genre records with the values A and B
// give one entry holding A, B.
QVariantMap AudioDocument::valuesByField(const QVariantList& records)
{
    QVariantMap grouped;
    for (const QVariant& record : records) {
        const QVariantMap map = record.toMap();
        const QString key = map.value(QStringLiteral("key")).toString();
        QVariantList values = grouped.value(key).toList();
        values.append(map.value(QStringLiteral("values")).toList());
        grouped.insert(key, values);
    }
    return grouped;
}

QString AudioDocument::describeNativeText(const QVariantMap& native)
{
    const QVariantMap fieldsMap = native.value(QStringLiteral("fields")).toMap();
    // Tells a missing field from an empty one: the first reads "(Absent)", the second leaves the
    // text after the colon blank.
    auto line = [&fieldsMap](const QString& key) {
        return key + QStringLiteral(": ")
               + (fieldsMap.contains(key) ? fieldsMap.value(key).toString() : QStringLiteral("(Absent)"));
    };
    return line(QStringLiteral("title")) + QLatin1Char('\n') + line(QStringLiteral("artist"));
}

QString AudioDocument::describeId3v1Tail(const QVariantMap& id3v1)
{
    if (id3v1.value(QStringLiteral("present")).toBool() != true)
        return QStringLiteral("No ID3v1 tag");
    QStringList lines{QStringLiteral("ID3v%1 · Latin-1").arg(id3v1.value(QStringLiteral("version")).toString())};
    const QVariantMap fieldsMap = id3v1.value(QStringLiteral("fields")).toMap();
    // Lists the known keys even when their text is empty, so the rows before and after have the
    // same lines and can be compared one by one.
    for (const QString& key : sablecrest::secondaryTagFieldKeys())
        lines.append(key + QStringLiteral(": ") + fieldsMap.value(key).toString());
    return lines.join(QLatin1Char('\n'));
}

QString AudioDocument::chapterText(const QVariantList& records)
{
    if (records.isEmpty())
        return QStringLiteral("No chapter records");
    QStringList lines;
    for (const QVariant& entry : records) {
        const QVariantMap record = entry.toMap();
        // A read-only record is shown by its reason alone; its title and times are left out.
        if (record.value(QStringLiteral("readOnly")).toBool()) {
            lines.append(QStringLiteral("Protected · ") + record.value(QStringLiteral("reason")).toString());
            continue;
        }
        // In the words of the chapters page: its record names, times and
        // byte pointers.
        const bool chapter = record.value(QStringLiteral("kind")).toString() == QLatin1String("chapter");
        const QString title = record.value(QStringLiteral("title")).toString();
        lines.append((chapter ? QStringLiteral("Chapter · ") : QStringLiteral("Contents · "))
                     + (title.isEmpty() ? QStringLiteral("Untitled") : title) + QStringLiteral(" · ")
                     + record.value(QStringLiteral("elementId")).toString());
        if (chapter) {
            lines.append(QStringLiteral("%1–%2 seconds")
                             .arg(milliseconds(record.value(QStringLiteral("startTime"))),
                                  milliseconds(record.value(QStringLiteral("endTime")))));
            // A missing or null pointer reads "Unspecified", while a pointer of 0 is a real value
            // and prints as "0".
            const auto pointer = [&record](const QString& key) {
                const QVariant value = record.value(key);
                return value.isNull() ? QStringLiteral("Unspecified") : value.toString();
            };
            lines.append(QStringLiteral("Start byte: ") + pointer(QStringLiteral("startOffset")));
            lines.append(QStringLiteral("End byte: ") + pointer(QStringLiteral("endOffset")));
        } else {
            lines.append(QStringLiteral("%1 · %2")
                             .arg(record.value(QStringLiteral("topLevel")).toBool() ? QStringLiteral("Top level")
                                                                                    : QStringLiteral("Nested"),
                                  record.value(QStringLiteral("ordered")).toBool() ? QStringLiteral("Ordered")
                                                                                   : QStringLiteral("Unordered")));
            lines.append(QStringLiteral("Children: ")
                         + record.value(QStringLiteral("children")).toStringList().join(QStringLiteral(", ")));
        }
    }
    return lines.join(QLatin1Char('\n'));
}

QString AudioDocument::lyricsText(const QVariantList& records)
{
    if (records.isEmpty())
        return QStringLiteral("No lyric records");
    QStringList lines;
    for (const QVariant& entry : records) {
        const QVariantMap record = entry.toMap();
        const QString kind = record.value(QStringLiteral("kind")).toString();
        // This heading is written before the read-only check, so a protected record still shows
        // its kind, language and description.
        lines.append(kind + QStringLiteral(" · ") + record.value(QStringLiteral("language")).toString()
                     + QStringLiteral(" · ") + record.value(QStringLiteral("description")).toString());
        if (record.value(QStringLiteral("readOnly")).toBool()) {
            lines.append(QStringLiteral("Protected · ") + record.value(QStringLiteral("reason")).toString());
        } else if (kind == QLatin1String("plain")) {
            lines.append(record.value(QStringLiteral("text")).toString());
        } else {
            // One line per cue, as the Lyrics page shows them: the line break
            // that starts a cue's new line is the break between the lines here.
            for (const QVariant& cueEntry : record.value(QStringLiteral("cues")).toList()) {
                const QVariantMap cue = cueEntry.toMap();
                QString text = cue.value(QStringLiteral("text")).toString();
                // With no mark at the start the length is 0 and the text stays whole.
                text.remove(0, sablecrest::newLineMarkLength(text));
                lines.append(QStringLiteral("%1 s · %2").arg(milliseconds(cue.value(QStringLiteral("time"))), text));
            }
        }
    }
    return lines.join(QLatin1Char('\n'));
}

QString AudioDocument::artworkText(const QVariantList& pictures)
{
    // The count comes first, so an empty list still gives a text: "0 picture(s)".
    QStringList lines{QStringLiteral("%1 picture(s)").arg(pictures.size())};
    for (qsizetype i = 0; i < pictures.size(); ++i) {
        const QVariantMap picture = pictures.at(i).toMap();
        const int type = picture.value(QStringLiteral("type")).toInt();
        QString typeName;
        // Types other than these three are shown by number, so 6 reads "Type 6".
        switch (type) {
        case 0: typeName = QStringLiteral("Other"); break;
        case 3: typeName = QStringLiteral("Front cover"); break;
        case 4: typeName = QStringLiteral("Back cover"); break;
        default: typeName = QStringLiteral("Type %1").arg(type); break;
        }
        QString line = QStringLiteral("%1. %2 · %3")
                           .arg(QString::number(i + 1), typeName, picture.value(QStringLiteral("mime")).toString());
        const QString description = picture.value(QStringLiteral("description")).toString();
        if (!description.isEmpty())
            line += QStringLiteral(" · ") + description;
        // A picture without a source index is marked as new or replaced in the review.
        if (!picture.contains(QStringLiteral("sourceIndex")))
            line += QStringLiteral(" · new/replaced image");
        lines.append(line);
    }
    return lines.join(QLatin1Char('\n'));
}

QString AudioDocument::compatibilityText() const
{
    const QVariantMap& report = m_compatibility.report;
    // The chained calls fill the lowest marker left, so their order must follow %1 to %6.
    QString text =
        QStringLiteral("ID3v2.%1 · %2\n%3 archived · %4 discarded · %5 restored\nAll %6 decision pages reviewed. "
                       "Archived fields are unavailable to other players.")
            .arg(m_compatibility.plan.value(QStringLiteral("version")).toInt())
            .arg(report.value(QStringLiteral("encoding")).toString())
            .arg(report.value(QStringLiteral("archives")).toInt())
            .arg(report.value(QStringLiteral("discarded")).toInt())
            .arg(report.value(QStringLiteral("restored")).toInt())
            .arg(m_compatibility.reviewedPages.size());
    // Added when the staged conversion also has to normalize an old tag structure. It tells the
    // user whether the original tag is archived.
    if (legacyConversionRequired()) {
        text += QStringLiteral("\nStructure normalization acknowledged. Exact original tag archive: %1. Automatic "
                               "restoration is not available.")
                    .arg(report.value(QStringLiteral("sourceArchived")).toBool() ? QStringLiteral("kept privately")
                                                                                  : QStringLiteral("omitted"));
    }
    return text;
}

QString AudioDocument::chapterRepairText() const
{
    QStringList lines;
    for (const QVariant& entry : m_chapterRepair.review.value(QStringLiteral("removed")).toList()) {
        const QVariantMap item = entry.toMap();
        const QVariantMap record = item.value(QStringLiteral("record")).toMap();
        // The index printed is the record's own source index, not its position in this list.
        lines.append(QStringLiteral("#%1 · %2 · %3 · %4")
                         .arg(QString::number(item.value(QStringLiteral("sourceIndex")).toLongLong()),
                              record.value(QStringLiteral("kind")).toString(),
                              record.value(QStringLiteral("elementId")).toString(),
                              item.value(QStringLiteral("cause")).toString()));
    }
    // The choice to rebuild is read from the draft, while the removed records above come from the
    // review. The joined lines are filled in last, so percent signs in them are left alone.
    const bool rebuild =
        m_draft.value(QStringLiteral("__chapterRepair")).toMap().value(QStringLiteral("rebuildContents")).toBool();
    return QStringLiteral("Remove %1 inspected records; %2.\n%3")
        .arg(lines.size())
        .arg(rebuild ? QStringLiteral("Rebuild contents from retained chapters")
                     : QStringLiteral("Retain existing contents"))
        .arg(lines.join(QLatin1Char('\n')));
}
