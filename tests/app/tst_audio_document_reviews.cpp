// The staged conversion reviews of the document, driven by scripted services:
// the ID3 compatibility review with its pages, the secondary ID3v1 review and
// the native DFF text review; their gates, staging, clearing and the reset of
// every unstaged review on a draft edit.

#include <QCryptographicHash>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "document_fixtures.h"

using fixtures::Script;
using fixtures::ScriptedServices;

namespace {

// Stands in for a SHA-256 digest in hex: 64 characters, the length the staging tests require of an
// approvedHash. The data tables hand in 63 and 10 characters to show that a shorter value blocks
// staging.
const QString kHash64 = QString(64, QLatin1Char('a'));

// Builds a successful service answer. Only the compatibility review needs staged bytes, because
// its expected hash is computed from them; the secondary and DFF reviews carry their hash inside
// the report as approvedHash, so they leave the second argument empty.
sablecrest::FileResult reviewResult(const QVariantMap& review, const QByteArray& staged = {})
{
    sablecrest::FileResult result;
    result.ok = true;
    result.review = review;
    result.stagedBytes = staged;
    return result;
}

// The defaults describe a report that can be staged: ready and with no limited conversions. The
// frame count decides how many pages must be acknowledged, and the target title is what the
// document's fields show once the conversion is staged.
QVariantMap compatibilityReport(int page, int frameCount, bool ready = true, int limited = 0)
{
    return {{"ready", ready},
            {"page", page},
            {"frameCount", frameCount},
            {"limitedConversions", limited},
            {"target", QVariantMap{{"fields", QVariantMap{{"title", "Target Title"}}}}}};
}

// Gives the lower-case hex form that the written draft is expected to hold under __id3Expected, so
// the two strings can be compared directly.
QString hexSha256(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

}  // namespace

// Each test opens a scripted file, answers a preview with a prepared FileResult, acknowledges what
// was shown where the review asks for it, and then stages, clears or edits. The script object is
// shared state: the helpers install the answer on it before calling the document, and it records
// the last plan, the last draft and the number of service calls. Previews finish through
// operationFinished, so report checks come after the wait, while refusals are checked at once
// through busy() and the call count.
class AudioDocumentReviewsTest : public fixtures::ScriptedDocumentTest {
    Q_OBJECT

private:
    // Opens a scripted file of `format` whose engine report gains `metadata`.
    bool load(const QString& format, const QVariantMap& metadata = {}, const QString& name = "song.mp3")
    {
        // The lambda captures by value because it may run after load() has returned, when
        // references to the parameters would dangle. Only the exact spelling "MP3" gets an empty
        // tag type; every other format is marked DffNative. The ID3 version 3 set here is the
        // source of the "ID3v2.3" label checked later.
        fixtures::scriptSnapshot(*m_script, [=](sablecrest::FileSnapshot& snapshot) {
            snapshot.format = format;
            snapshot.tagType = format == QLatin1String("MP3") ? QString() : QStringLiteral("DffNative");
            snapshot.id3Version = 3;
            // Entries are merged one by one, so metadata already in the snapshot stays unless the
            // test names the same key.
            for (auto it = metadata.cbegin(); it != metadata.cend(); ++it)
                snapshot.metadata.insert(it.key(), it.value());
        });
        // Resolves symbolic links in the temporary directory first, so the path given to the
        // document is already canonical.
        const QString dir = QFileInfo(m_dir->path()).canonicalFilePath();
        const QStringList paths = fixtures::touchFiles(dir, {name});
        // The emptiness check must come first: if no file could be created, load() returns false
        // and first() is not called on an empty list.
        return !paths.isEmpty() && fixtures::openAndWait(document(), paths.first());
    }

    // Runs a compatibility preview of `plan` answering `result`.
    QList<QVariant> previewCompatibility(const QVariantMap& plan, const sablecrest::FileResult& result)
    {
        // The result is captured by value so that the scripted answer owns its copy and remains
        // valid for a job that runs later.
        m_script->previewCompatibility = [result](const sablecrest::FileSnapshot&, const QVariantMap&,
                                                  const QVariantMap&) { return result; };
        // The spy is created before the preview starts, so a completion cannot slip by unseen. The
        // returned list holds the signal's arguments, operation name and success flag; tests
        // either compare both or only require that the list is not empty.
        QSignalSpy finished(m_document.get(), &AudioDocument::operationFinished);
        document().previewCompatibility(plan);
        return fixtures::waitFinished(finished);
    }

    // Same sequence as previewCompatibility(): script the answer, attach the spy, start, wait. The
    // operation name that comes back is "secondary".
    QList<QVariant> previewSecondary(const QVariantMap& plan, const sablecrest::FileResult& result)
    {
        m_script->previewSecondary = [result](const sablecrest::FileSnapshot&, const QVariantMap&,
                                              const QVariantMap&) { return result; };
        QSignalSpy finished(m_document.get(), &AudioDocument::operationFinished);
        document().previewSecondary(plan);
        return fixtures::waitFinished(finished);
    }

    // Takes a bare action string instead of a plan map, matching the service signature, and the
    // completion is reported as "dff-native". The spy again has to exist before the call.
    QList<QVariant> previewDff(const QString& action, const sablecrest::FileResult& result)
    {
        m_script->previewDffNative = [result](const sablecrest::FileSnapshot&, const QVariantMap&, const QString&) {
            return result;
        };
        QSignalSpy finished(m_document.get(), &AudioDocument::operationFinished);
        document().previewDffNative(action);
        return fixtures::waitFinished(finished);
    }

    // The draft as the write service receives it; the write installs it.
    QVariantMap writtenDraft()
    {
        // A failed write yields an empty map, so the callers' comparisons against an expected plan
        // and hash fail instead of reading a draft left from earlier. Because a write installs the
        // draft, tests call this as their last step.
        QSignalSpy finished(m_document.get(), &AudioDocument::operationFinished);
        return fixtures::writeDraft(document(), finished) ? m_script->lastDraft : QVariantMap();
    }

    // The action in the report stays "sync" whatever action the test previews; the tests that use
    // it depend on the ready flag, the hash and the report being returned unchanged.
    static QVariantMap dffReport(bool ready = true, const QString& hash = kHash64)
    {
        return {{"ready", ready}, {"action", "sync"}, {"approvedHash", hash}, {"target", QVariantMap()}};
    }

private slots:
    // Qt Test runs this once before the first init(), so the variable is set before any document
    // is started.
    void initTestCase() { qputenv("SABLECREST_AUDIO_OUTPUT", "null"); }

    // Runs before every test function and every data row, so each row begins with a fresh document
    // and script. If the check fails, Qt Test does not run the test body.
    void init() { QVERIFY(startDocument()); }

    void cleanup() { stopDocument(); }

    // ---------------------------------------------------------------------
    // ID3 compatibility

    void compatibilityPaging_data()
    {
        // The rows pin the page size at 512 decisions, rounded up, with at least one page: 0 gives
        // 1, 512 gives 1, 513 gives 2 and 1024 gives 2. A report without decisions therefore still
        // has one page to acknowledge.
        QTest::addColumn<int>("frameCount");
        QTest::addColumn<int>("pages");
        QTest::newRow("no decisions") << 0 << 1;
        QTest::newRow("one full page") << 512 << 1;
        QTest::newRow("one past a page") << 513 << 2;
        QTest::newRow("two full pages") << 1024 << 2;
    }

    // Walks every page of one plan in order, then tries a page past the end, then stages. With 513
    // frames the loop visits pages 0 and 1; staging stays closed after the first acknowledgement
    // (1 of 2) and opens after the second (2 of 2).
    void compatibilityPaging()
    {
        QFETCH(int, frameCount);
        QFETCH(int, pages);
        QVERIFY(load("MP3"));
        QVERIFY(document().compatibilityAvailable());
        // Kept without a page so it can be compared with the staged plan at the end; each preview
        // works on a copy that adds the page number.
        const QVariantMap plan{{"version", 4}, {"encoding", "utf8"}};
        const QByteArray bytes("ID3\x04converted");

        for (int page = 0; page < pages; ++page) {
            QVariantMap paged = plan;
            paged.insert("page", page);
            QCOMPARE(previewCompatibility(paged, reviewResult(compatibilityReport(page, frameCount), bytes)),
                     (QList<QVariant>{"compatibility", true}));
            QCOMPARE(document().status(), QString("Conversion ready for page review. Apply to draft when reviewed."));
            // The plan reaches the job with its page; earlier pages stay acknowledged.
            QCOMPARE(m_script->lastRecord.value("page").toInt(), page);
            QCOMPARE(document().compatibilityReviewedCount(), page);
            QVERIFY(!document().compatibilityPageReviewed());
            QVERIFY(!document().compatibilityCanStage());
            // Acknowledging twice checks that a page counts once: the count must be page + 1
            // afterwards, not page + 2.
            document().acknowledgeCompatibilityPage();
            document().acknowledgeCompatibilityPage();
            QVERIFY(document().compatibilityPageReviewed());
            QCOMPARE(document().compatibilityReviewedCount(), page + 1);
        }
        QVERIFY(document().compatibilityCanStage());

        // A page outside the report's pages is never acknowledged.
        QVariantMap outside = plan;
        // Pages are numbered from zero, so the page count itself is the first invalid number. For
        // 513 frames that is page 2. The preview still succeeds and the earlier acknowledgements
        // survive it, but this page adds nothing to the count.
        outside.insert("page", pages);
        QCOMPARE(previewCompatibility(outside, reviewResult(compatibilityReport(pages, frameCount), bytes)),
                 (QList<QVariant>{"compatibility", true}));
        document().acknowledgeCompatibilityPage();
        QCOMPARE(document().compatibilityReviewedCount(), pages);

        // Staging writes the plan without its page and the hash of the bytes.
        QVERIFY(document().stageCompatibility());
        QCOMPARE(document().status(),
                 QString("Conversion staged. Review target metadata, then Save Copy or Write Metadata."));
        QCOMPARE(document().lastChangeKind(), QString("compatibility-draft"));
        QVERIFY(document().compatibilityStaged());
        QCOMPARE(document().fields().value("title").toString(), QString("Target Title"));
        // The 4 comes from the staged plan; the opened file was scripted with version 3.
        QCOMPARE(document().tagVersionLabel(), QString("ID3v2.4 · draft"));
        // A staged conversion shuts out the secondary review and freezes the fields. The secondary
        // test checks the opposite direction, so the two changes cannot both be staged in one
        // draft.
        QVERIFY(!document().secondaryAvailable());
        QVERIFY(document().metadataFrozen());
        // Staging is not repeatable: once a conversion is staged, a second call is refused.
        QVERIFY(!document().stageCompatibility());
        const QVariantMap draft = writtenDraft();
        QCOMPARE(draft.value("__id3").toMap(), plan);
        // The document derives this hash from the bytes the preview returned, which ties the write
        // to the exact result that was reviewed.
        QCOMPARE(draft.value("__id3Expected").toString(), hexSha256(bytes));
    }

    // The first row meets every condition and each later row breaks exactly one, so a failing row
    // points at the condition that was lost. In "pages missing", 600 frames make two pages and the
    // test acknowledges only page 0.
    void compatibilityCanStageConditions_data()
    {
        QTest::addColumn<QVariantMap>("report");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("acknowledge");
        QTest::addColumn<bool>("externalBusy");
        QTest::addColumn<bool>("canStage");
        const QByteArray bytes("ID3\x04tag");
        QTest::newRow("all hold") << compatibilityReport(0, 3) << bytes << true << false << true;
        QTest::newRow("not ready") << compatibilityReport(0, 3, false) << bytes << true << false << false;
        QTest::newRow("limited conversions") << compatibilityReport(0, 3, true, 1) << bytes << true << false << false;
        QTest::newRow("no converted bytes") << compatibilityReport(0, 3) << QByteArray() << true << false << false;
        QTest::newRow("page not acknowledged") << compatibilityReport(0, 3) << bytes << false << false << false;
        QTest::newRow("pages missing") << compatibilityReport(0, 600) << bytes << true << false << false;
        QTest::newRow("busy") << compatibilityReport(0, 3) << bytes << true << true << false;
    }

    void compatibilityCanStageConditions()
    {
        QFETCH(QVariantMap, report);
        QFETCH(QByteArray, bytes);
        QFETCH(bool, acknowledge);
        QFETCH(bool, externalBusy);
        QFETCH(bool, canStage);
        QVERIFY(load("MP3"));
        // The preview operation succeeds even when the report says not ready: the success flag
        // covers the job, while readiness only affects the status text and staging.
        QCOMPARE(previewCompatibility({{"version", 4}, {"page", 0}}, reviewResult(report, bytes)),
                 (QList<QVariant>{"compatibility", true}));
        if (!report.value("ready").toBool())
            QCOMPARE(document().status(), QString("Choose how to handle each conversion issue."));
        if (acknowledge)
            document().acknowledgeCompatibilityPage();
        // Set after the preview and the acknowledgement, so the busy row tests the staging gate
        // alone and not the earlier steps.
        document().setExternalBusy(externalBusy);
        QCOMPARE(document().compatibilityCanStage(), canStage);
        // The return value of staging must agree with compatibilityCanStage(), and a refused call
        // must leave the draft neither staged nor dirty.
        QCOMPARE(document().stageCompatibility(), canStage);
        QCOMPARE(document().compatibilityStaged(), canStage);
        QCOMPARE(document().dirty(), canStage);
    }

    // Acknowledgements belong to a plan, with the page number left out of the comparison. Moving
    // to another page keeps them, as the paging test shows, but changing the version from 4 to 3
    // drops the count from 1 to 0 even though the report again has 1024 frames.
    void compatibilityPlanChangeForgetsPages()
    {
        QVERIFY(load("MP3"));
        const QByteArray bytes("ID3\x04tag");
        QVERIFY(!previewCompatibility({{"version", 4}, {"page", 0}}, reviewResult(compatibilityReport(0, 1024), bytes))
                     .isEmpty());
        document().acknowledgeCompatibilityPage();
        QCOMPARE(document().compatibilityReviewedCount(), 1);
        QVERIFY(!previewCompatibility({{"version", 3}, {"page", 0}}, reviewResult(compatibilityReport(0, 1024), bytes))
                     .isEmpty());
        QCOMPARE(document().compatibilityReviewedCount(), 0);
    }

    // A failed or cancelled preview keeps the report on show; the plan and
    // draft that staging pairs with it must be the ones that produced it.
    void failedPreviewRestoresShownPlan_data()
    {
        QTest::addColumn<bool>("cancel");
        QTest::newRow("failed") << false;
        QTest::newRow("cancelled") << true;
    }

    // Plan A is previewed and acknowledged, then a different plan fails or is cancelled. Were the
    // second plan to stay paired with the first report, staging would write settings that do not
    // match the bytes and the hash shown.
    void failedPreviewRestoresShownPlan()
    {
        QFETCH(bool, cancel);
        QVERIFY(load("MP3"));
        const QVariantMap planA{{"version", 4}, {"encoding", "utf8"}};
        const QByteArray bytesA("ID3\x04version four");
        QVERIFY(!previewCompatibility({{"version", 4}, {"encoding", "utf8"}, {"page", 0}},
                                      reviewResult(compatibilityReport(0, 2), bytesA))
                     .isEmpty());
        document().acknowledgeCompatibilityPage();
        QVERIFY(document().compatibilityCanStage());

        // Both spies are attached after the first preview, so they see only what the second one
        // emits.
        QSignalSpy finished(m_document.get(), &AudioDocument::operationFinished);
        QSignalSpy changed(m_document.get(), &AudioDocument::compatibilityChanged);
        if (cancel) {
            // Holding the script keeps the job from finishing before cancelOperation() arrives;
            // without it the cancelled row would depend on timing.
            m_script->hold = true;
            document().previewCompatibility({{"version", 3}, {"encoding", "latin1"}, {"page", 0}});
            document().cancelOperation();
        } else {
            m_script->previewCompatibility = [](const sablecrest::FileSnapshot&, const QVariantMap&,
                                                const QVariantMap&) {
                return sablecrest::FileResult(QStringLiteral("Engine refused."), false);
            };
            document().previewCompatibility({{"version", 3}, {"encoding", "latin1"}, {"page", 0}});
        }
        // Failure and cancellation end in the same signal with a false flag; only the status text
        // tells them apart.
        QCOMPARE(fixtures::waitFinished(finished), (QList<QVariant>{"compatibility", false}));
        // Lets the held job go before the state is checked, so the checks below run with the
        // script no longer blocking.
        m_script->release();
        QCOMPARE(document().status(),
                 cancel ? QString("Cancelled. Files were preserved.") : QString("Could not compatibility the file."));
        QVERIFY(!changed.isEmpty());

        // The shown report, its bytes, plan and pages belong together again.
        QCOMPARE(document().compatibilityReport().value("frameCount").toInt(), 2);
        // The count must come back as 1. A new plan normally discards acknowledgements, so the
        // failed attempt has to restore them together with the plan.
        QCOMPARE(document().compatibilityReviewedCount(), 1);
        QVERIFY(document().compatibilityCanStage());
        QVERIFY(document().stageCompatibility());
        const QVariantMap draft = writtenDraft();
        QCOMPARE(draft.value("__id3").toMap(), planA);
        QCOMPARE(draft.value("__id3Expected").toString(), hexSha256(bytesA));
    }

    // With no earlier report there is nothing to restore. The report stays empty, an
    // acknowledgement has no page to count, and staging is refused.
    void failedFirstPreviewLeavesNothingToStage()
    {
        QVERIFY(load("MP3"));
        QCOMPARE(previewCompatibility({{"version", 4}, {"page", 0}},
                                      sablecrest::FileResult(QStringLiteral("Engine refused."), false)),
                 (QList<QVariant>{"compatibility", false}));
        QVERIFY(document().compatibilityReport().isEmpty());
        document().acknowledgeCompatibilityPage();
        QCOMPARE(document().compatibilityReviewedCount(), 0);
        QVERIFY(!document().stageCompatibility());
    }

    void clearCompatibilityTexts_data()
    {
        QTest::addColumn<bool>("legacy");
        QTest::addColumn<QString>("status");
        QTest::newRow("legacy source") << true << "Conversion cleared. Original tag remains read only.";
        QTest::newRow("ordinary source") << false << "Conversion cleared. Earlier metadata edits retained.";
    }

    // The requiresConversion flag in the metadata decides both the wording and what is allowed
    // before staging: a legacy source permits neither the secondary review nor saving. Staging a
    // conversion opens saving in both rows, and clearing it removes the report, the
    // acknowledgements and the staged draft.
    void clearCompatibilityTexts()
    {
        QFETCH(bool, legacy);
        QFETCH(QString, status);
        QVERIFY(load("MP3", {{"requiresConversion", legacy}}));
        QCOMPARE(document().legacyConversionRequired(), legacy);
        QCOMPARE(document().secondaryAvailable(), !legacy);
        QCOMPARE(document().metadataSaveAllowed(), !legacy);
        // Zero frames still means one page, so a single acknowledgement is enough to stage.
        QVERIFY(!previewCompatibility({{"version", 4}, {"page", 0}},
                                      reviewResult(compatibilityReport(0, 0), "ID3\x04"))
                     .isEmpty());
        document().acknowledgeCompatibilityPage();
        QVERIFY(document().stageCompatibility());
        QVERIFY(document().metadataSaveAllowed());
        document().clearCompatibility();
        QCOMPARE(document().status(), status);
        QVERIFY(!document().compatibilityStaged());
        QVERIFY(document().compatibilityReport().isEmpty());
        QCOMPARE(document().compatibilityReviewedCount(), 0);
        // No field was edited before the conversion, so removing it leaves the draft unmodified.
        QVERIFY(!document().dirty());
    }

    // Every review that was previewed but not staged goes with a draft edit.
    void fieldEditResetsUnstagedReviews()
    {
        // Uses two rounds, one per review: preview until it can be staged, edit the title, then
        // check that report and staging are gone. An edit changes the draft the preview was based
        // on, so its result no longer matches.
        QVERIFY(load("MP3", {{"id3v1", QVariantMap{{"present", true}, {"version", "1.1"}}}}));
        QVERIFY(!previewCompatibility({{"version", 4}, {"page", 0}},
                                      reviewResult(compatibilityReport(0, 0), "ID3\x04"))
                     .isEmpty());
        document().acknowledgeCompatibilityPage();
        QVERIFY(document().compatibilityCanStage());
        QSignalSpy compatibility(m_document.get(), &AudioDocument::compatibilityChanged);
        QSignalSpy secondary(m_document.get(), &AudioDocument::secondaryChanged);
        QVERIFY(document().setField("title", "Edited"));
        QVERIFY(!compatibility.isEmpty());
        // The secondary signal is expected although no secondary review has been previewed yet, so
        // listeners must accept a notification while that report is empty.
        QVERIFY(!secondary.isEmpty());
        QVERIFY(document().compatibilityReport().isEmpty());
        QCOMPARE(document().compatibilityReviewedCount(), 0);
        QVERIFY(!document().compatibilityCanStage());

        QVERIFY(!previewSecondary({{"action", "remove"}},
                                  reviewResult({{"ready", true}, {"approvedHash", kHash64}}))
                     .isEmpty());
        QVERIFY(document().secondaryCanStage());
        QVERIFY(document().setField("title", "Edited again"));
        QVERIFY(document().secondaryReport().isEmpty());
        QVERIFY(!document().secondaryCanStage());
        QVERIFY(!document().stageSecondary());
    }

    // ---------------------------------------------------------------------
    // Secondary tag

    void secondaryCanStageConditions_data()
    {
        // Staging needs a ready report, a full 64-character hash and a writable source. The
        // 63-character row is one short of the limit. A read-only source can still be previewed;
        // only staging is refused.
        QTest::addColumn<QVariantMap>("metadata");
        QTest::addColumn<QVariantMap>("report");
        QTest::addColumn<bool>("canStage");
        const QVariantMap ready{{"ready", true}, {"approvedHash", kHash64}};
        QTest::newRow("all hold") << QVariantMap() << ready << true;
        QTest::newRow("not ready") << QVariantMap() << QVariantMap{{"ready", false}, {"approvedHash", kHash64}}
                                   << false;
        QTest::newRow("empty hash") << QVariantMap() << QVariantMap{{"ready", true}, {"approvedHash", ""}} << false;
        QTest::newRow("short hash") << QVariantMap()
                                    << QVariantMap{{"ready", true}, {"approvedHash", QString(63, 'a')}} << false;
        QTest::newRow("read-only source") << QVariantMap{{"sourceReadOnly", true}} << ready << false;
    }

    void secondaryCanStageConditions()
    {
        QFETCH(QVariantMap, metadata);
        QFETCH(QVariantMap, report);
        QFETCH(bool, canStage);
        QVERIFY(load("MP3", metadata));
        QVERIFY(document().secondaryAvailable());
        const QVariantMap plan{{"action", "sync"}, {"version", "1.1"}};
        QCOMPARE(previewSecondary(plan, reviewResult(report)), (QList<QVariant>{"secondary", true}));
        // The whole plan is compared, so the preview must hand it to the service with nothing
        // added or removed.
        QCOMPARE(m_script->lastRecord, plan);
        QCOMPARE(document().status(), report.value("ready").toBool()
                                          ? QString("Review the resulting trailing values, then apply to draft.")
                                          : QString("Resolve each ID3v1 limit explicitly, then review again."));
        QCOMPARE(document().secondaryCanStage(), canStage);
        QCOMPARE(document().stageSecondary(), canStage);
        if (!canStage)
            return;
        QCOMPARE(document().status(), QString("Secondary tag staged. Save Copy or Write Metadata applies it."));
        // The plan is stored as given, and the expected hash is the report's approvedHash, not one
        // computed from bytes as in the ID3 conversion.
        QCOMPARE(document().fields().value("__id3v1").toMap(), plan);
        QCOMPARE(document().fields().value("__id3v1Expected").toString(), kHash64);
        QVERIFY(!document().compatibilityAvailable());
        QVERIFY(document().metadataFrozen());
        QCOMPARE(document().tagVersionLabel(), QString("ID3v2.3 · secondary draft"));
        QSignalSpy edit(m_document.get(), &AudioDocument::fieldsChanged);
        // Staging has frozen the fields, so the edit must be refused; otherwise the draft would
        // drift from the approved result.
        QVERIFY(!document().setField("title", "Frozen"));

        document().clearSecondary();
        QCOMPARE(document().status(), QString("Secondary change cleared; earlier metadata edits retained."));
        QVERIFY(!document().secondaryStaged());
        QVERIFY(document().secondaryReport().isEmpty());
        QVERIFY(!document().dirty());
    }

    // Covers two separate refusals: a source that still needs conversion, and a source whose
    // conversion is staged. A refused preview returns without becoming busy and without reaching a
    // service, which the unchanged call count proves.
    void secondaryRefusedWhileConversionStagedOrRequired()
    {
        QVERIFY(load("MP3", {{"requiresConversion", true}}));
        document().previewSecondary({{"action", "remove"}});
        QVERIFY(!document().busy());
        QCOMPARE(m_script->calls.load(), 1);  // the open only

        QVERIFY(load("MP3", {}, "other.mp3"));
        QVERIFY(!previewCompatibility({{"version", 4}, {"page", 0}},
                                      reviewResult(compatibilityReport(0, 0), "ID3\x04"))
                     .isEmpty());
        document().acknowledgeCompatibilityPage();
        QVERIFY(document().stageCompatibility());
        // Opening the second file and previewing its conversion have added calls, so a new
        // baseline is taken here rather than comparing with a fixed number.
        const int calls = m_script->calls;
        document().previewSecondary({{"action", "remove"}});
        QVERIFY(!document().busy());
        QCOMPARE(m_script->calls.load(), calls);
    }

    // A failed first preview must leave no report behind, so staging has nothing to act on.
    void failedSecondaryPreviewLeavesNoReport()
    {
        QVERIFY(load("MP3"));
        QCOMPARE(previewSecondary({{"action", "remove"}},
                                  sablecrest::FileResult(QStringLiteral("Save or clear ID3v2 conversion first; "
                                                                        "secondary review is for leading ID3 audio "
                                                                        "files."),
                                                         false)),
                 (QList<QVariant>{"secondary", false}));
        QCOMPARE(document().status(), QString("Could not secondary the file."));
        QVERIFY(document().secondaryReport().isEmpty());
        QVERIFY(!document().secondaryCanStage());
    }

    // Filling touches a field only when the draft value is empty and the trailing tag has
    // something to offer. The title keeps "Leading Title", artist and year are filled, and the
    // empty album stays empty, which gives exactly two modified fields.
    void fillFromSecondary()
    {
        const QVariantMap trailer{{"title", "Tail Title"}, {"artist", "Tail Artist"}, {"album", ""},
                                  {"year", "1999"}};
        fixtures::scriptSnapshot(*m_script, [=](sablecrest::FileSnapshot& snapshot) {
            snapshot.format = "MP3";
            snapshot.tagType.clear();
            snapshot.values.insert("title", "Leading Title");
            snapshot.metadata.insert("id3v1", QVariantMap{{"present", true}, {"version", "1.1"}, {"fields", trailer}});
        });
        const QStringList paths = fixtures::touchFiles(QFileInfo(m_dir->path()).canonicalFilePath(), {"fill.mp3"});
        QVERIFY(fixtures::openAndWait(document(), paths.first()));

        document().fillFromSecondary();
        QCOMPARE(document().status(),
                 QString("Empty fields filled from the Latin-1 interpretation of ID3v1. Review before saving."));
        QCOMPARE(document().fields().value("title").toString(), QString("Leading Title"));
        QCOMPARE(document().fields().value("artist").toString(), QString("Tail Artist"));
        QCOMPARE(document().fields().value("year").toString(), QString("1999"));
        QCOMPARE(document().fields().value("album").toString(), QString());
        QCOMPARE(document().modifiedFields().size(), 2);

        // Nothing is filled while the draft is locked by a staged review.
        QVERIFY(document().setField("artist", ""));
        QVERIFY(!previewSecondary({{"action", "remove"}}, reviewResult({{"ready", true}, {"approvedHash", kHash64}}))
                     .isEmpty());
        QVERIFY(document().stageSecondary());
        // Clears the status first, so any message set by the refused call would show in the next
        // comparison.
        document().setStatus(QString(), QString());
        document().fillFromSecondary();
        QCOMPARE(document().status(), QString());
        QCOMPARE(document().fields().value("artist").toString(), QString());
    }

    // ---------------------------------------------------------------------
    // Native DFF text

    void dffAvailability_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<bool>("readOnly");
        QTest::addColumn<bool>("available");
        QTest::newRow("dff") << "Dff" << false << true;
        QTest::newRow("other spelling") << "DFF" << false << false;
        QTest::newRow("read-only source") << "Dff" << true << false;
    }

    // The format match is case sensitive: "DFF" is refused although load() gives it the same
    // DffNative tag type as "Dff". Availability is also checked by effect, since a preview that
    // starts makes the document busy and a refused one does not.
    void dffAvailability()
    {
        QFETCH(QString, format);
        QFETCH(bool, readOnly);
        QFETCH(bool, available);
        QVERIFY(load(format, {{"sourceReadOnly", readOnly}}, "song.dff"));
        QCOMPARE(document().dffNativeAvailable(), available);
        document().previewDffNative("sync");
        QCOMPARE(document().busy(), available);
        m_script->release();
    }

    void dffCanStageConditions_data()
    {
        QTest::addColumn<QVariantMap>("report");
        // Holds the acknowledgement calls in order. An empty list means none is made, and {true,
        // false} shows that the last call wins, so an acknowledgement can be withdrawn before
        // staging.
        QTest::addColumn<QList<bool>>("acknowledgements");
        QTest::addColumn<bool>("canStage");
        QTest::newRow("acknowledged") << dffReport() << QList<bool>{true} << true;
        QTest::newRow("never acknowledged") << dffReport() << QList<bool>{} << false;
        QTest::newRow("acknowledged, then withdrawn") << dffReport() << QList<bool>{true, false} << false;
        QTest::newRow("not ready") << dffReport(false) << QList<bool>{true} << false;
        QTest::newRow("short hash") << dffReport(true, QString(10, 'b')) << QList<bool>{true} << false;
    }

    void dffCanStageConditions()
    {
        QFETCH(QVariantMap, report);
        QFETCH(QList<bool>, acknowledgements);
        QFETCH(bool, canStage);
        QVERIFY(load("Dff", {}, "song.dff"));
        // The edit comes before the preview because a later one would discard the review. It also
        // gives the end of the test a value that clearing must keep.
        QVERIFY(document().setField("title", "Draft Title"));
        // An edited DFF draft cannot be saved until a native text choice is staged; the same check
        // turns true after staging.
        QVERIFY(!document().metadataSaveAllowed());
        QCOMPARE(previewDff("sync", reviewResult(report)), (QList<QVariant>{"dff-native", true}));
        QCOMPARE(m_script->lastRecord.value("action").toString(), QString("sync"));
        QCOMPARE(document().status(), QString("Review native title and artist, then apply the choice to your draft."));
        for (bool reviewed : acknowledgements)
            document().acknowledgeDffNativeReview(reviewed);
        QCOMPARE(document().dffNativeCanStage(), canStage);
        QCOMPARE(document().stageDffNative(), canStage);
        if (!canStage)
            return;
        QCOMPARE(document().status(),
                 QString("DFF choices staged. Save Copy or Write Metadata applies the reviewed result."));
        // The chosen action is stored under the key "native", beside the approved hash taken from
        // the report.
        QCOMPARE(document().fields().value("__dff").toMap(), (QVariantMap{{"native", "sync"}}));
        QCOMPARE(document().fields().value("__dffExpected").toString(), report.value("approvedHash").toString());
        QVERIFY(document().metadataSaveAllowed());
        // The report stays visible after staging; only clearing empties it.
        QCOMPARE(document().dffNativeReport(), report);
        // A staged choice cannot be previewed again until it is cleared.
        document().previewDffNative("remove");
        QVERIFY(!document().busy());

        document().clearDffNative();
        QCOMPARE(document().status(), QString("DFF review cleared; earlier metadata edits retained."));
        QVERIFY(!document().dffNativeStaged());
        QVERIFY(document().dffNativeReport().isEmpty());
        QCOMPARE(document().fields().value("title").toString(), QString("Draft Title"));
    }

    // The edit removes the report and the acknowledgement together. Acknowledging again afterwards
    // must not reopen staging, because no reviewed result is left for it to refer to.
    void dffFieldEditClearsReview()
    {
        QVERIFY(load("Dff", {}, "song.dff"));
        QVERIFY(!previewDff("preserve", reviewResult(dffReport())).isEmpty());
        document().acknowledgeDffNativeReview(true);
        QVERIFY(document().dffNativeCanStage());
        QVERIFY(document().setField("artist", "Someone"));
        QVERIFY(document().dffNativeReport().isEmpty());
        QVERIFY(!document().dffNativeCanStage());
        document().acknowledgeDffNativeReview(true);
        QVERIFY(!document().stageDffNative());
    }

    // The service's own message must come through in error(), and acknowledging after the failure
    // gives staging nothing to work with.
    void dffJobFailureKeepsNothing()
    {
        QVERIFY(load("Dff", {}, "song.dff"));
        QCOMPARE(previewDff("rename", sablecrest::FileResult(QStringLiteral("Choose a supported native DFF text policy."),
                                                             false)),
                 (QList<QVariant>{"dff-native", false}));
        QCOMPARE(document().error(), QString("Choose a supported native DFF text policy."));
        QVERIFY(document().dffNativeReport().isEmpty());
        document().acknowledgeDffNativeReview(true);
        QVERIFY(!document().stageDffNative());
    }
};

// Generates the main() that runs the test slots. The class uses Q_OBJECT inside a .cpp file, so
// the moc output has to be included after it; without that include the meta-object code would be
// missing at link time.
QTEST_MAIN(AudioDocumentReviewsTest)
#include "tst_audio_document_reviews.moc"
