// The rich metadata run's container stages: MP4, WMA (ASF) and CAF (phases
// 36-53). Each makes its fixture from the smoke fixture's audio with ffmpeg,
// enters values, custom fields and (where the container has them) pictures
// through the views, saves a copy and writes in place, and reads everything
// back. MP4 and CAF end on a read-only variant of the written file (one
// header byte changed, see rich_container_fixtures.h) saved as an exact copy.

#include <QQuickWindow>
#include <QUrl>

#include "document/audio_document.h"
#include "scripted/rich_container_fixtures.h"
#include "scripted/rich_workflow.h"

namespace sablecrest::scripted {

namespace {

// More than this on the phase timer: the dwell of the compact MP4 phases.
constexpr qint64 kDwellMs = 200;

// The second artist in all three stages. Its Japanese text shows that characters outside ASCII
// survive the writing and reading of each container.
const QString kSecondArtist = QStringLiteral("Second Artist 日本語");
// The custom field's name is itself partly Japanese, so the ASF stage tests names as well as
// values beyond ASCII. Its mixed spelling also serves the letter case test of phase 47.
const QString kWmaCustom = QStringLiteral("SESSION-NOTE 日本語");

// The checks' view of the document, as the container stages name it.
struct Container {
    // A reference, so the copies of Container that the phase lambdas capture all work on the same
    // run. That run must outlive the registered phases.
    RichWorkflowContext& run;

    // Looks the document up on each call, so a Container made at registration keeps no document
    // pointer of its own. run.document must not be null when a phase uses it.
    AudioDocument& document() const { return *run.document; }
    // A key that is not in the report gives an invalid value, which reads as false or as an empty
    // list. A capability that is not reported therefore fails its check.
    QVariant detail(const char* key) const { return document().metadataDetails().value(QLatin1String(key)); }
    QStringList artists() const { return run.fieldValueTexts("artist"); }
    QString field(const char* key) const { return run.field(key); }
    QVariantMap firstPicture() const { return run.firstPicture(); }
    bool has(const QString& key, const QStringList& values) const { return run.customFieldHasValues(key, values); }
    bool visible(const char* name) const { return run.read(name, "visible").toBool(); }
    // Compares the whole file with bytes kept earlier. The stages use it for originals that must
    // not change and for copies that must be exact.
    static bool intact(const QString& path, const QByteArray& bytes) { return readFileBytes(path) == bytes; }
    bool backupHolds(const QByteArray& bytes) const
    {
        // An empty path means that there is no backup to compare, which counts as a failure. The
        // bytes passed in are those read before the write, so a match shows that the backup holds
        // the former file.
        const QString backup = document().lastBackupPath();
        return !backup.isEmpty() && readFileBytes(backup) == bytes;
    }
    // A capability report with the given custom name style whose custom
    // fields are writable.
    bool customStyle(const char* style) const
    {
        return detail("customNameStyle").toString() == QLatin1String(style) && detail("customWritable").toBool();
    }
    // The ASF and CAF stages compare this with 22, so a change in the set of writable fields makes
    // their capability checks fail.
    qsizetype writableFieldCount() const { return detail("writableFields").toStringList().size(); }

    // Only starts the save. The next phase waits until the copy is the open document, so what it
    // checks has been read from the new file.
    void saveCopy(const QString& path) const { document().saveCopy(QUrl::fromLocalFile(path)); }
    // Writes `bytes` as a new fixture; the run ends with `message` when the
    // file cannot be written whole.
    bool prepare(const QString& path, const QByteArray& bytes, const QString& message) const
    {
        // On false the run has already been ended with the message, and the caller only has to
        // return.
        if (writeFixtureBytes(path, bytes))
            return true;
        run.finishRichWorkflow(message);
        return false;
    }
};

// Registers the MP4 phases and runs none of them. In each entry the first lambda is the condition
// to wait for and the second does the work, ending by naming the phase that follows. The lambdas
// capture the pointer and the Container by value, because the locals here are gone when they run.
void registerMp4Stage(RichWorkflowContext& run)
{
    RichWorkflowContext* r = &run;
    Container c{run};

    // Phase 36 is only continued here, so the work goes into secondHalves and leaves the entry in
    // phases alone. The number 37 handed over with the fixture is the phase that follows.
    run.secondHalves[36] = [r] {
        generateIsolatedFixture(*r, QStringLiteral("aac"), r->mp4ReviewPath, r->mp4ReviewBytes,
                                QStringLiteral("Cannot generate isolated MP4 fixture: "), true, 37);
    };

    run.phases[37] = {[r] { return r->opened(r->mp4ReviewPath); },
                      [r, c] {
                          r->check("mp4RichCapabilities",
                                   c.customStyle("mp4")
                                       && c.detail("multiWritableFields").toStringList().contains(QStringLiteral("artist")));
                          // The helper can end the run part way. The test of finished after it
                          // keeps later steps from going on with half the values entered.
                          enterArtistValues(*r, {QStringLiteral("First MP4 Artist"), kSecondArtist});
                          if (r->finished)
                              return;
                          r->check("mp4ValuesControls",
                                   c.artists() == QStringList{QStringLiteral("First MP4 Artist"), kSecondArtist});
                          r->shot(QStringLiteral("mp4-values"));
                          // Two names that differ only in letter case, and one with the same last
                          // part in another namespace. They have to stay three separate fields; if
                          // any two were merged, a value would be lost and the check below would
                          // fail.
                          enterCustomFields(*r, {{QStringLiteral("SESSION-NOTE"), QStringLiteral("Upper value")},
                                                 {QStringLiteral("session-note"), QStringLiteral("Case distinct")},
                                                 {QStringLiteral("----:org.example:SESSION-NOTE"),
                                                  QStringLiteral("Foreign value")}});
                          if (r->finished)
                              return;
                          // Besides the three values, the dialog must have closed, which shows
                          // that the last entry was accepted.
                          r->check("mp4CaseAndNamespaceControls",
                                   c.has(QStringLiteral("SESSION-NOTE"), {QStringLiteral("Upper value")})
                                       && c.has(QStringLiteral("session-note"), {QStringLiteral("Case distinct")})
                                       && c.has(QStringLiteral("----:org.example:SESSION-NOTE"),
                                                {QStringLiteral("Foreign value")})
                                       && !c.visible("addCustomValueDialog"));
                          r->shot(QStringLiteral("mp4-custom"));
                          // The import may not be done when the call returns, so phase 38 waits
                          // until there is 1 picture.
                          r->document->importArtwork(QUrl::fromLocalFile(r->frontArtworkPath));
                          r->next(38);
                      }};

    run.phases[38] = {[c] { return c.run.pictureCount() == 1; },
                      [r, c] {
                          const QVariantMap picture = c.firstPicture();
                          // An MP4 cover has no place for a picture type or a description, so the
                          // type must read 0 and the description must be empty.
                          r->check("mp4ArtworkTypeContract",
                                   picture.value(QStringLiteral("type")).toInt() == 0
                                       && picture.value(QStringLiteral("description")).toString().isEmpty());
                          c.saveCopy(r->mp4EditedPath);
                          r->next(39);
                      }};

    // Both conditions count: the copy must have become the open document and must have no unsaved
    // edits.
    run.phases[39] = {[r] { return r->clean() && r->opened(r->mp4EditedPath); },
                      [r, c] {
                          // The original must be byte for byte as generated, while the copy holds
                          // the entered values. This shows that saving a copy did not write to the
                          // source.
                          r->check("mp4CopyReadbackAndOriginal",
                                   Container::intact(r->mp4ReviewPath, r->mp4ReviewBytes)
                                       && c.has(QStringLiteral("SESSION-NOTE"), {QStringLiteral("Upper value")})
                                       && c.has(QStringLiteral("session-note"), {QStringLiteral("Case distinct")})
                                       && c.has(QStringLiteral("----:org.example:SESSION-NOTE"),
                                                {QStringLiteral("Foreign value")})
                                       && c.artists().size() == 2 && c.run.pictureCount() == 1);
                          // Taken before the edits below are written. Phase 40 compares the backup
                          // with these bytes, so reading them any later would spoil that check.
                          r->mp4EditedBytes = readFileBytes(r->mp4EditedPath);
                          r->click("metadataRawTab");
                          r->shot(QStringLiteral("mp4-raw"));
                          // Uses the full name of the field entered as "SESSION-NOTE". Phase 40
                          // reads the new values back under the short name, so both must lead to
                          // the same field, while "session-note" and the org.example field keep
                          // their values.
                          r->document->setCustomValues(QStringLiteral("----:com.apple.iTunes:SESSION-NOTE"),
                                                       {QStringLiteral("Updated"), QStringLiteral("Second")});
                          // Changes a second, unrelated field, so that the same write has to bring
                          // both edits to the file.
                          r->document->setField(QStringLiteral("title"), QStringLiteral("Unrelated title"));
                          // Makes the write pass through the review that writeThroughReview
                          // expects. The setting stays on after this stage.
                          r->document->setSetting(QStringLiteral("confirmWrite"), true);
                          c.run.writeThroughReview(QStringLiteral("mp4WriteReview"), QStringLiteral("mp4-write-review"));
                          r->next(40);
                      }};

    run.phases[40] = {[r] { return r->clean(); },
                      [r, c] {
                          // Covers four things at once: the backup has the bytes from before the
                          // write, the generated source is untouched, the edits have arrived, and
                          // the fields, artists and picture that were not edited are still there.
                          r->check("mp4WriteReadbackAndBackup",
                                   c.backupHolds(r->mp4EditedBytes)
                                       && Container::intact(r->mp4ReviewPath, r->mp4ReviewBytes)
                                       && c.has(QStringLiteral("SESSION-NOTE"),
                                                {QStringLiteral("Updated"), QStringLiteral("Second")})
                                       && c.has(QStringLiteral("session-note"), {QStringLiteral("Case distinct")})
                                       && c.has(QStringLiteral("----:org.example:SESSION-NOTE"),
                                                {QStringLiteral("Foreign value")})
                                       && c.artists() == QStringList{QStringLiteral("First MP4 Artist"), kSecondArtist}
                                       && c.field("title") == QLatin1String("Unrelated title")
                                       && c.run.pictureCount() == 1);
                          r->click("metadataCustomTab");
                          // The custom tab is now to be judged in the compact size. Phase 41 lets
                          // the layout rest for the dwell time before it scrolls.
                          r->window->resize(800, 640);
                          r->next(41);
                          // Phase 41 waits on the dwell timer, so the timer is started anew after
                          // the resize.
                          r->restart();
                      }};

    run.phases[41] = {[r] { return r->waited(kDwellMs); },
                      [r] {
                          r->scrollToBottom("metaScroll");
                          r->next(42);
                          r->restart();
                      }};

    // Time alone is not enough: the view must also have come to rest at the bottom, or the
    // button's position would be measured while it still moves.
    run.phases[42] = {[r] { return r->waited(kDwellMs) && r->settledAtBottom({"metaScroll"}); },
                      [r, c] {
                          r->check("compactMp4CustomActionsReachable",
                                   r->reachableInCompactWindow("addCustomValueButton"));
                          r->shot(QStringLiteral("compact-mp4-custom"));
                          // Reads the file as written in phase 40. mp4EditedBytes still holds the
                          // state before that write and would not do here.
                          r->mp4LocalizedBytes = readFileBytes(r->mp4EditedPath);
                          // Changes only the bytes in memory; the written file stays as it is.
                          // With the "data" of the first value at offset 100, the byte at 111 is
                          // set to 1. A text that is not empty is the refusal and ends the run.
                          if (const QString refused = seedMp4Locale(r->mp4LocalizedBytes); !refused.isEmpty()) {
                              r->finishRichWorkflow(refused);
                              return;
                          }
                          // The changed bytes go to a path of their own, so the edited file and
                          // the read-only variant exist side by side.
                          if (!c.prepare(r->mp4LocalizedPath, r->mp4LocalizedBytes,
                                         QStringLiteral("Cannot prepare localized MP4 fixture")))
                              return;
                          // The remaining MP4 checks and pictures use the full size again, so the
                          // compact layout does not affect them.
                          r->window->resize(1440, 900);
                          r->open(r->mp4LocalizedPath);
                          r->next(43);
                      }};

    run.phases[43] = {[r] { return r->opened(r->mp4LocalizedPath); },
                      [r, c] {
                          r->click("metadataFieldsTab");
                          // Frozen means that title and artwork cannot be edited, while saving
                          // stays allowed so that the file can still be copied. The button is
                          // compared with QVariant(false) because an invalid value would also turn
                          // into false with toBool() and pass unnoticed.
                          r->check("localizedMp4ReadonlyControls",
                                   c.document().metadataFrozen() && c.document().metadataSaveAllowed()
                                       && !c.document().fieldWritable(QStringLiteral("title"))
                                       && !c.document().artworkWritable()
                                       && r->read("titleField", "readOnly").toBool()
                                       && r->read("newCustomFieldButton", "enabled") == QVariant(false));
                          r->click("metadataRawTab");
                          // The view must also give the reason for the lock, so the warning is
                          // looked for in the raw metadata text.
                          r->check("localizedMp4WarningVisible",
                                   r->read("rawMetadataText", "text").toString().contains(QLatin1String("Localized/flagged")));
                          r->shot(QStringLiteral("mp4-localized-readonly"));
                          c.saveCopy(r->mp4ExactCopyPath);
                          r->next(44);
                      }};

    run.phases[44] = {[r] { return r->opened(r->mp4ExactCopyPath) && r->clean(); },
                      [r, c] {
                          // The copy must equal the changed bytes, not the file from before the
                          // change. It is read-only as well, because the locale byte was copied
                          // with everything else.
                          r->check("localizedMp4ExactCopy",
                                   Container::intact(r->mp4ExactCopyPath, r->mp4LocalizedBytes)
                                       && Container::intact(r->mp4LocalizedPath, r->mp4LocalizedBytes)
                                       && c.document().metadataFrozen());
                          r->shot(QStringLiteral("mp4-localized-copy"));
                          // The WMA stage starts in the same tick.
                          generateIsolatedFixture(*r, QStringLiteral("wmav2"), r->wmaReviewPath, r->wmaReviewBytes,
                                                  QStringLiteral("Cannot generate isolated WMA fixture: "), true, 45);
                      }};
}

// Registers phases 45 to 48 in the same pattern as the MP4 stage. There is no read-only variant
// here: the stage ends after the write in place and its checks.
void registerWmaStage(RichWorkflowContext& run)
{
    RichWorkflowContext* r = &run;
    Container c{run};
    // Captured by value in the phases that enter or compare the artists, so each has its own copy
    // when it runs later.
    const QStringList artists{QStringLiteral("First WMA Artist"), kSecondArtist};

    run.phases[45] = {[r] { return r->opened(r->wmaReviewPath); },
                      [r, c, artists] {
                          // Unlike in the CAF stage, pictures must be writable here, which the
                          // import at the end of this phase depends on.
                          r->check("asfRichCapabilities", c.customStyle("asf") && c.writableFieldCount() == 22
                                                              && c.document().artworkWritable());
                          r->click("metadataMoreTab");
                          // The second field is not touched when the first edit fails, and the
                          // phase then stops before any artist is entered.
                          if (!r->editRichText("composerField", QStringLiteral("Composer 日本語"))
                              || !r->editRichText("discField", QStringLiteral("2/9")))
                              return;
                          enterArtistValues(*r, artists);
                          if (r->finished)
                              return;
                          r->check("asfValuesControls", c.artists() == artists);
                          r->shot(QStringLiteral("asf-values"));
                          enterCustomFields(*r, {{kWmaCustom, QStringLiteral("Custom Unicode value")}});
                          if (r->finished)
                              return;
                          r->check("asfUnicodeCustomControls", c.has(kWmaCustom, {QStringLiteral("Custom Unicode value")}));
                          r->shot(QStringLiteral("asf-custom"));
                          r->document->importArtwork(QUrl::fromLocalFile(r->frontArtworkPath));
                          r->next(46);
                      }};

    // The picture's type and description can be set only once the import has put a picture at
    // index 0.
    run.phases[46] = {[c] { return c.run.pictureCount() == 1; },
                      [r, c] {
                          // The check makes the edit itself: the call sets type 3 and the
                          // description on the first picture and its result is what is checked.
                          // Without this line phase 47 would not find the description.
                          r->check("asfPictureTypeDescription",
                                   c.document().setArtworkInfo(0, 3, QStringLiteral("Front 日本語")));
                          c.saveCopy(r->wmaEditedPath);
                          r->next(47);
                      }};

    run.phases[47] = {[r] { return r->clean() && r->opened(r->wmaEditedPath); },
                      [r, c, artists] {
                          // The description set in phase 46 must come back from the saved copy, as
                          // must the Japanese composer and field name, while the generated file
                          // has not changed.
                          r->check("asfCopyReadbackAndOriginal",
                                   Container::intact(r->wmaReviewPath, r->wmaReviewBytes)
                                       && c.field("composer") == QStringLiteral("Composer 日本語")
                                       && c.artists() == artists
                                       && c.has(kWmaCustom, {QStringLiteral("Custom Unicode value")})
                                       && c.firstPicture().value(QStringLiteral("description")).toString()
                                              == QStringLiteral("Front 日本語"));
                          // Read before the write below, as the content that the backup is
                          // expected to hold in phase 48.
                          r->wmaEditedBytes = readFileBytes(r->wmaEditedPath);
                          r->click("metadataRawTab");
                          r->shot(QStringLiteral("asf-raw"));
                          // The name is in lower case although the field was entered as
                          // kWmaCustom. Phase 48 finds the new values under the first spelling, so
                          // ASF names have to match regardless of letter case, unlike those of MP4
                          // and CAF.
                          r->document->setCustomValues(QStringLiteral("session-note 日本語"),
                                                       {QStringLiteral("Updated"), QStringLiteral("Second")});
                          r->document->setField(QStringLiteral("title"), QStringLiteral("Unrelated title"));
                          r->document->setSetting(QStringLiteral("confirmWrite"), true);
                          c.run.writeThroughReview(QStringLiteral("asfWriteReview"), QStringLiteral("asf-write-review"));
                          r->next(48);
                      }};

    run.phases[48] = {[r] { return r->clean(); },
                      [r, c, artists] {
                          // The field must hold both new values in place of the single old one.
                          // The artists and the picture were not edited and must have survived the
                          // write.
                          r->check("asfWriteReadbackAndBackup",
                                   c.backupHolds(r->wmaEditedBytes)
                                       && Container::intact(r->wmaReviewPath, r->wmaReviewBytes)
                                       && c.has(kWmaCustom, {QStringLiteral("Updated"), QStringLiteral("Second")})
                                       && c.artists() == artists && c.run.pictureCount() == 1
                                       && c.field("title") == QLatin1String("Unrelated title"));
                          r->shot(QStringLiteral("asf-write-complete"));
                          // The CAF stage starts in the same tick; the window keeps its size.
                          generateIsolatedFixture(*r, QStringLiteral("pcm_s16le"), r->cafReviewPath, r->cafReviewBytes,
                                                  QStringLiteral("Cannot generate isolated CAF fixture: "), false, 49);
                      }};
}

// Registers phases 49 to 53. A CAF file takes no pictures here, so there is no import to wait for,
// and the first phase goes from entering the values right through to saving the copy.
void registerCafStage(RichWorkflowContext& run)
{
    RichWorkflowContext* r = &run;
    Container c{run};
    const QStringList artists{QStringLiteral("First CAF Artist"), kSecondArtist};

    run.phases[49] = {[r] { return r->opened(r->cafReviewPath); },
                      [r, c, artists] {
                          // The same 22 writable fields as for ASF, but artwork must be reported
                          // as not writable.
                          r->check("cafRichCapabilities", c.customStyle("caf") && c.writableFieldCount() == 22
                                                              && !c.document().artworkWritable());
                          r->click("metadataMoreTab");
                          if (!r->editRichText("composerField", QStringLiteral("CAF Composer 日本語"))
                              || !r->editRichText("discField", QStringLiteral("2/9")))
                              return;
                          enterArtistValues(*r, artists);
                          if (r->finished)
                              return;
                          r->check("cafValuesControls", c.artists() == artists);
                          r->shot(QStringLiteral("caf-values"));

                          // A value with a comma is refused: the dialog stays open with its draft.
                          r->click("addMetadataValueButton");
                          if (!r->editRichText("newMetadataValue", QStringLiteral("Comma,Artist")))
                              return;
                          r->click("confirmMetadataValueButton");
                          // The refusal must leave no trace in the document: the two artists
                          // entered before are still the only ones.
                          r->check("cafCommaDraftRefusal", c.visible("addMetadataValueDialog") && c.artists().size() == 2);
                          // The refused draft keeps the dialog open, so it is closed here before
                          // the custom fields are entered.
                          r->call("addMetadataValueDialog", "close");

                          // The names differ only in letter case and must stay two fields.
                          enterCustomFields(*r, {{QStringLiteral("SESSION-NOTE"), QStringLiteral("Upper")},
                                                 {QStringLiteral("Session-Note"), QStringLiteral("Case distinct")}});
                          if (r->finished)
                              return;
                          r->check("cafCaseSensitiveCustomControls",
                                   c.has(QStringLiteral("SESSION-NOTE"), {QStringLiteral("Upper")})
                                       && c.has(QStringLiteral("Session-Note"), {QStringLiteral("Case distinct")}));
                          // The refused comma value came before this, so the check shows that
                          // input accepted afterwards clears the error. Moved ahead of the custom
                          // fields, it would no longer test that.
                          r->check("cafAcceptedInputClearsValidation", c.document().error().isEmpty());
                          r->shot(QStringLiteral("caf-custom"));

                          r->click("metadataArtworkTab");
                          // The view has to show the limit as a warning and also disable the
                          // button. Comparing with QVariant(false) makes an invalid value fail.
                          r->check("cafArtworkLimitVisible", c.visible("artworkFormatWarning")
                                                                 && r->read("addArtworkButton", "enabled") == QVariant(false));
                          r->shot(QStringLiteral("caf-artwork-limit"));
                          c.saveCopy(r->cafEditedPath);
                          r->next(50);
                      }};

    // Waits for the copy to be open without unsaved edits, so the values checked come from the
    // saved file and not from the draft.
    run.phases[50] = {[r] { return r->clean() && r->opened(r->cafEditedPath); },
                      [r, c, artists] {
                          r->check("cafCopyReadbackAndOriginal",
                                   Container::intact(r->cafReviewPath, r->cafReviewBytes)
                                       && c.field("composer") == QStringLiteral("CAF Composer 日本語")
                                       && c.artists() == artists
                                       && c.has(QStringLiteral("SESSION-NOTE"), {QStringLiteral("Upper")})
                                       && c.has(QStringLiteral("Session-Note"), {QStringLiteral("Case distinct")}));
                          // Kept as the content expected in the backup; the write started below
                          // replaces it in the file.
                          r->cafEditedBytes = readFileBytes(r->cafEditedPath);
                          // Only the upper case name is changed. Phase 51 finds "Session-Note"
                          // with its old value, which shows that the two names are kept apart when
                          // writing too.
                          r->document->setCustomValues(QStringLiteral("SESSION-NOTE"),
                                                       {QStringLiteral("Updated"), QStringLiteral("Second")});
                          r->document->setField(QStringLiteral("title"), QStringLiteral("CAF edited title"));
                          // "confirmWrite" is still on from the MP4 and WMA writes.
                          c.run.writeThroughReview(QStringLiteral("cafWriteReview"), QStringLiteral("caf-write-review"));
                          r->next(51);
                      }};

    run.phases[51] = {[r] { return r->clean(); },
                      [r, c] {
                          // Compares the backup with the copy as it was before this write, and the
                          // generated file with its first bytes, so neither may have picked up the
                          // new title or custom values.
                          r->check("cafWriteReadbackAndBackup",
                                   c.backupHolds(r->cafEditedBytes)
                                       && Container::intact(r->cafReviewPath, r->cafReviewBytes)
                                       && c.has(QStringLiteral("SESSION-NOTE"),
                                                {QStringLiteral("Updated"), QStringLiteral("Second")})
                                       && c.has(QStringLiteral("Session-Note"), {QStringLiteral("Case distinct")})
                                       && c.artists().size() == 2
                                       && c.field("title") == QLatin1String("CAF edited title"));
                          // Read after the write, so the variant is made from the newest file and
                          // carries all the metadata entered in this stage.
                          r->cafFlagsBytes = readFileBytes(r->cafEditedPath);
                          // A written file that does not begin as a CAF has no flags to set.
                          if (const QString refused = seedCafFlags(r->cafFlagsBytes); !refused.isEmpty()) {
                              // Ends the run with the text that came with the refusal. The flag
                              // byte was not set, and no variant is written or opened.
                              r->finishRichWorkflow(refused);
                              return;
                          }
                          // Written under its own path. cafFlagsBytes is kept for phase 53, which
                          // compares both this file and its copy with it.
                          if (!c.prepare(r->cafFlagsPath, r->cafFlagsBytes, QStringLiteral("Cannot prepare CAF flag fixture")))
                              return;
                          r->open(r->cafFlagsPath);
                          r->next(52);
                      }};

    run.phases[52] = {[r] { return r->opened(r->cafFlagsPath); },
                      [r, c] {
                          r->click("metadataFieldsTab");
                          // One changed flag byte is enough to lock the tag: the title can be
                          // edited neither through the document nor in its field, but a save is
                          // still allowed.
                          r->check("cafReadonlyControls",
                                   c.document().metadataFrozen() && c.document().metadataSaveAllowed()
                                       && !c.document().fieldWritable(QStringLiteral("title"))
                                       && r->read("titleField", "readOnly").toBool());
                          r->shot(QStringLiteral("caf-readonly"));
                          // Nothing can be edited in this file, so the copy has to come out byte
                          // for byte the same.
                          c.saveCopy(r->cafExactCopyPath);
                          r->next(53);
                      }};

    run.phases[53] = {[r] { return r->clean() && r->opened(r->cafExactCopyPath); },
                      [r, c] {
                          // Tests the source as well as the copy, since saving must not clear the
                          // flag in either. The copy must then open as frozen too.
                          r->check("cafReadonlyExactCopy",
                                   Container::intact(r->cafExactCopyPath, r->cafFlagsBytes)
                                       && Container::intact(r->cafFlagsPath, r->cafFlagsBytes)
                                       && c.document().metadataFrozen());
                          r->shot(QStringLiteral("caf-exact-copy"));
                          // Hands on under the same number instead of calling next(), just as the
                          // MP4 stage takes up phase 36 in its second half.
                          r->continuePhase(53);
                      }};
}

}  // namespace

void registerRichContainerStages(RichWorkflowContext& run)
{
    // The three calls fill separate phase numbers and could stand in any order. The stages follow
    // one another through the numbers given with their fixtures: 44 leads to 45 and 48 leads to
    // 49.
    registerMp4Stage(run);
    registerWmaStage(run);
    registerCafStage(run);
}

}  // namespace sablecrest::scripted
