// Loads the main window from the QML module with a small stand-in document
// and drives it the way a user would: reading fields, typing, confirming a
// write and closing with unsaved edits.

#include <QClipboard>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QFontMetricsF>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <memory>

#include "document/audio_document.h"
#include "window_fixtures.h"

namespace {

// Runs the main QML window against an in-memory document and checks what the window shows and
// which document calls it makes. Before a test function or data row runs, init() builds a new
// document, engine and window; cleanup() tears them down and fails on recorded QML warnings.
// Simulated clicks and keys make the window call the document, which logs the call, changes its
// state and emits signals that refresh the bindings. The tests then compare the log, item
// properties and visibility. Popups and focus can take several event loop turns to settle, so such
// states are polled with the QTRY macros.
const QString kMainUrl = QStringLiteral("qrc:/qt/qml/HeskSablecrest/Main.qml");

}  // namespace

// The part of the document's interface that the main window and the metadata
// views use, with a call log instead of files and jobs. It holds nothing the
// real document lacks (checked below), so a view that needs a member the
// document does not have yet is seen here as the user would see it.
class StandInDocument : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool loaded READ loaded NOTIFY documentChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(bool dirty READ dirty NOTIFY fieldsChanged)
    Q_PROPERTY(QString fileName READ fileName NOTIFY documentChanged)
    Q_PROPERTY(QString filePath READ filePath NOTIFY documentChanged)
    Q_PROPERTY(QString fileExtension READ fileExtension NOTIFY documentChanged)
    Q_PROPERTY(QString formatLabel READ formatLabel NOTIFY documentChanged)
    Q_PROPERTY(QVariantList files READ files NOTIFY filesChanged)
    Q_PROPERTY(int currentFileIndex READ currentFileIndex NOTIFY filesChanged)
    Q_PROPERTY(QVariantMap settings READ settings NOTIFY settingsChanged)
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(QString error READ error NOTIFY statusChanged)
    Q_PROPERTY(QVariantMap fields READ fields NOTIFY fieldsChanged)
    Q_PROPERTY(QStringList modifiedFields READ modifiedFields NOTIFY fieldsChanged)
    Q_PROPERTY(bool metadataFrozen READ metadataFrozen NOTIFY fieldsChanged)
    Q_PROPERTY(bool metadataSaveAllowed READ metadataSaveAllowed NOTIFY fieldsChanged)
    Q_PROPERTY(QVariantMap metadataDetails READ metadataDetails NOTIFY documentChanged)
    Q_PROPERTY(QString filenamePreview READ emptyText NOTIFY filenameChanged)
    Q_PROPERTY(QString filenameError READ emptyText NOTIFY filenameChanged)
    Q_PROPERTY(QString filenameFormat READ filenameFormat WRITE setFilenameFormat NOTIFY filenameChanged)
    Q_PROPERTY(QStringList filenameFormats READ filenameFormats NOTIFY filenameChanged)
    Q_PROPERTY(QVariantList customFields READ customFields NOTIFY fieldsChanged)
    Q_PROPERTY(QString karaokeProvider READ karaokeProvider NOTIFY fieldsChanged)
    Q_PROPERTY(bool karaokeProviderWritable READ karaokeProviderWritable NOTIFY fieldsChanged)
    Q_PROPERTY(QString karaokeProviderWarning READ emptyText NOTIFY fieldsChanged)
    Q_PROPERTY(QString karaokeProviderSuggestion READ karaokeProviderSuggestion NOTIFY documentChanged)

public:
    // The keys filled in here are the same nine that metadataDetails() lists as writable.
    // setField() refuses other keys, so the draft never gains a key that the loaded map lacks.
    StandInDocument()
    {
        loaded_ = QVariantMap{{"title", "Night Drive"}, {"artist", "Mara Quell"}, {"album", "Low Tide"},
                              {"year", "2021"}, {"track", "4"}, {"genre", "Synthwave"},
                              {"comment", "Mixed at <b>Harbour</b> Studio"}, {"albumArtist", "Mara Quell"},
                              {"composer", "M. Quell"}};
        // Starting with equal maps makes dirty() false, so a new window has no unsaved edits until
        // a test calls setField() or types.
        draft_ = loaded_;
        // An adjustment of 4 is also the "default" row of the theme test, where it turns the 16
        // pixel base into 20 pixel title text.
        settings_ = QVariantMap{{"fontAdjustment", 4}, {"increasedContrast", false}, {"reducedMotion", false}};
    }

    bool loaded() const { return true; }
    bool busy() const { return busy_; }
    // Derived by comparing the maps instead of being kept as a flag, so typing the original text
    // back makes the document clean again.
    bool dirty() const { return draft_ != loaded_; }
    QString fileName() const { return QStringLiteral("Night Drive.mp3"); }
    QString filePath() const { return QStringLiteral("/music/Night Drive.mp3"); }
    QString fileExtension() const { return QStringLiteral("mp3"); }
    QString formatLabel() const { return QStringLiteral("MP3"); }
    QVariantList files() const
    {
        return {QVariantMap{{"path", filePath()}, {"name", fileName()}, {"folder", "/music"}}};
    }
    int currentFileIndex() const { return 0; }
    QVariantMap settings() const { return settings_; }
    QString status() const { return status_; }
    QString error() const { return error_; }
    QVariantMap fields() const { return draft_; }
    // Compares the draft with the loaded values key by key. The map is sorted, so the keys come
    // out in alphabetical order: edits to title and album give album, title.
    QStringList modifiedFields() const
    {
        QStringList keys;
        for (auto it = draft_.cbegin(); it != draft_.cend(); ++it) {
            if (loaded_.value(it.key()) != it.value())
                keys.append(it.key());
        }
        return keys;
    }
    bool metadataFrozen() const { return false; }
    bool metadataSaveAllowed() const { return true; }
    // Tells the views what may be edited. fieldWritable() reads writableFields from this map, so
    // removing a key there also makes setField() refuse it.
    QVariantMap metadataDetails() const
    {
        const QStringList writable{"title", "artist", "album", "year", "track", "genre", "comment",
                                   "albumArtist", "composer"};
        return QVariantMap{{"writableFields", writable},
                           {"multiWritableFields", QStringList{"artist", "genre"}},
                           {"multiple", QVariantMap{{"artist", QStringList{"Mara Quell", "Ilo Varn"}}}},
                           {"customWritable", true},
                           {"customMultiple", true},
                           {"customNameStyle", "id3"}};
    }
    QString emptyText() const { return QString(); }
    // Always starts with the MOOD row, which the custom page test expects to find selected. The
    // provider row exists only while provider_ is set, so setKaraokeProvider() has to emit
    // fieldsChanged for views to pick it up.
    QVariantList customFields() const
    {
        QVariantList rows{QVariantMap{{"key", "MOOD"}, {"values", QStringList{"Calm"}}, {"readOnly", false}}};
        if (!provider_.isEmpty())
            rows.append(QVariantMap{{"key", "KARAOKE_PROVIDER"}, {"values", QStringList{provider_}},
                                    {"readOnly", false}, {"modified", true}, {"removed", false}});
        return rows;
    }
    QString karaokeProvider() const { return provider_; }
    bool karaokeProviderWritable() const { return true; }
    QString karaokeProviderSuggestion() const { return QStringLiteral("SC"); }
    QString filenameFormat() const { return format_; }
    // Logs and notifies even when the format is the same as before, so the log holds one entry for
    // each assignment from a view.
    void setFilenameFormat(const QString& format)
    {
        log(QStringLiteral("setFilenameFormat(%1)").arg(format));
        format_ = format;
        emit filenameChanged();
    }
    QStringList filenameFormats() const { return {QStringLiteral("%a - %t"), QStringLiteral("%t - %a")}; }

    Q_INVOKABLE void requestFiles(const QVariantList& urls, bool append)
    {
        QStringList texts;
        for (const QVariant& url : urls)
            texts.append(url.toUrl().toString());
        log(QStringLiteral("requestFiles(%1,%2)").arg(texts.join('|'), append ? "true" : "false"));
    }
    // Answers through signals before it returns. A clean document emits closeApproved at once; a
    // dirty one emits unsavedChanges and keeps the close pending until resolvePending() or
    // cancelPending() is called.
    Q_INVOKABLE void requestClose()
    {
        log("requestClose");
        pendingClose_ = true;
        continuePending();
    }
    Q_INVOKABLE void requestExternalNavigation() { log("requestExternalNavigation"); }
    Q_INVOKABLE void report(const QString& text) { log(QStringLiteral("report(%1)").arg(text)); }
    Q_INVOKABLE void stopPlayback() { log("stopPlayback"); }
    // Leaves no entry in the log, so a view calling this does not disturb the tests that compare
    // the whole call list.
    Q_INVOKABLE void setVisualizerVisible(bool) {}
    Q_INVOKABLE void cancelOperation() { log("cancelOperation"); }
    // Only logs. Nothing here builds the list of changes, so tests emit writeConfirmationRequested
    // themselves to open the dialog.
    Q_INVOKABLE void requestWriteMetadata() { log("requestWriteMetadata"); }
    Q_INVOKABLE void confirmWriteMetadata() { log("confirmWriteMetadata"); }
    Q_INVOKABLE void cancelWriteMetadata() { log("cancelWriteMetadata"); }
    Q_INVOKABLE void cancelPending()
    {
        log("cancelPending");
        pendingClose_ = false;
    }
    // Finishes a close that is waiting for an answer. "discard" drops the edits and goes on,
    // "cancel" forgets the close, and other actions are logged without effect.
    Q_INVOKABLE void resolvePending(const QString& action)
    {
        log(QStringLiteral("resolvePending(%1)").arg(action));
        if (action == QLatin1String("discard")) {
            // The draft must be reset before continuePending() runs. With the edits still there,
            // dirty() would hold and the question would be asked again instead of the close being
            // approved.
            draft_ = loaded_;
            emit fieldsChanged();
            emit documentChanged();
            continuePending();
        } else if (action == QLatin1String("cancel")) {
            pendingClose_ = false;
        }
    }
    Q_INVOKABLE bool fieldWritable(const QString& key) const
    {
        return metadataDetails().value("writableFields").toStringList().contains(key);
    }
    // Stages one field value. The return value tells the editor whether its text was taken: false
    // for a key that is not writable or while refuseEdits_ is set, true otherwise, even if the
    // value did not change.
    Q_INVOKABLE bool setField(const QString& key, const QString& value)
    {
        // Logged ahead of the refusal check, so a test can see that a rejected keystroke still
        // reached the document.
        log(QStringLiteral("setField(%1,%2)").arg(key, value));
        if (!fieldWritable(key) || refuseEdits_)
            return false;
        // An unchanged value emits nothing, which spares the views a refresh and leaves the state
        // as it was.
        if (draft_.value(key).toString() != value) {
            draft_.insert(key, value);
            emit fieldsChanged();
        }
        return true;
    }
    // An empty or missing value gives an empty list, not a list holding one empty string, so a
    // cleared field has zero values.
    Q_INVOKABLE QVariantList fieldValues(const QString& key) const
    {
        const QString value = draft_.value(key).toString();
        return value.isEmpty() ? QVariantList{} : QVariantList{value};
    }
    // Refuses every edit of a value list. The log keeps the key but not the values.
    Q_INVOKABLE bool setFieldValues(const QString& key, const QVariantList&)
    {
        log(QStringLiteral("setFieldValues(%1)").arg(key));
        return false;
    }
    Q_INVOKABLE void useFilename() { log("useFilename"); }
    Q_INVOKABLE bool setCustomValues(const QString& name, const QVariantList& values)
    {
        QStringList texts;
        for (const QVariant& value : values)
            texts.append(value.toString());
        log(QStringLiteral("setCustomValues(%1,%2)").arg(name, texts.join('|')));
        return false;
    }
    // Takes any code, the current one included. The provider is held apart from the draft, so
    // setting it adds a row to customFields() but does not make dirty() true.
    Q_INVOKABLE bool setKaraokeProvider(const QString& code)
    {
        log(QStringLiteral("setKaraokeProvider(%1)").arg(code));
        provider_ = code;
        emit fieldsChanged();
        return true;
    }
    Q_INVOKABLE void cleanSpacing() { log("cleanSpacing"); }
    Q_INVOKABLE void revert() { log("revert"); }
    Q_INVOKABLE void saveCopy(const QUrl& url) { log(QStringLiteral("saveCopy(%1)").arg(url.toString())); }
    Q_INVOKABLE QUrl suggestedCopyUrl() const
    {
        return QUrl::fromLocalFile(QStringLiteral("/music/Night Drive - edited.mp3"));
    }
    Q_INVOKABLE void requestSaveFilenameAs() { log("requestSaveFilenameAs"); }

    // Test controls.
    QStringList calls;
    // While true, setField() rejects every value. It lets a test provoke a refusal with a short
    // text instead of reaching a real limit.
    bool refuseEdits_ = false;

    // Changes one setting and leaves the rest. The signal goes out after the map is updated,
    // because bindings read settings() again while it is being emitted.
    void setSetting(const QString& key, const QVariant& value)
    {
        settings_.insert(key, value);
        emit settingsChanged();
    }
    // Replaces both texts under one signal. Leaving out the second argument clears an earlier
    // error, so a plain status is not hidden by a stale one.
    void setStatusText(const QString& text, const QString& error = QString())
    {
        status_ = text;
        error_ = error;
        emit statusChanged();
    }
    void setBusy(bool busy)
    {
        busy_ = busy;
        emit busyChanged();
    }

signals:
    // The meta-object test compares these signals with the real document by name and parameter
    // types, so renaming one or changing an argument has to happen in both classes.
    void documentChanged();
    void fieldsChanged();
    void busyChanged();
    void statusChanged();
    void filesChanged();
    void settingsChanged();
    void filenameChanged();
    void closeApproved();
    void externalNavigationApproved();
    void unsavedChanges();
    void saveCopyRequested();
    void saveFilenameAsRequested(const QUrl& suggested);
    // The map holds fileName, folder, path, changes, backup and cdgReminder. Each entry of changes
    // is itself a map with label, before and after.
    void writeConfirmationRequested(const QVariantMap& review);

private:
    void log(const QString& call) { calls.append(call); }
    // Takes a pending close one step further. While there are edits the flag stays set, so that a
    // later "discard" can come back here and complete the close.
    void continuePending()
    {
        if (!pendingClose_)
            return;
        if (dirty()) {
            emit unsavedChanges();
            return;
        }
        // Cleared before the signal, because the window reacts inside the emit and may call back;
        // by then the close must no longer count as pending.
        pendingClose_ = false;
        emit closeApproved();
    }

    // Set in the constructor and never changed afterwards. It is the baseline for dirty() and
    // modifiedFields(), and what "discard" returns to.
    QVariantMap loaded_;
    QVariantMap draft_;
    QVariantMap settings_;
    QString status_ = QStringLiteral("Ready to edit.");
    QString error_;
    bool busy_ = false;
    // True from requestClose() until the close is approved or cancelled. Without it,
    // resolvePending("discard") would drop the edits and close nothing.
    bool pendingClose_ = false;
    QString provider_;
    // Equal to the first entry of filenameFormats(), so a view that looks up the current format in
    // the list finds it.
    QString format_ = QStringLiteral("%a - %t");
};

// Qt Test runs the private slots as tests in the order they are declared and pairs each with the
// slot of the same name ending in _data, which supplies its rows. init() and cleanup() surround
// each row, so rows share no document or window state.
class TestQmlModule : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void moduleListsItsTypesInOrder();
    void standInHasOnlyMembersOfTheRealDocument();
    void showsTheDocumentInTheMetaWorkspace();
    void menusOfferOnlyWhatTheDocumentCanDo_data();
    void menusOfferOnlyWhatTheDocumentCanDo();
    void customPageAndProviderFollowTheDocument();
    void typingStagesAndRefusedEditsRestoreTheValue_data();
    void typingStagesAndRefusedEditsRestoreTheValue();
    void themeFollowsTheFontSetting_data();
    void themeFollowsTheFontSetting();
    void openedPathsReachTheDocument_data();
    void openedPathsReachTheDocument();
    void writeConfirmationShowsTheReview_data();
    void writeConfirmationShowsTheReview();
    void writeConfirmationStartsOrCancelsTheWrite_data();
    void writeConfirmationStartsOrCancelsTheWrite();
    void writeConfirmationKeyboardStaysInSight();
    void footerLabelRanksErrorProgressAndEdits_data();
    void footerLabelRanksErrorProgressAndEdits();
    void longFooterErrorStaysClearOfTheButtons_data();
    void longFooterErrorStaysClearOfTheButtons();
    void closingAsksBeforeDroppingEdits_data();
    void closingAsksBeforeDroppingEdits();
    void screenshots();

private:
    // Menus, dialogs and tooltips in Qt Quick Controls are popups, not items, so they are looked
    // up as plain objects here. item() serves the fields, buttons and labels that tests click or
    // measure.
    QObject* find(const char* name) const;
    QQuickItem* item(const char* name) const;
    QQuickItem* itemShowing(const QString& text) const;
    QStringList shownEntries(QObject* menu) const;
    void click(QQuickItem* target);

    // Declared before the engine so that it is destroyed after it: members go in reverse order,
    // and QML bindings hold a plain pointer to the document.
    std::unique_ptr<StandInDocument> document_;
    std::unique_ptr<QQmlEngine> engine_;
    // The window is the root object made from the component, which belongs to the caller, so
    // cleanup() has to delete it.
    QQuickWindow* window_ = nullptr;
};

void TestQmlModule::initTestCase()
{
    // The style has to be chosen before any QML that imports Qt Quick Controls is loaded; later
    // calls have no effect. A fixed style also keeps metrics and colours from depending on the
    // desktop.
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    fixtures::installQmlWarningRecorder();
}

void TestQmlModule::init()
{
    // The record outlives a single test, so it is emptied here. Otherwise one test's warning would
    // also fail the cleanup() of those after it.
    fixtures::qmlWarnings().clear();
    document_ = std::make_unique<StandInDocument>();
    engine_ = std::make_unique<QQmlEngine>();
    engine_->addImportPath(QStringLiteral("qrc:/qt/qml"));

    QQmlComponent component(engine_.get(), QUrl(kMainUrl));
    QVERIFY2(component.isReady(), qPrintable(component.errorString()));
    // The document is passed as an initial property so that it is in place before bindings are
    // first evaluated. Assigning it after creation would let them run against a null document and
    // log warnings, which cleanup() treats as failures.
    QObject* root = component.createWithInitialProperties(
        QVariantMap{{"document", QVariant::fromValue<QObject*>(document_.get())}});
    QVERIFY2(root, qPrintable(component.errorString()));
    window_ = qobject_cast<QQuickWindow*>(root);
    QVERIFY(window_);
    window_->resize(1280, 860);
    window_->requestActivate();
    // Exposure is needed for rendering and mouse input, activation for keyboard focus. Without
    // both waits the first click or key of a test could arrive too early and be lost.
    QVERIFY(QTest::qWaitForWindowExposed(window_));
    QVERIFY(QTest::qWaitForWindowActive(window_));
}

// Takes things down from the user to the used: the window needs its engine, and its bindings read
// the document. The check for warnings comes last, so that it also sees those raised during
// teardown and a failure leaves nothing undeleted.
void TestQmlModule::cleanup()
{
    delete window_;
    window_ = nullptr;
    engine_.reset();
    document_.reset();
    QVERIFY2(fixtures::qmlWarnings().isEmpty(), qPrintable(fixtures::qmlWarnings().join('\n')));
}

QObject* TestQmlModule::find(const char* name) const
{
    return fixtures::findInWindow(window_, name);
}

QQuickItem* TestQmlModule::item(const char* name) const
{
    return fixtures::itemInWindow(window_, name);
}

// The item (a label, usually) that displays exactly `text`, popups included.
// Walks the visual tree: items made by a Repeater are not QObject children.
QQuickItem* TestQmlModule::itemShowing(const QString& text) const
{
    // Used as a queue, which makes the search breadth first: of several matches the one nearest
    // the root is returned.
    QList<QQuickItem*> pending{window_->contentItem()};
    while (!pending.isEmpty()) {
        QQuickItem* candidate = pending.takeFirst();
        // Hidden items match too, so callers check isVisible() on their own. An item without a
        // text property reads as an empty string, so searching for an empty text would return the
        // first such item, not a label.
        if (candidate->property("text").toString() == text)
            return candidate;
        pending.append(candidate->childItems());
    }
    return nullptr;
}

// What an open menu shows, top to bottom: each entry's visible label, "-"
// for a separator. Entries that are hidden or take no room are left out.
QStringList TestQmlModule::shownEntries(QObject* menu) const
{
    QStringList shown;
    const int count = menu->property("count").toInt();
    for (int i = 0; i < count; ++i) {
        QQuickItem* entry = nullptr;
        // itemAt belongs to the QML menu type and is reached by name, so the return type has to be
        // spelled exactly as the meta-object has it. If the call fails, entry stays null and the
        // row is skipped.
        QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem*, entry), Q_ARG(int, i));
        if (!entry || !entry->isVisible() || entry->height() <= 0)
            continue;
        // A separator has no text property at all, which gives an invalid variant. An entry with
        // an empty text is still valid and is not taken for a separator.
        if (!entry->property("text").isValid()) {
            shown.append(QStringLiteral("-"));
            continue;
        }
        // Reads the label that is drawn, not the entry's own text property. An entry without a
        // label adds an empty string, so it shows up as a difference in the comparison instead of
        // vanishing from it.
        const auto* label = entry->property("contentItem").value<QQuickItem*>();
        shown.append(label ? label->property("text").toString() : QString());
    }
    return shown;
}

void TestQmlModule::click(QQuickItem* target)
{
    fixtures::clickItem(window_, target);
}

void TestQmlModule::moduleListsItsTypesInOrder()
{
    QFile qmldir(QStringLiteral(":/qt/qml/HeskSablecrest/qmldir"));
    QVERIFY(qmldir.open(QIODevice::ReadOnly));
    // Dropping empty parts removes the piece after the final newline; without that, last() below
    // would be an empty string.
    const QStringList lines = QString::fromUtf8(qmldir.readAll()).split('\n', Qt::SkipEmptyParts);
    // The first four lines are compared by position. The other types may come in any order, apart
    // from the dependency that has to end the file.
    QCOMPARE(lines.mid(0, 4), (QStringList{"module HeskSablecrest", "typeinfo Sablecrest.qmltypes",
                                           "prefer :/qt/qml/HeskSablecrest/", "Main 1.0 Main.qml"}));
    QVERIFY(lines.contains(QStringLiteral("singleton Theme 1.0 Theme.qml")));
    QCOMPARE(lines.last(), QStringLiteral("depends QtQuick"));
}

// A member the stand-in has but the document lacks would let a view pass
// here and fail in the program, so every property, call and signal of the
// stand-in must exist on the document with the same types.
void TestQmlModule::standInHasOnlyMembersOfTheRealDocument()
{
    const QMetaObject& standIn = StandInDocument::staticMetaObject;
    const QMetaObject& real = AudioDocument::staticMetaObject;
    // Starting at the offset skips what QObject itself declares, such as objectName. The lookup on
    // the real class covers inherited members as well.
    for (int i = standIn.propertyOffset(); i < standIn.propertyCount(); ++i) {
        const QMetaProperty property = standIn.property(i);
        const int at = real.indexOfProperty(property.name());
        QVERIFY2(at >= 0, property.name());
        const QMetaProperty counterpart = real.property(at);
        QCOMPARE(QByteArray(counterpart.typeName()), QByteArray(property.typeName()));
        QCOMPARE(QByteArray(counterpart.notifySignal().name()), QByteArray(property.notifySignal().name()));
        QVERIFY2(counterpart.isWritable() || !property.isWritable(), property.name());
    }
    // Covers signals and Q_INVOKABLE methods. Plain C++ members such as setSetting() and setBusy()
    // are not in the meta-object, so test controls may be added without touching the real class.
    for (int i = standIn.methodOffset(); i < standIn.methodCount(); ++i) {
        const QMetaMethod method = standIn.method(i);
        // The signature includes the parameter types, so setField(QString,QString) does not match
        // a method of the same name with other arguments.
        const int at = real.indexOfMethod(method.methodSignature().constData());
        QVERIFY2(at >= 0, method.methodSignature().constData());
        const QMetaMethod counterpart = real.method(at);
        // Tells a signal from a slot and from an invokable method. A call that is Q_INVOKABLE here
        // and a slot there fails, although QML could call either.
        QCOMPARE(counterpart.methodType(), method.methodType());
        QCOMPARE(QByteArray(counterpart.typeName()), QByteArray(method.typeName()));
    }
}

void TestQmlModule::showsTheDocumentInTheMetaWorkspace()
{
    QCOMPARE(window_->property("workspaceIndex").toInt(), 1);
    QCOMPARE(window_->title(), QStringLiteral("Hesk Sablecrest — Night Drive.mp3"));
    QCOMPARE(item("titleField")->property("text").toString(), QStringLiteral("Night Drive"));
    QCOMPARE(item("artistField")->property("text").toString(), QStringLiteral("Mara Quell"));
    // Tag text is shown as it is, never interpreted as markup.
    QCOMPARE(item("commentField")->property("text").toString(), QStringLiteral("Mixed at <b>Harbour</b> Studio"));
    QVERIFY(item("metaWriteButton"));
    // The draft still equals the loaded values, so there is nothing to write. Saving a copy does
    // not depend on edits and is offered from the start.
    QVERIFY(!item("metaWriteButton")->isEnabled());
    QVERIFY(item("saveCopyButton")->isEnabled());
}

void TestQmlModule::menusOfferOnlyWhatTheDocumentCanDo_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("menu");
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QString>("entry");  // the entry that is triggered
    QTest::addColumn<QStringList>("calls");  // what the document heard
    QTest::addColumn<int>("section");  // the page shown afterwards
    // The stand-in has no artwork, report, lyrics, review or chapter
    // members, so those pages are not offered.
    QTest::newRow("pages") << "metadataMoreButton" << "metadataSectionsMenu"
                           << QStringList{"Credits & Identifiers", "Individual Values", "Custom Fields"}
                           << "metadataCustomTab" << QStringList{} << 3;
    // The provider entry passes on karaokeProviderSuggestion(), hence SC in the expected call. The
    // panel stays on page 0, since this entry changes data and does not navigate.
    QTest::newRow("tools") << "metadataToolsButton" << "metadataToolsMenu"
                           << QStringList{"Check Missing Tags…", "Use Provider from Filename", "-", "From Filename",
                                          "Clean Spacing", "-", "Revert Changes"}
                           << "providerFromFilename" << QStringList{"setKaraokeProvider(SC)"} << 0;
}

void TestQmlModule::menusOfferOnlyWhatTheDocumentCanDo()
{
    QFETCH(QString, button);
    QFETCH(QString, menu);
    QFETCH(QStringList, entries);
    QFETCH(QString, entry);
    QFETCH(QStringList, calls);
    QFETCH(int, section);

    click(item(button.toLatin1().constData()));
    QObject* popup = find(menu.toLatin1().constData());
    QVERIFY(popup);
    // The popup has to be fully open before its entries are read or clicked; during an opening
    // transition their size and position may still change.
    QTRY_VERIFY(popup->property("opened").toBool());
    QCOMPARE(shownEntries(popup), entries);
    QQuickItem* offered = item(entry.toLatin1().constData());
    QVERIFY(offered && offered->isEnabled());
    click(offered);
    QTRY_VERIFY(!popup->property("visible").toBool());
    // Compares the whole log, so it also proves that loading the window and opening the menu made
    // no other logged call.
    QCOMPARE(document_->calls, calls);
    QObject* panel = find("metadataPanel");
    QCOMPARE(panel->property("currentSection").toInt(), section);

    // The pages that are not offered cannot be reached another way.
    QVERIFY(QMetaObject::invokeMethod(panel, "showSection", Q_ARG(QVariant, 4)));
    // Page 4 is refused by falling back to page 0, not by staying put: in the "pages" row the
    // panel goes from 3 to 0.
    QCOMPARE(panel->property("currentSection").toInt(), 0);
}

// The Custom page lists the document's custom fields, and the provider entry
// is offered only while a suggestion could be taken.
void TestQmlModule::customPageAndProviderFollowTheDocument()
{
    QObject* panel = find("metadataPanel");
    // Functions written in QML take their arguments as QVariant through the meta-object, so a
    // plain int argument would not find the function.
    QVERIFY(QMetaObject::invokeMethod(panel, "showSection", Q_ARG(QVariant, 3)));
    QCOMPARE(panel->property("currentSection").toInt(), 3);
    QQuickItem* selector = item("customFieldSelector");
    QVERIFY(selector);
    QTRY_VERIFY(selector->isVisible());
    QCOMPARE(selector->property("currentText").toString(), QStringLiteral("MOOD"));
    QTRY_VERIFY(itemShowing(QStringLiteral("Calm")) && itemShowing(QStringLiteral("Calm"))->isVisible());

    // Once a provider is set the suggestion has nothing left to fill.
    QVERIFY(document_->setKaraokeProvider(QStringLiteral("SC")));
    click(item("metadataToolsButton"));
    QObject* popup = find("metadataToolsMenu");
    QTRY_VERIFY(popup->property("opened").toBool());
    QVERIFY(item("providerFromFilename")->isVisible());
    // With a provider set the entry stays in the menu but is disabled, so the menu keeps its
    // layout and the click path of the other test is closed.
    QVERIFY(!item("providerFromFilename")->isEnabled());
    QTest::keyClick(window_, Qt::Key_Escape);
    QTRY_VERIFY(!popup->property("visible").toBool());
}

void TestQmlModule::typingStagesAndRefusedEditsRestoreTheValue_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("accepted");
    QTest::addColumn<QString>("note");
    // The comment has an editor of its own with the same rules.
    QTest::newRow("title") << "titleField" << "title" << "Night Drive"
                           << "Edit rejected: maximum 4,096 characters. Previous value preserved.";
    // The accepted column repeats the constructor's value, because the expected calls are built
    // from it. The note must match the label character for character, since itemShowing() looks
    // for the exact text.
    QTest::newRow("comment") << "commentField" << "comment" << "Mixed at <b>Harbour</b> Studio"
                             << "Comment rejected: maximum 4,096 characters. Previous value preserved.";
}

void TestQmlModule::typingStagesAndRefusedEditsRestoreTheValue()
{
    QFETCH(QString, field);
    QFETCH(QString, key);
    QFETCH(QString, accepted);
    QFETCH(QString, note);
    const auto staged = [&](const QString& text) { return QStringLiteral("setField(%1,%2)").arg(key, text); };

    QQuickItem* editor = item(field.toLatin1().constData());
    click(editor);
    QTRY_VERIFY(editor->hasActiveFocus());
    // A click can put the cursor anywhere in the text. End moves it behind the last character, so
    // that the exclamation mark gives "Night Drive!" and not a mark in the middle.
    QTest::keyClick(window_, Qt::Key_End);
    QTest::keyClick(window_, Qt::Key_Exclam, Qt::ShiftModifier);
    QCOMPARE(document_->calls.last(), staged(accepted + "!"));
    QCOMPARE(window_->title(), QStringLiteral("Hesk Sablecrest — Night Drive.mp3 •"));
    QVERIFY(item("metaWriteButton")->isEnabled());
    // The label exists with its text while hidden, so it can be found once and the pointer reused
    // for the checks that follow.
    QQuickItem* rejection = itemShowing(note);
    QVERIFY(rejection);
    QVERIFY(!rejection->isVisible());

    // A refused keystroke puts the last accepted text back and says why.
    document_->refuseEdits_ = true;
    QTest::keyClick(window_, Qt::Key_X);
    QCOMPARE(document_->calls.last(), staged(accepted + "!x"));
    // The document's draft did not change, so no signal refreshed the editor; it has to restore
    // the text from the false that setField() returned.
    QCOMPARE(editor->property("text").toString(), accepted + "!");
    QVERIFY(rejection->isVisible());

    // The next accepted edit clears the note.
    document_->refuseEdits_ = false;
    QTest::keyClick(window_, Qt::Key_Question, Qt::ShiftModifier);
    // The expected text is "Night Drive!?" and not "Night Drive!x?", which shows that the refused
    // character is gone from the editor's own state as well.
    QCOMPARE(document_->calls.last(), staged(accepted + "!?"));
    QVERIFY(!rejection->isVisible());
}

void TestQmlModule::themeFollowsTheFontSetting_data()
{
    QTest::addColumn<int>("adjustment");
    QTest::addColumn<int>("titlePixels");
    QTest::addColumn<int>("fieldHeight");
    // Title text has base 16 and inputs base height 36; a negative adjustment
    // shrinks text but never control heights. An input grows past its base
    // height only as far as the line of its font needs.
    QTest::newRow("smallest") << -4 << 12 << 36;
    // Text is 16 + 4 = 20 pixels and the field 36 + 4 = 40. For the largest row the sums are 16 +
    // 12 = 28 and 36 + 12 = 48; the smallest gives 16 - 4 = 12 while the height stays at 36.
    QTest::newRow("default") << 4 << 20 << 40;
    QTest::newRow("largest") << 12 << 28 << 48;
}

void TestQmlModule::themeFollowsTheFontSetting()
{
    QFETCH(int, adjustment);
    QFETCH(int, titlePixels);
    QFETCH(int, fieldHeight);
    // Changed after the window has loaded, so the test covers the live update through
    // settingsChanged as well as the resulting sizes.
    document_->setSetting(QStringLiteral("fontAdjustment"), adjustment);
    QQuickItem* title = item("titleField");
    const QFont font = title->property("font").value<QFont>();
    QCOMPARE(font.pixelSize(), titlePixels);
    // Line height depends on the fonts of the machine, so it is measured here and not written down
    // as a number. If a font needs 43 pixels with padding, a 40 pixel field is expected to be 43.
    const qreal padded = std::ceil(QFontMetricsF(font).height()) + title->property("topPadding").toReal()
                         + title->property("bottomPadding").toReal();
    QCOMPARE(title->implicitHeight(), std::max(qreal(fieldHeight), padded));
}

void TestQmlModule::openedPathsReachTheDocument_data()
{
    QTest::addColumn<QStringList>("urls");
    // A variant, so that rows can also pass an absent argument, as a caller leaving it out would,
    // or a value of the wrong type.
    QTest::addColumn<QVariant>("append");
    QTest::addColumn<QString>("expected");

    QTest::newRow("dropped files are added")
        << QStringList{"file:///music/a.mp3", "file:///music/b.flac"} << QVariant(true)
        << "requestFiles(file:///music/a.mp3|file:///music/b.flac,true)";
    QTest::newRow("chosen files replace the list")
        << QStringList{"file:///music/a.mp3"} << QVariant() << "requestFiles(file:///music/a.mp3,false)";
    // A non-empty string counts as true in a JavaScript condition, so this row fails if the window
    // tests the argument loosely.
    QTest::newRow("append only when exactly true")
        << QStringList{"file:///music/a.mp3"} << QVariant(QStringLiteral("yes"))
        << "requestFiles(file:///music/a.mp3,false)";
    // Without a bundle session a bundle folder is not offered, and a bundle
    // mixed with files opens nothing at all: the document says why.
    QTest::newRow("bundle folder") << QStringList{"file:///music/Set.HESK/"} << QVariant(true) << QString();
    // The bundle is recognised here in lower case without a slash, and in the row above in upper
    // case with one. The ordinary file beside it must not be opened either, so the report is the
    // only call expected.
    QTest::newRow("bundle among files")
        << QStringList{"file:///music/a.mp3", "file:///music/Set.hesk"} << QVariant(true)
        << "report(Open one Hesk bundle at a time.)";
}

void TestQmlModule::openedPathsReachTheDocument()
{
    QFETCH(QStringList, urls);
    QFETCH(QVariant, append);
    QFETCH(QString, expected);

    QVariantList list;
    for (const QString& url : urls)
        list.append(QUrl(url));
    // The list is wrapped in one more QVariant because the QML function takes a single variant for
    // it. The explicit wrap keeps the list from being taken for the argument itself.
    QVERIFY(QMetaObject::invokeMethod(window_, "requestPaths", Q_ARG(QVariant, QVariant(list)),
                                      Q_ARG(QVariant, append)));
    // An empty expectation means no call at all, not a call with empty text.
    QCOMPARE(document_->calls, expected.isEmpty() ? QStringList{} : QStringList{expected});
}

void TestQmlModule::writeConfirmationShowsTheReview_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QVariantList>("changes");
    QTest::addColumn<QVariant>("backup");
    QTest::addColumn<QVariant>("cdgReminder");
    QTest::addColumn<QString>("summary");
    QTest::addColumn<QString>("firstValue");
    QTest::addColumn<bool>("backupWarning");
    QTest::addColumn<bool>("cdgShown");

    const QVariantList retitled{QVariantMap{{"label", "Title"}, {"before", "Night Drive"}, {"after", "After Hours"}}};
    // An empty "after" stands for a removed value. The dialog has to show it as "(Empty)", so that
    // the row does not look unfinished.
    const QVariantList cleared{QVariantMap{{"label", "Comment"}, {"before", "Mixed"}, {"after", ""}}};
    QTest::newRow("one change") << "Night Drive.mp3" << retitled << QVariant(true) << QVariant(false)
                                << "Update 1 field in the current file." << "After Hours" << false << false;
    // Covers the plural for zero together with both extra lines. There are no changes, so
    // firstValue is empty and the test skips looking for it.
    QTest::newRow("no change, backup off, paired CDG")
        << "Night Drive.mp3" << QVariantList{} << QVariant(false) << QVariant(true)
        << "Update 0 fields in the current file." << QString() << true << true;
    // Only exactly true shows the CDG line.
    QTest::newRow("cleared value") << "Night Drive.mp3" << cleared << QVariant(true) << QVariant(QStringLiteral("true"))
                                   << "Update 1 field in the current file." << "(Empty)" << false << false;
    QTest::newRow("long name") << QString(300, QLatin1Char('n')) + QStringLiteral(" - final.mp3") << retitled
                               << QVariant(true) << QVariant(false) << "Update 1 field in the current file."
                               << "After Hours" << false << false;
}

void TestQmlModule::writeConfirmationShowsTheReview()
{
    QFETCH(QString, fileName);
    QFETCH(QVariantList, changes);
    QFETCH(QVariant, backup);
    QFETCH(QVariant, cdgReminder);
    QFETCH(QString, summary);
    QFETCH(QString, firstValue);
    QFETCH(bool, backupWarning);
    QFETCH(bool, cdgShown);

    const QVariantMap review{{"fileName", fileName}, {"folder", "~/music"},
                             {"path", "/home/user/music/" + fileName}, {"changes", changes},
                             {"backup", backup}, {"cdgReminder", cdgReminder}};
    QObject* dialog = find("writeConfirmation");
    // Emitting the signal directly opens the dialog, since requestWriteMetadata() on this document
    // only logs.
    emit document_->writeConfirmationRequested(review);
    QTRY_VERIFY(dialog->property("opened").toBool());

    QVERIFY(itemShowing(summary));
    // The guard matters: itemShowing() with an empty text would match some item without a text and
    // prove nothing.
    if (!firstValue.isEmpty())
        QVERIFY(itemShowing(firstValue) && itemShowing(firstValue)->isVisible());
    const QString backupText = backupWarning ? QStringLiteral("Backup is off. This write replaces the current file.")
                                             : QStringLiteral("A complete backup will be kept beside the audio file.");
    QQuickItem* backupLine = itemShowing(backupText);
    QVERIFY(backupLine);
    QCOMPARE(backupLine->property("color").value<QColor>(), QColor(backupWarning ? "#F2C46E" : "#B4BEC6"));
    QQuickItem* cdgLine = itemShowing(QStringLiteral("Paired CDG stays unchanged. Save Copy doesn’t copy the sidecar."));
    QVERIFY(cdgLine);
    // The line is found by its text in either case and merely hidden when it does not apply, so
    // its presence alone says nothing.
    QCOMPARE(cdgLine->isVisible(), cdgShown);

    // A long name is shortened in the middle to fit two lines.
    QQuickItem* name = item("writeTargetFilename");
    const QString shown = name->property("text").toString();
    QTRY_VERIFY(!name->property("truncated").toBool());
    QVERIFY(name->property("lineCount").toInt() <= 2);
    // Shortening is accepted only for names over 100 characters, so "Night Drive.mp3" has to
    // appear unchanged. The long row has 300 + 12 = 312 characters and must keep both its start
    // and its ending with the extension.
    if (shown != fileName) {
        QVERIFY(fileName.size() > 100);
        QVERIFY(shown.contains(QChar(0x2026)));
        QVERIFY(shown.startsWith(QStringLiteral("nnn")));
        QVERIFY(shown.endsWith(QStringLiteral(" - final.mp3")));
    }

    // The full path is shown on request and hidden again on the next opening.
    click(item("writePathDisclosure"));
    QTRY_VERIFY(item("writeFullPath")->isVisible());
    QCOMPARE(item("writePathDisclosure")->property("text").toString(), QStringLiteral("Hide Path"));
    QTest::keyClick(window_, Qt::Key_Escape);
    QTRY_VERIFY(!dialog->property("visible").toBool());
    // The same dialog object serves each opening, so a path revealed earlier would stay visible if
    // the dialog did not reset it.
    emit document_->writeConfirmationRequested(review);
    QTRY_VERIFY(dialog->property("opened").toBool());
    QVERIFY(!item("writeFullPath")->isVisible());
    QCOMPARE(item("writePathDisclosure")->property("text").toString(), QStringLiteral("Show Path"));
    QTest::keyClick(window_, Qt::Key_Escape);
    QTRY_VERIFY(!dialog->property("visible").toBool());
}

void TestQmlModule::writeConfirmationStartsOrCancelsTheWrite_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("write") << "write" << QStringList{"confirmWriteMetadata"};
    // Both calls are expected, and in this order: the write is called off first, then whatever
    // action was waiting for it.
    QTest::newRow("escape") << "escape" << QStringList{"cancelWriteMetadata", "cancelPending"};
    QTest::newRow("ctrl+period") << "ctrl+period" << QStringList{"cancelWriteMetadata", "cancelPending"};
}

// In the smallest window, Show Path, Space, Tab: the keyboard reaches the
// revealed path with a ring in sight around it, then the list of changes,
// which its keys move.
void TestQmlModule::writeConfirmationKeyboardStaysInSight()
{
    window_->resize(800, 640);
    QTRY_COMPARE(window_->size(), QSize(800, 640));
    // Twelve rows, so that the list is taller than its view in the small window. With a list that
    // fits, the scrolling checks below could not succeed.
    QVariantList changes;
    for (int i = 0; i < 12; ++i)
        changes.append(QVariantMap{{"label", QStringLiteral("Field %1").arg(i)}, {"before", ""}, {"after", "Value"}});
    const QString path = QStringLiteral("/home/user/music/") + QString(300, QLatin1Char('d')) + QStringLiteral("/song.mp3");
    emit document_->writeConfirmationRequested(
        QVariantMap{{"fileName", "song.mp3"}, {"folder", "~/music"}, {"path", path}, {"changes", changes},
                    {"backup", true}, {"cdgReminder", false}});
    QObject* dialog = find("writeConfirmation");
    QTRY_VERIFY(dialog->property("opened").toBool());

    QQuickItem* disclosure = item("writePathDisclosure");
    // The focus reason makes this count as keyboard focus, as if the user had tabbed here; focus
    // taken by mouse need not show a ring.
    disclosure->forceActiveFocus(Qt::TabFocusReason);
    QTest::keyClick(window_, Qt::Key_Space);
    QTRY_VERIFY(item("writeFullPath")->isVisible());
    QTest::keyClick(window_, Qt::Key_Tab);
    QQuickItem* fullPath = item("writeFullPath");
    QTRY_VERIFY(fullPath->hasActiveFocus());
    // Focusing may scroll the dialog, so positions are measured after a frame has been drawn.
    QVERIFY(fixtures::waitForFrame(window_));
    QVERIFY(fixtures::inSight(item("writeFullPathRing")));
    QVERIFY(fullPath->property("cursorVisible").toBool());

    QTest::keyClick(window_, Qt::Key_Tab);
    QQuickItem* list = item("writeChangeList");
    QTRY_VERIFY(list->hasActiveFocus());
    QVERIFY(fixtures::waitForFrame(window_));
    // The list draws its focus ring as its background, which is why the ring is read from that
    // property and not found by name.
    QQuickItem* ring = list->property("background").value<QQuickItem*>();
    QVERIFY(ring && fixtures::inSight(ring));
    auto* flick = list->property("contentItem").value<QQuickItem*>();
    QCOMPARE(flick->property("contentY").toReal(), 0.0);
    QTest::keyClick(window_, Qt::Key_Down);
    QTRY_VERIFY(flick->property("contentY").toReal() > 0);
    QTest::keyClick(window_, Qt::Key_End);
    // The lowest scroll position is the content height minus the visible height: 600 pixels of
    // rows in a 200 pixel view end at 400.
    QTRY_COMPARE(flick->property("contentY").toReal(),
                 flick->property("contentHeight").toReal() - flick->property("height").toReal());
    QTest::keyClick(window_, Qt::Key_Escape);
    QTRY_VERIFY(!dialog->property("visible").toBool());
}

void TestQmlModule::writeConfirmationStartsOrCancelsTheWrite()
{
    QFETCH(QString, answer);
    QFETCH(QStringList, expected);

    const QVariantMap review{
        {"fileName", "Night Drive.mp3"},
        {"folder", "~/music"},
        {"path", "/home/user/music/Night Drive.mp3"},
        {"changes", QVariantList{QVariantMap{{"label", "Title"}, {"before", "Night Drive"}, {"after", "Night Drive!"}}}},
        {"backup", true},
        {"cdgReminder", false}};
    emit document_->writeConfirmationRequested(review);

    QObject* dialog = find("writeConfirmation");
    QVERIFY(dialog);
    QTRY_VERIFY(dialog->property("opened").toBool());
    QCOMPARE(item("writeTargetFilename")->property("text").toString(), QStringLiteral("Night Drive.mp3"));
    // While the dialog is open the window's own commands are blocked. The check at the end makes
    // sure they come back after either answer.
    QVERIFY(!window_->property("baseCommandsAllowed").toBool());

    if (answer == QLatin1String("write"))
        click(item("confirmMetaWriteButton"));
    else if (answer == QLatin1String("escape"))
        QTest::keyClick(window_, Qt::Key_Escape);
    else
        QTest::keyClick(window_, Qt::Key_Period, Qt::ControlModifier);
    QTRY_VERIFY(!dialog->property("visible").toBool());
    // The log is compared whole, so a write that is both confirmed and cancelled, or confirmed
    // twice, fails.
    QCOMPARE(document_->calls, expected);
    QVERIFY(window_->property("baseCommandsAllowed").toBool());
}

void TestQmlModule::footerLabelRanksErrorProgressAndEdits_data()
{
    QTest::addColumn<bool>("busy");
    // "before": an edit, then the status; "after": the status, then an edit.
    QTest::addColumn<QString>("edit");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("shown");

    const QString progress = QStringLiteral("Preparing a protected metadata write…");
    const QString noFolder = QStringLiteral("No file manager is available to open the folder. The file is at: /m/a.mp3");
    QTest::newRow("status") << false << QString() << "Ready to edit." << QString() << "Ready to edit.";
    QTest::newRow("unsaved changes") << false << "after" << "Ready to edit." << QString() << "Unsaved changes";
    // The newest event wins between a status and an edit. Here the message arrives after the edit
    // and is shown; in the next row the edit comes later and replaces the same message.
    QTest::newRow("answer over unsaved changes") << false << "before" << noFolder << QString() << noFolder;
    QTest::newRow("edit after the answer") << false << "after" << noFolder << QString() << "Unsaved changes";
    QTest::newRow("progress over unsaved changes") << true << "after" << progress << QString() << progress;
    // The error is shown although the document is busy and has edits, so it ranks above both.
    QTest::newRow("error over progress") << true << "before" << progress << "Disk full" << "Disk full";
    // The label turns this status into a shorter wording and leaves out the name of the backup
    // file.
    QTest::newRow("written with a backup") << false << QString() << "Metadata written. Original backup: a.bak"
                                           << QString() << "Metadata written · backup saved";
}

void TestQmlModule::footerLabelRanksErrorProgressAndEdits()
{
    QFETCH(bool, busy);
    QFETCH(QString, edit);
    QFETCH(QString, status);
    QFETCH(QString, error);
    QFETCH(QString, shown);

    // Only one of the two setField() calls can run. Changing the album from "Low Tide" makes the
    // document dirty; what differs between the rows is whether that happens before or after the
    // status signal.
    if (edit == QLatin1String("before"))
        document_->setField(QStringLiteral("album"), QStringLiteral("High Tide"));
    document_->setStatusText(status, error);
    if (edit == QLatin1String("after"))
        document_->setField(QStringLiteral("album"), QStringLiteral("High Tide"));
    document_->setBusy(busy);

    QQuickItem* label = item("footerStatusLabel");
    QVERIFY(label);
    QCOMPARE(label->property("text").toString(), shown);
    // Writing needs an edit and an idle document, whichever text the label shows. The busy rows
    // have an edit and still expect the button to be disabled.
    QCOMPARE(item("metaWriteButton")->isEnabled(), !edit.isEmpty() && !busy);
}

// An error holding a long path, a word too wide for any line or a path
// near the system's limit: the footer's label shows how it starts and why it
// failed, with the middle of the path left out, drawn clear of the buttons
// beside it. Its tooltip stays inside the window and holds the whole text
// where the window has room for it; the label's menu copies it whole.
void TestQmlModule::longFooterErrorStaysClearOfTheButtons_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<bool>("wholeTip");

    // The file's name, longer than a line.
    const QString lock = QStringLiteral("/home/listener/Music/") + QString(247, QLatin1Char('n'))
                         + QStringLiteral(".mp3.sablecrest.lock");
    const QString lockReason = QStringLiteral(": File name too long. The file was not changed.");
    // The audio file's name has 247 + 4 = 251 characters and fits the 255 bytes that common file
    // systems allow. The lock suffix takes it to 267, which is how such an error can arise.
    const QString lockError = QStringLiteral("Could not create the writer lock ") + lock + lockReason;
    // A folder near the system's limit on paths: 4 KB in names of 200 bytes,
    // and one in names with spaces.
    QString deep;
    // Each pass adds a slash and 200 letters, so the loop stops after 20 passes at 4020
    // characters. The letter depends on the length so far, which makes neighbouring folders
    // differ: d, i, g and so on.
    while (deep.size() < 3900)
        deep += QLatin1Char('/') + QString(200, QLatin1Char(char('d' + deep.size() % 7)));
    QString spaced;
    // Names with spaces give the text layout places to break a line, which the solid names above
    // do not. The number at the end is the length so far, so no two folders are alike.
    while (spaced.size() < 3900)
        spaced += QStringLiteral("/My Music Folder ") + QString::number(spaced.size());
    const QString backupReason = QStringLiteral(": File name too long. The current file was not replaced.");
    const QString backup = QStringLiteral("/Track.mp3.sablecrest-backup-20261213T101500-00000001.bak");
    const QString deepError = QStringLiteral("Could not name the backup ") + deep + backup + backupReason;
    const QString spacedError = QStringLiteral("Could not name the backup ") + spaced + backup + backupReason;

    QTest::newRow("long name, 800 x 640") << QSize(800, 640) << lockError << lockReason << true;
    // The whole path does not fit a tooltip in this window, so a shortened one is expected. The
    // same error in the larger window of the next row has to appear whole.
    QTest::newRow("4 KB path, 800 x 640") << QSize(800, 640) << deepError << backupReason << false;
    QTest::newRow("4 KB path, 1400 x 1000") << QSize(1400, 1000) << deepError << backupReason << true;
    QTest::newRow("4 KB path with spaces, 800 x 640") << QSize(800, 640) << spacedError << backupReason << false;
}

void TestQmlModule::longFooterErrorStaysClearOfTheButtons()
{
    QFETCH(QSize, size);
    QFETCH(QString, error);
    QFETCH(QString, reason);
    QFETCH(bool, wholeTip);

    window_->resize(size);
    QTRY_COMPARE(window_->size(), size);
    document_->setStatusText(QStringLiteral("Could not write the file."), error);

    QQuickItem* label = item("footerStatusLabel");
    QVERIFY(fixtures::waitForFrame(window_));
    const QString shown = label->property("text").toString();
    // The words before the first slash, trailing space included, such as "Could not name the
    // backup ". The label must go on with a slash, so the path's beginning stays visible too.
    const QString start = error.section(QLatin1Char('/'), 0, 0);
    QVERIFY2(shown.startsWith(start + QLatin1Char('/')) && shown.endsWith(reason), qPrintable(shown));
    // The text itself has to be shortened to fit. If the label cut it off instead, the reason at
    // the end would be what is lost.
    QVERIFY(!label->property("truncated").toBool());
    // The painted size can exceed the item's own size when a word is too wide to wrap, so the
    // item's width alone would not reveal text running into the buttons.
    const qreal drawnWidth = label->property("contentWidth").toReal();
    const qreal drawnHeight = label->property("contentHeight").toReal();
    QVERIFY2(drawnWidth <= label->width(),
             qPrintable(QStringLiteral("%1 px of text in %2 px").arg(drawnWidth).arg(label->width())));
    const QRectF drawn(label->mapToScene({0, 0}), QSizeF(drawnWidth, drawnHeight));
    QVERIFY(QRectF(QPointF(0, 0), window_->size()).contains(drawn));
    for (const char* name : {"metaWriteButton", "saveCopyButton"}) {
        QQuickItem* button = item(name);
        QVERIFY2(!drawn.intersects(QRectF(button->mapToScene({0, 0}), button->size())), name);
    }
    // The length of the error is part of the name, because three rows use the same window size and
    // would otherwise overwrite each other's picture.
    QVERIFY(fixtures::saveScreenshot(window_, QStringLiteral("footer-long-error-%1x%2-%3.png")
                                                  .arg(size.width())
                                                  .arg(size.height())
                                                  .arg(error.size()))
                .size() > 0);

    // The tooltip, shown while the pointer rests on the label.
    const QPoint over = label->mapToScene(QPointF(label->width() / 4, label->height() / 2)).toPoint();
    // Moving to a corner first makes the next move enter the label, wherever the pointer was left
    // by an earlier row. Without an entry the tooltip might not open.
    QTest::mouseMove(window_, QPoint(1, 1));
    QTest::mouseMove(window_, over);
    QObject* tip = find("footerStatusTip");
    QVERIFY(tip);
    QTRY_VERIFY(tip->property("opened").toBool());
    QVERIFY(fixtures::waitForFrame(window_));
    QQuickItem* tipLabel = item("footerStatusTipLabel");
    QVERIFY(tipLabel);
    QQuickItem* tipItem = tipLabel->parentItem();
    QVERIFY(tipItem);
    // Measures the item around the label, so the tooltip's frame and padding have to lie inside
    // the window as well as its text.
    const QRectF tipRect(tipItem->mapToScene({0, 0}), tipItem->size());
    QVERIFY2(QRectF(QPointF(0, 0), window_->size()).contains(tipRect),
             qPrintable(QStringLiteral("%1,%2 %3 x %4").arg(tipRect.x()).arg(tipRect.y()).arg(tipRect.width())
                            .arg(tipRect.height())));
    // Text taller than its label would be drawn outside the tooltip. One pixel is allowed for
    // rounding.
    QVERIFY(tipLabel->property("contentHeight").toReal() <= tipLabel->height() + 1);
    const QString tipText = tipLabel->property("text").toString();
    if (wholeTip) {
        QCOMPARE(tipText, error);
    } else {
        // A shortened tooltip is worth having only if it tells more than the footer, so it must be
        // longer than the label's text and still keep the start, the reason and an ellipsis.
        QVERIFY2(tipText.size() > shown.size() && tipText.startsWith(start) && tipText.endsWith(reason)
                     && tipText.contains(QStringLiteral("…")),
                 qPrintable(tipText));
    }

    // The whole message, copied through the label's menu.
    QGuiApplication::clipboard()->clear();
    QTest::mouseClick(window_, Qt::RightButton, Qt::NoModifier, over);
    QObject* menu = find("footerMessageMenu");
    QVERIFY(menu);
    QTRY_VERIFY(menu->property("opened").toBool());
    QVERIFY(!tip->property("visible").toBool());
    click(item("copyFooterMessage"));
    QTRY_VERIFY(!menu->property("visible").toBool());
    // Compared with the full error in all rows, including those whose tooltip is shortened, so the
    // menu is the way to the complete text.
    QCOMPARE(QGuiApplication::clipboard()->text(), error);
}

void TestQmlModule::closingAsksBeforeDroppingEdits_data()
{
    QTest::addColumn<bool>("edited");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("closes");

    QTest::newRow("nothing to lose") << false << QString() << true;
    QTest::newRow("discard edits") << true << "discard" << true;
    QTest::newRow("keep editing") << true << "escape" << false;
}

void TestQmlModule::closingAsksBeforeDroppingEdits()
{
    QFETCH(bool, edited);
    QFETCH(QString, answer);
    QFETCH(bool, closes);

    if (edited)
        document_->setField(QStringLiteral("album"), QStringLiteral("High Tide"));
    // Removes the setField() entry, so that the first entry after closing has to be requestClose.
    document_->calls.clear();

    window_->close();
    // value(0) gives an empty string for an empty log, so a missing call shows up as a failed
    // comparison and not as an out-of-range access.
    QCOMPARE(document_->calls.value(0), QStringLiteral("requestClose"));
    QObject* question = find("unsavedDialog");
    QVERIFY(question);
    if (edited) {
        // The first close is refused while the document asks.
        QVERIFY(window_->isVisible());
        QTRY_VERIFY(question->property("opened").toBool());
        if (answer == QLatin1String("discard"))
            click(item("discardChangesButton"));
        else
            QTest::keyClick(window_, Qt::Key_Escape);
        QTRY_VERIFY(!question->property("visible").toBool());
    }
    if (closes) {
        // Approval reaches the window through closeApproved, possibly from within the first close
        // request, so the window is polled until it is hidden.
        QTRY_VERIFY(!window_->isVisible());
    } else {
        QCoreApplication::processEvents();  // a close the answer asked for would be posted
        QVERIFY(window_->isVisible());
        // If the permission to close stayed set after the user chose to keep editing, the next
        // close would skip the question and lose the edits.
        QVERIFY(!window_->property("allowClose").toBool());
        QCOMPARE(document_->calls.last(), QStringLiteral("cancelPending"));
    }
}

void TestQmlModule::screenshots()
{
    const QString folder = fixtures::screenshotFolder();
    // Grabbing lays out and renders the scene as it stands; each picture
    // waits only for what it shows.
    document_->setField(QStringLiteral("album"), QStringLiteral("Low Tide (Deluxe)"));
    // Waits until the edit has come back from the document into the field, so that the picture
    // shows it.
    QTRY_COMPARE(item("albumField")->property("text").toString(), QStringLiteral("Low Tide (Deluxe)"));
    const QString mainPath = folder + QStringLiteral("/main.png");
    QVERIFY(window_->grabWindow().save(mainPath));

    // The other pages of the metadata card, then back to the fields.
    QObject* panel = find("metadataPanel");
    const struct { int section; const char* file; } pages[] = {
        {1, "/credits.png"}, {2, "/values.png"}, {0, nullptr}};
    for (const auto& page : pages) {
        panel->setProperty("currentSection", page.section);
        // The last entry has no file: it returns the panel to the field page for the pictures that
        // follow and takes none of its own.
        if (!page.file)
            break;
        QTRY_COMPARE(item("metadataStack")->property("currentIndex").toInt(), page.section);
        QVERIFY(window_->grabWindow().save(folder + QLatin1String(page.file)));
    }

    // The card's two menus, open.
    const struct { const char* button; const char* menu; const char* file; } menus[] = {
        {"metadataMoreButton", "metadataSectionsMenu", "/pages-menu.png"},
        {"metadataToolsButton", "metadataToolsMenu", "/tools-menu.png"}};
    for (const auto& menu : menus) {
        click(item(menu.button));
        QObject* popup = find(menu.menu);
        QTRY_VERIFY(popup->property("opened").toBool());
        QVERIFY(window_->grabWindow().save(folder + QLatin1String(menu.file)));
        // Closed before the next round, because an open popup could take the click meant for the
        // other button.
        QTest::keyClick(window_, Qt::Key_Escape);
        QTRY_VERIFY(!popup->property("visible").toBool());
    }

    // A name too long for two lines, shortened in the middle.
    const QString longName = QStringLiteral(
        "Mara Quell - Night Drive (Extended Harbour Mix, Remastered 2021) [Deluxe Edition Bonus Track, "
        "Live at the Lighthouse Sessions, Alternate Take With Strings and Choir].mp3");
    // Backup off and the CDG reminder on put both optional lines into the picture, next to one
    // changed and one cleared value.
    emit document_->writeConfirmationRequested(QVariantMap{
        {"fileName", longName},
        {"folder", "~/music/Mara Quell"},
        {"path", "/home/user/music/Mara Quell/" + longName},
        {"changes", QVariantList{QVariantMap{{"label", "Album"}, {"before", "Low Tide"}, {"after", "Low Tide (Deluxe)"}},
                                 QVariantMap{{"label", "Comment"}, {"before", "Mixed"}, {"after", ""}}}},
        {"backup", false},
        {"cdgReminder", true}});
    QTRY_VERIFY(find("writeConfirmation")->property("opened").toBool());
    const QString confirmPath = folder + QStringLiteral("/write-confirmation.png");
    QVERIFY(window_->grabWindow().save(confirmPath));
    qInfo("screenshots: %s %s", qPrintable(mainPath), qPrintable(confirmPath));
}

// Generates main(). The moc output has to be included below because the classes with Q_OBJECT are
// defined in this source file and not in a header.
QTEST_MAIN(TestQmlModule)
#include "tst_qml_module.moc"
