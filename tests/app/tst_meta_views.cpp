// The Meta workspace's filename panel, karaoke provider field and help, and
// the missing-tags check in the real window with the real document: presets,
// a typed template, fields inserted over a selection, the error line,
// provider keystrokes the document accepts or refuses, a read-only provider,
// the code search and its Use buttons, the reference's web links, the focus
// on the codes page, the check's Edit button moving the focus, and text
// composed through an input method.

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QInputMethodEvent>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QtQuickTest/quicktest.h>

#include "desktop_fixtures.h"
#include "document/audio_document.h"
#include "open_fixtures.h"
#include "shell/startup.h"
#include "window_fixtures.h"

class TestMetaViews : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void filenamePanelPresetsAndCustomFormats_data();
    void filenamePanelPresetsAndCustomFormats();
    void insertedFieldsReplaceTheSelection();
    void failingFormatShowsTheErrorWhileExpanded();
    void providerKeystrokesAreStagedOrRefused();
    void providerSearchAndUse();
    void providerLinksOpenTheirAddresses();
    void codesPageTakesTheTyping_data();
    void codesPageTakesTheTyping();
    void unwritableProviderIsReadOnly();
    void missingTagsCheckAndEdit();
    void compositionIsStagedWhenCommitted_data();
    void compositionIsStagedWhenCommitted();
    void commentTabMovesTheFocusOn_data();
    void commentTabMovesTheFocusOn();
    void tabKeepsTheFocusedFieldInView();
    void headerWholeAtEveryTextSize_data();
    void headerWholeAtEveryTextSize();
    void screenshots();

private:
    void start(bool persistent, const QString& path);
    void checkMetaCard(QList<QQuickItem*> card);
    void checkFilesPanel();
    void checkAudioPanelTexts();
    void checkRail();
    QObject* find(const char* name) const;
    QQuickItem* item(const char* name) const;
    QQuickItem* buttonWithText(const QString& text) const;
    void click(QQuickItem* target);
    void typeInto(QQuickItem* field, const QString& text) { fixtures::typeOver(window(), field, text); }
    void chooseIndex(QQuickItem* combo, int index) { fixtures::chooseComboIndex(window(), combo, index); }
    void chooseInsertEntry(const QString& text);
    void searchCodes(const QString& text);
    QString shot(const QString& name);
    QQuickWindow* window() const { return session_->window(); }
    AudioDocument* document() const { return session_->document(); }

    QTemporaryDir dir_;
    QString mp3_;
    QString flac_;
    fixtures::UrlRecorder links_;
    std::unique_ptr<sablecrest::EditorSession> session_;
};

void TestMetaViews::initTestCase()
{
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    fixtures::installQmlWarningRecorder();
    qputenv("SABLECREST_AUDIO_OUTPUT", "null");
    QVERIFY(dir_.isValid());
    mp3_ = fixtures::renderTone(dir_.path(), QStringLiteral("Night Drive.mp3"),
                                {"-c:a", "libmp3lame", "-b:a", "64k", "-id3v2_version", "3", "-write_id3v1", "1",
                                 "-metadata", "title=Night Drive", "-metadata", "artist=Mara Quell"});
    QVERIFY(!mp3_.isEmpty());
    // A provider value that is no code: the document keeps it and the field
    // may not replace it.
    flac_ = fixtures::renderLavfi(dir_.path(), QStringLiteral("Harbour.flac"),
                                  QStringLiteral("sine=frequency=440:duration=1:sample_rate=96000"),
                                  {"-c:a", "flac", "-metadata", "title=Harbour", "-metadata",
                                   "KARAOKE_PROVIDER=Sound Choice"});
    QVERIFY(!flac_.isEmpty());
    // No test starts a browser: web addresses reach the recorder instead.
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &links_, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &links_, "open");
}

void TestMetaViews::cleanupTestCase()
{
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
}

void TestMetaViews::init()
{
    fixtures::qmlWarnings().clear();
    links_.urls.clear();
}

void TestMetaViews::cleanup()
{
    session_.reset();
    QSettings().remove(QStringLiteral("filename"));
    QVERIFY2(fixtures::qmlWarnings().isEmpty(), qPrintable(fixtures::qmlWarnings().join('\n')));
}

// Opens the window on Meta with a fresh copy of `path` (none when empty). A
// persistent document reads the stored filename formats.
void TestMetaViews::start(bool persistent, const QString& path)
{
    session_ = std::make_unique<sablecrest::EditorSession>(!persistent);
    QVERIFY(session_->load());
    window()->resize(1280, 860);
    window()->requestActivate();
    QVERIFY(QTest::qWaitForWindowExposed(window()));
    window()->setProperty("workspaceIndex", 1);
    if (path.isEmpty())
        return;
    static int round = 0;
    const QString folder = dir_.filePath(QString::number(++round));
    QVERIFY(QDir().mkpath(folder));
    const QString copy = folder + QLatin1Char('/') + QFileInfo(path).fileName();
    QVERIFY(QFile::copy(path, copy));
    session_->openFiles({QUrl::fromLocalFile(copy)});
    AudioDocument* opened = document();
    QVERIFY(QTest::qWaitFor([opened] { return opened->loaded() && !opened->busy(); }, 30000));
    QVERIFY(QQuickTest::qWaitForPolish(window(), 60000));
}

QObject* TestMetaViews::find(const char* name) const
{
    return fixtures::findInWindow(window(), name);
}

// Named items, also the delegates of lists (which have only a visual parent).
QQuickItem* TestMetaViews::item(const char* name) const
{
    if (QQuickItem* found = fixtures::itemInWindow(window(), name))
        return found;
    return fixtures::itemInScene(window(), name);
}

// The visible button labelled `text`, popups included.
QQuickItem* TestMetaViews::buttonWithText(const QString& text) const
{
    QList<QQuickItem*> pending{window()->contentItem()};
    while (!pending.isEmpty()) {
        QQuickItem* candidate = pending.takeFirst();
        if (candidate->inherits("QQuickAbstractButton") && candidate->isVisible()
            && candidate->property("text").toString() == text)
            return candidate;
        pending.append(candidate->childItems());
    }
    return nullptr;
}

// Clicks where the target has come to rest: a dialog that has just opened
// may still be growing and moving to its centre.
void TestMetaViews::click(QQuickItem* target)
{
    QVERIFY(target);
    QTRY_VERIFY(target->isVisible() && target->width() > 0);
    QVERIFY(QQuickTest::qWaitForPolish(window(), 60000));
    fixtures::clickItem(window(), target);
}

// Opens the insert menu with its button and clicks the entry labelled `text`.
void TestMetaViews::chooseInsertEntry(const QString& text)
{
    click(buttonWithText(QStringLiteral("Insert Field ▾")));
    QObject* menu = find("filenameInsertMenu");
    QVERIFY(menu);
    QTRY_VERIFY(menu->property("opened").toBool());
    click(buttonWithText(text));
    QTRY_VERIFY(!menu->property("visible").toBool());
}

// Replaces the text of the code search with `text`, typed.
void TestMetaViews::searchCodes(const QString& text)
{
    click(item("providerCodeSearch"));
    QTest::keyClick(window(), Qt::Key_A, Qt::ControlModifier);
    fixtures::typeText(window(), text);
    QTRY_COMPARE(item("providerCodeSearch")->property("text").toString(), text);
}

QString TestMetaViews::shot(const QString& name)
{
    return fixtures::saveScreenshot(window(), name);
}

void TestMetaViews::filenamePanelPresetsAndCustomFormats_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("shown");  // what the picker displays
    QTest::addColumn<QString>("preview");
    QTest::newRow("first preset") << 0 << "%a - %t" << "Artist – Title" << "Mara Quell - Night Drive.mp3";
    QTest::newRow("title first") << 1 << "%t - %a" << "Title – Artist" << "Night Drive - Mara Quell.mp3";
    QTest::newRow("Winamp fields") << 5 << "%artist% - %title%" << "Artist – Title · Winamp fields"
                                   << "Mara Quell - Night Drive.mp3";
    QTest::newRow("last preset") << 7 << "[%p] %a - %t" << "[Provider] Artist – Title" << "";
    QTest::newRow("stored custom format") << 8 << "%t (%a)" << "Custom: %t (%a)" << "Night Drive (Mara Quell).mp3";
}

// The panel opens collapsed; the picker shows the document's list with its
// names, and a format typed by hand is "Custom".
void TestMetaViews::filenamePanelPresetsAndCustomFormats()
{
    QFETCH(int, index);
    QFETCH(QString, format);
    QFETCH(QString, shown);
    QFETCH(QString, preview);
    QSettings().setValue(QStringLiteral("filename/customFormats"), QStringList{QStringLiteral("%t (%a)")});
    start(true, mp3_);
    QQuickItem* panel = item("filenamePanel");
    QVERIFY(panel);
    QCOMPARE(panel->property("expanded").toBool(), false);
    QQuickItem* editor = item("filenameFormat");
    QVERIFY(editor && !editor->isVisible());
    QCOMPARE(item("filenamePreview")->property("text").toString(), QStringLiteral("Mara Quell - Night Drive.mp3"));

    click(item("filenameOptionsButton"));
    QTRY_VERIFY(editor->isVisible());
    QCOMPARE(item("filenameOptionsButton")->property("text").toString(), QStringLiteral("Format ▴"));
    QQuickItem* picker = item("formatPresetPicker");
    QCOMPARE(document()->filenameFormats().size(), 9);
    chooseIndex(picker, index);
    QCOMPARE(document()->filenameFormat(), format);
    QCOMPARE(picker->property("displayText").toString(), shown);
    QCOMPARE(editor->property("text").toString(), format);
    QCOMPARE(item("filenamePreview")->property("text").toString(), preview);

    // A format of the user's own typing is not in the list.
    typeInto(editor, QStringLiteral("%a %y"));
    QCOMPARE(document()->filenameFormat(), QStringLiteral("%a %y"));
    QCOMPARE(picker->property("currentIndex").toInt(), -1);
    QCOMPARE(picker->property("displayText").toString(), QStringLiteral("Custom"));

    // While a job runs only the preview stays live.
    document()->setExternalBusy(true);
    for (const char* name : {"formatPresetPicker", "filenameFormat"})
        QVERIFY2(!item(name)->isEnabled(), name);
    QVERIFY(!buttonWithText(QStringLiteral("Insert Field ▾"))->isEnabled());
    document()->setExternalBusy(false);
}

void TestMetaViews::insertedFieldsReplaceTheSelection()
{
    start(false, mp3_);
    click(item("filenameOptionsButton"));
    QQuickItem* editor = item("filenameFormat");
    typeInto(editor, QStringLiteral("%a - abc"));
    QCOMPARE(document()->filenameFormat(), QStringLiteral("%a - abc"));

    // The selected "abc" gives way to the token; the cursor follows it.
    for (int i = 0; i < 3; ++i)
        QTest::keyClick(window(), Qt::Key_Left, Qt::ShiftModifier);
    QCOMPARE(editor->property("selectedText").toString(), QStringLiteral("abc"));
    chooseInsertEntry(QStringLiteral("Karaoke Provider  [%p]"));
    QCOMPARE(document()->filenameFormat(), QStringLiteral("%a - [%p]"));
    QTRY_VERIFY(editor->hasActiveFocus());
    QCOMPARE(editor->property("cursorPosition").toInt(), 9);

    // Without a selection the token goes where the cursor was.
    QTest::keyClick(window(), Qt::Key_Home);
    chooseInsertEntry(QStringLiteral("Year  %y"));
    QCOMPARE(document()->filenameFormat(), QStringLiteral("%y%a - [%p]"));
    QCOMPARE(editor->property("cursorPosition").toInt(), 2);
    chooseInsertEntry(QStringLiteral("Literal percent  %%"));
    QCOMPARE(document()->filenameFormat(), QStringLiteral("%y%%%a - [%p]"));

    // A selection made from outside, as the scripted runs make it.
    QVERIFY(QMetaObject::invokeMethod(editor, "select", Q_ARG(int, 0), Q_ARG(int, 4)));
    QVERIFY(QMetaObject::invokeMethod(item("filenamePanel"), "insertField", Q_ARG(QVariant, QStringLiteral("%t"))));
    QCOMPARE(document()->filenameFormat(), QStringLiteral("%t%a - [%p]"));

    // The help entry inserts nothing and opens the provider guide.
    chooseInsertEntry(QStringLiteral("Provider and filename help…"));
    QObject* help = find("karaokeProviderHelp");
    QTRY_VERIFY(help->property("opened").toBool());
    QCOMPARE(help->property("title").toString(), QStringLiteral("Karaoke Provider help"));
    QCOMPARE(item("karaokeProviderHelpTabs")->property("currentIndex").toInt(), 0);
    QCOMPARE(document()->filenameFormat(), QStringLiteral("%t%a - [%p]"));
    QVERIFY(!window()->property("navigationAllowed").toBool());
    QTest::keyClick(window(), Qt::Key_Escape);
    QTRY_VERIFY(!help->property("visible").toBool());
    QVERIFY(window()->property("navigationAllowed").toBool());
}

// A format that fails shows the document's message beneath the editor while
// the panel is expanded; collapsing hides it and hands the focus on.
void TestMetaViews::failingFormatShowsTheErrorWhileExpanded()
{
    start(false, mp3_);
    QQuickItem* panel = item("filenamePanel");
    QQuickItem* errorLine = item("filenameErrorLine");
    QVERIFY(errorLine && !errorLine->isVisible());
    click(item("filenameOptionsButton"));
    QQuickItem* editor = item("filenameFormat");
    typeInto(editor, QStringLiteral("%a $ %t"));
    QVERIFY(!document()->filenameError().isEmpty());
    QCOMPARE(item("filenamePreview")->property("text").toString(), QString());
    QTRY_VERIFY(errorLine->isVisible());
    QCOMPARE(errorLine->property("text").toString(), document()->filenameError());

    // Collapsed with the keyboard in the editor: the options button takes it.
    QVERIFY(editor->hasActiveFocus());
    panel->setProperty("expanded", false);
    QTRY_VERIFY(item("filenameOptionsButton")->hasActiveFocus());
    QVERIFY(!errorLine->isVisible());
    QVERIFY(!editor->isVisible());
    QVERIFY(item("filenamePreview")->isVisible());

    // A working format again: the error goes, the preview comes back.
    click(item("filenameOptionsButton"));
    typeInto(editor, QStringLiteral("%t"));
    QTRY_VERIFY(!errorLine->isVisible());
    QCOMPARE(item("filenamePreview")->property("text").toString(), QStringLiteral("Night Drive.mp3"));
}

// Every keystroke is offered to the document, which keeps codes upper-case
// and refuses what is not a letter or digit; the field shows what it holds.
void TestMetaViews::providerKeystrokesAreStagedOrRefused()
{
    start(false, mp3_);
    QQuickItem* field = item("karaokeProviderField");
    QQuickItem* name = item("karaokeProviderName");
    QVERIFY(field && name);
    QCOMPARE(field->property("text").toString(), QString());
    QCOMPARE(name->property("text").toString(), QStringLiteral("Optional"));
    QVERIFY(!field->property("readOnly").toBool());
    click(field);
    QTRY_VERIFY(field->hasActiveFocus());

    const struct {
        Qt::Key key;
        const char* text;  // the field afterwards, and the document's code
        const char* name;
    } steps[] = {
        {Qt::Key_S, "S", "Custom code"},
        {Qt::Key_C, "SC", "Sound Choice"},
        {Qt::Key_Minus, "SC", "Sound Choice"},  // refused
        {Qt::Key_X, "SCX", "Custom code"},
        {Qt::Key_Q, "SCX", "Custom code"},  // a fourth character does not fit
    };
    for (const auto& step : steps) {
        QTest::keyClick(window(), step.key);
        QCOMPARE(field->property("text").toString(), QString::fromLatin1(step.text));
        QCOMPARE(document()->karaokeProvider(), QString::fromLatin1(step.text));
        QCOMPARE(name->property("text").toString(), QString::fromLatin1(step.name));
    }
    QVERIFY(document()->modifiedFields().contains(QStringLiteral("custom:KARAOKE_PROVIDER")));

    // The refusal said why.
    QTest::keyClick(window(), Qt::Key_Backspace);
    QTest::keyClick(window(), Qt::Key_Period);
    QCOMPARE(field->property("text").toString(), QStringLiteral("SC"));
    QCOMPARE(document()->error(), QStringLiteral("Use 1–3 letters or digits. The accepted draft was preserved."));

    // Emptying the field removes the code.
    QTest::keyClick(window(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(window(), Qt::Key_Backspace);
    QCOMPARE(document()->karaokeProvider(), QString());
    QCOMPARE(name->property("text").toString(), QStringLiteral("Optional"));
    QVERIFY(!document()->dirty());
}

void TestMetaViews::providerSearchAndUse()
{
    start(false, mp3_);
    click(item("chooseKaraokeProvider"));
    QObject* help = find("karaokeProviderHelp");
    QTRY_VERIFY(help->property("opened").toBool());
    QCOMPARE(help->property("title").toString(), QStringLiteral("Choose a Karaoke Provider"));
    QCOMPARE(item("karaokeProviderHelpTabs")->property("currentIndex").toInt(), 1);
    QQuickItem* search = item("providerCodeSearch");
    QTRY_VERIFY(search->hasActiveFocus());
    QVERIFY(!window()->property("navigationAllowed").toBool());
    QQuickItem* list = item("providerCodeList");
    QCOMPARE(list->property("count").toInt(), 37);

    const struct {
        const char* typed;
        QStringList codes;
    } searches[] = {
        {"karaoke", {"DK", "SBI", "KV", "EZK", "ASK", "CKA", "KCD", "SRY", "KMD", "BKD"}},
        {"SOUND choice", {"SC"}},
        {"dam", {"DAM"}},  // name and code alike
        {" sunfly ", {"SF"}},  // spaces around the text do not count
        {"zzz", {}},
    };
    const QString nothing = QStringLiteral("No matching provider. You can enter your own 1–3 character code.");
    for (const auto& searched : searches) {
        QTest::keyClick(window(), Qt::Key_A, Qt::ControlModifier);
        fixtures::typeText(window(), QString::fromLatin1(searched.typed));
        QTRY_COMPARE(list->property("count").toInt(), searched.codes.size());
        QStringList shown;
        for (const QVariant& entry : list->property("model").toList())
            shown.append(entry.toMap().value("code").toString());
        QCOMPARE(shown, searched.codes);
        bool emptyNoteShown = false;
        for (QQuickItem* child : list->childItems())
            if (child->property("text").toString() == nothing)
                emptyNoteShown = child->isVisible();
        QCOMPARE(emptyNoteShown, searched.codes.isEmpty());
    }

    QTest::keyClick(window(), Qt::Key_A, Qt::ControlModifier);
    fixtures::typeText(window(), QStringLiteral("sunfly"));
    QTRY_COMPARE(list->property("count").toInt(), 1);

    // While a job runs nothing can be used.
    QQuickItem* use = item("useProvider_SF");
    QVERIFY(use && use->isVisible());
    document()->setExternalBusy(true);
    QVERIFY(!use->isEnabled());
    QVERIFY(!item("chooseKaraokeProvider")->isEnabled());
    document()->setExternalBusy(false);
    QVERIFY(use->isEnabled());
    click(use);
    QTRY_VERIFY(!help->property("visible").toBool());
    QCOMPARE(document()->karaokeProvider(), QStringLiteral("SF"));
    QCOMPARE(item("karaokeProviderField")->property("text").toString(), QStringLiteral("SF"));
    QVERIFY(window()->property("navigationAllowed").toBool());

    // For reading: the guide, no Use buttons, and Escape changes nothing.
    click(item("karaokeProviderHelpButton"));
    QTRY_VERIFY(help->property("opened").toBool());
    QCOMPARE(help->property("title").toString(), QStringLiteral("Karaoke Provider help"));
    QCOMPARE(item("karaokeProviderHelpTabs")->property("currentIndex").toInt(), 0);
    QTRY_VERIFY(item("providerHelpDone")->hasActiveFocus());
    QVERIFY(!item("useProvider_SC")->isVisible());
    QVERIFY(buttonWithText(QStringLiteral("Done")));
    QTest::keyClick(window(), Qt::Key_Escape);
    QTRY_VERIFY(!help->property("visible").toBool());
    QCOMPARE(document()->karaokeProvider(), QStringLiteral("SF"));
}

namespace {

// The link of a card labelled `text` ("Source ↗" or "Code evidence ↗").
QQuickItem* cardLink(QQuickItem* card, const QString& text)
{
    QList<QQuickItem*> pending{card};
    while (!pending.isEmpty()) {
        QQuickItem* candidate = pending.takeFirst();
        if (candidate->inherits("QQuickAbstractButton") && candidate->property("text").toString() == text)
            return candidate;
        pending.append(candidate->childItems());
    }
    return nullptr;
}

// The cards of the code list, by code.
QMap<QString, QQuickItem*> codeCards(QQuickItem* list)
{
    QMap<QString, QQuickItem*> cards;
    auto* content = qvariant_cast<QQuickItem*>(list->property("contentItem"));
    for (QQuickItem* child : content->childItems()) {
        const QVariantMap entry = child->property("modelData").toMap();
        if (!entry.isEmpty())
            cards.insert(entry.value("code").toString(), child);
    }
    return cards;
}

}  // namespace

// A card offers "Source ↗" for an entry with a source and "Code evidence ↗"
// only where the evidence is another page; each asks the desktop to open
// exactly its address. An entry without a source offers no link.
void TestMetaViews::providerLinksOpenTheirAddresses()
{
    start(false, mp3_);
    click(item("chooseKaraokeProvider"));
    QObject* help = find("karaokeProviderHelp");
    QTRY_VERIFY(help->property("opened").toBool());
    QQuickItem* list = item("providerCodeList");
    const QVariantList providers = document()->karaokeProviders();
    QTRY_COMPARE(codeCards(list).size(), providers.size());
    QVERIFY(QQuickTest::qWaitForPolish(window(), 60000));

    // Every card against its entry; one entry of each kind is kept for the presses.
    const QString source = QStringLiteral("Source ↗");
    const QString evidence = QStringLiteral("Code evidence ↗");
    const QMap<QString, QQuickItem*> cards = codeCards(list);
    QVariantMap withEvidence;
    QVariantMap sourceOnly;
    QVariantMap withoutLinks;
    for (const QVariant& value : providers) {
        const QVariantMap entry = value.toMap();
        const QString code = entry.value("code").toString();
        const QString sourceAddress = entry.value("source").toString();
        const QString evidenceAddress = entry.value("evidence").toString();
        const bool hasSource = !sourceAddress.isEmpty();
        const bool hasEvidence = !evidenceAddress.isEmpty() && evidenceAddress != sourceAddress;
        QQuickItem* sourceLink = cardLink(cards.value(code), source);
        QQuickItem* evidenceLink = cardLink(cards.value(code), evidence);
        QVERIFY2(sourceLink && evidenceLink, qPrintable(code));
        QVERIFY2(sourceLink->isVisible() == hasSource, qPrintable(code));
        QVERIFY2(evidenceLink->isVisible() == hasEvidence, qPrintable(code));
        QVariantMap& kept = hasEvidence ? withEvidence : hasSource ? sourceOnly : withoutLinks;
        if (kept.isEmpty())
            kept = entry;
    }
    QVERIFY(!withEvidence.isEmpty());
    QVERIFY(!sourceOnly.isEmpty());
    QVERIFY(!withoutLinks.isEmpty());

    for (const QVariantMap& entry : {withEvidence, sourceOnly, withoutLinks}) {
        const QString code = entry.value("code").toString();
        searchCodes(entry.value("name").toString());
        QTRY_VERIFY2(list->property("count").toInt() >= 1, qPrintable(code));
        QQuickItem* card = codeCards(list).value(code);
        QVERIFY2(card, qPrintable(code));
        QVERIFY(QQuickTest::qWaitForPolish(window(), 60000));
        QList<QUrl> expected;
        for (const auto& [label, member] : {std::pair{source, "source"}, std::pair{evidence, "evidence"}}) {
            QQuickItem* link = cardLink(card, label);
            if (!link->isVisible())
                continue;
            click(link);
            expected.append(QUrl(entry.value(member).toString()));
            QTRY_COMPARE(links_.urls.size(), expected.size());
            QCOMPARE(links_.urls.last().toString(), entry.value(member).toString());
        }
        QCOMPARE(links_.urls, expected);
        links_.urls.clear();
        QVERIFY(help->property("visible").toBool());
    }
}

void TestMetaViews::codesPageTakesTheTyping_data()
{
    QTest::addColumn<bool>("keyboard");
    QTest::newRow("keyboard") << true;
    QTest::newRow("mouse") << false;
}

// Choosing "Provider codes" from the guide, with Tab and Space or with a
// click, leaves the cursor in the search field: what is typed next searches.
void TestMetaViews::codesPageTakesTheTyping()
{
    QFETCH(bool, keyboard);
    start(false, mp3_);
    QObject* help = find("karaokeProviderHelp");
    QQuickItem* tabs = item("karaokeProviderHelpTabs");
    QQuickItem* search = item("providerCodeSearch");
    click(item("karaokeProviderHelpButton"));
    QTRY_VERIFY(help->property("opened").toBool());
    QTRY_VERIFY(item("providerHelpDone")->hasActiveFocus());
    QCOMPARE(tabs->property("currentIndex").toInt(), 0);
    QQuickItem* codesTab = buttonWithText(QStringLiteral("Provider codes"));
    QVERIFY(codesTab);
    if (keyboard) {
        for (int presses = 0; presses < 12 && !codesTab->hasActiveFocus(); ++presses)
            QTest::keyClick(window(), Qt::Key_Tab);
        QVERIFY(codesTab->hasActiveFocus());
        QTest::keyClick(window(), Qt::Key_Space);
    } else {
        click(codesTab);
    }
    QTRY_COMPARE(tabs->property("currentIndex").toInt(), 1);
    QTRY_VERIFY(search->hasActiveFocus());
    fixtures::typeText(window(), QStringLiteral("sunfly"));
    QCOMPARE(search->property("text").toString(), QStringLiteral("sunfly"));
    QTRY_COMPARE(item("providerCodeList")->property("count").toInt(), 1);
    QTest::keyClick(window(), Qt::Key_Escape);
    QTRY_VERIFY(!help->property("visible").toBool());
}

// A provider value that is no code stays as it is: the field is read-only,
// Choose… is off and the warning says why; the guide still opens.
void TestMetaViews::unwritableProviderIsReadOnly()
{
    start(false, flac_);
    QVERIFY(!document()->karaokeProviderWritable());
    QQuickItem* field = item("karaokeProviderField");
    QVERIFY(field->property("readOnly").toBool());
    QVERIFY(!item("chooseKaraokeProvider")->isEnabled());
    const QString warning = document()->karaokeProviderWarning();
    QVERIFY(!warning.isEmpty());
    QQuickItem* warningLine = nullptr;
    QList<QQuickItem*> pending{window()->contentItem()};
    while (!pending.isEmpty()) {
        QQuickItem* candidate = pending.takeFirst();
        if (candidate->property("text").toString() == warning)
            warningLine = candidate;
        pending.append(candidate->childItems());
    }
    QVERIFY(warningLine && warningLine->isVisible());

    click(field);
    QTest::keyClick(window(), Qt::Key_K);
    QCOMPARE(field->property("text").toString(), QString());
    QVERIFY(!document()->dirty());

    click(item("karaokeProviderHelpButton"));
    QObject* help = find("karaokeProviderHelp");
    QTRY_VERIFY(help->property("opened").toBool());
    click(item("providerHelpDone"));
    QTRY_VERIFY(!help->property("visible").toBool());
}

void TestMetaViews::missingTagsCheckAndEdit()
{
    // Without a file nothing is missing.
    start(false, QString());
    QObject* dialog = find("missingTagsDialog");
    QVERIFY(dialog);
    QVERIFY(QMetaObject::invokeMethod(dialog, "open"));
    QTRY_VERIFY(dialog->property("opened").toBool());
    QCOMPARE(item("missingTagsSummary")->property("text").toString(), QStringLiteral("All 6 common tags are filled."));
    QVERIFY(!item("missingTagEdit_title")->isVisible());
    QTest::keyClick(window(), Qt::Key_Escape);
    QTRY_VERIFY(!dialog->property("visible").toBool());
    session_.reset();

    start(false, mp3_);
    dialog = find("missingTagsDialog");
    QSignalSpy edits(dialog, SIGNAL(editRequested(QString)));
    const auto openCheck = [this, dialog] {
        click(item("metadataToolsButton"));
        QObject* menu = find("metadataToolsMenu");
        QTRY_VERIFY(menu->property("opened").toBool());
        click(item("metadataCheckMissingTags"));
        QTRY_VERIFY(dialog->property("opened").toBool());
        QTRY_VERIFY(item("missingTagsDone")->hasActiveFocus());
    };
    openCheck();
    QVERIFY(!window()->property("navigationAllowed").toBool());
    QCOMPARE(item("missingTagsSummary")->property("text").toString(),
             QStringLiteral("4 of 6 common tags are blank in this draft."));
    for (const char* present : {"missingTagEdit_album", "missingTagEdit_year", "missingTagEdit_track",
                                "missingTagEdit_genre"})
        QVERIFY2(item(present) && item(present)->isVisible(), present);
    QVERIFY(!item("missingTagEdit_title")->isVisible());
    QVERIFY(!item("missingTagEdit_artist")->isVisible());
    QTest::keyClick(window(), Qt::Key_Escape);
    QTRY_VERIFY(!dialog->property("visible").toBool());
    QVERIFY(!document()->dirty());

    // A title of blanks counts as missing; the check reads the draft.
    typeInto(item("titleField"), QStringLiteral("   "));
    openCheck();
    QCOMPARE(item("missingTagsSummary")->property("text").toString(),
             QStringLiteral("5 of 6 common tags are blank in this draft."));
    QVERIFY(item("missingTagEdit_title")->isVisible());
    document()->setExternalBusy(true);
    QVERIFY(!item("missingTagEdit_genre")->isEnabled());
    document()->setExternalBusy(false);
    QVERIFY(item("missingTagEdit_genre")->isEnabled());
    click(item("missingTagsDone"));
    QTRY_VERIFY(!dialog->property("visible").toBool());
    QCOMPARE(edits.count(), 0);

    // Edit closes the check and puts the keyboard in the field, in view.
    openCheck();
    click(item("missingTagEdit_genre"));
    QTRY_VERIFY(!dialog->property("visible").toBool());
    QQuickItem* genre = item("genreField");
    QTRY_VERIFY(genre->hasActiveFocus());
    QCOMPARE(edits.count(), 1);
    QCOMPARE(edits.first().first().toString(), QStringLiteral("genre"));
    QQuickItem* scroll = item("metaScroll");
    const qreal top = genre->mapToScene(QPointF(0, 0)).y();
    const qreal viewTop = scroll->mapToScene(QPointF(0, 0)).y();
    QVERIFY(top >= viewTop && top + genre->height() <= viewTop + scroll->height());
    fixtures::typeText(window(), QStringLiteral("Synthwave"));
    QCOMPARE(document()->fields().value("genre").toString(), QStringLiteral("Synthwave"));
    openCheck();
    QCOMPARE(item("missingTagsSummary")->property("text").toString(),
             QStringLiteral("4 of 6 common tags are blank in this draft."));
    QTest::keyClick(window(), Qt::Key_Escape);
    QTRY_VERIFY(!dialog->property("visible").toBool());
    QCOMPARE(edits.count(), 1);
}

void TestMetaViews::compositionIsStagedWhenCommitted_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("staged");  // what the document holds afterwards
    QTest::newRow("filename template") << "filenameFormat" << "%a - %t%y";
    QTest::newRow("provider code") << "karaokeProviderField" << "SF";
}

// While an input method composes nothing is staged; the committed text is.
void TestMetaViews::compositionIsStagedWhenCommitted()
{
    QFETCH(QString, field);
    QFETCH(QString, staged);
    start(false, mp3_);
    const bool filename = field == QLatin1String("filenameFormat");
    if (filename)
        click(item("filenameOptionsButton"));
    const auto held = [this, filename] {
        return filename ? document()->filenameFormat() : document()->karaokeProvider();
    };
    const QString before = held();
    QQuickItem* editor = item(field.toLatin1().constData());
    click(editor);
    QTRY_VERIFY(editor->hasActiveFocus());
    QTest::keyClick(window(), Qt::Key_End);

    const QString composed = filename ? QStringLiteral("%y") : QStringLiteral("sf");
    for (int length = 1; length <= composed.size(); ++length) {
        QInputMethodEvent preedit(composed.left(length), {});
        QCoreApplication::sendEvent(window()->focusObject(), &preedit);
        QVERIFY(editor->property("inputMethodComposing").toBool());
        QCOMPARE(held(), before);
    }
    QInputMethodEvent commit;
    commit.setCommitString(composed);
    QCoreApplication::sendEvent(window()->focusObject(), &commit);
    QVERIFY(!editor->property("inputMethodComposing").toBool());
    QCOMPARE(held(), staged);
    QCOMPARE(editor->property("text").toString(), staged);
}

// Tab and Ctrl+Tab in the comment move the focus on instead of typing a tab
// into the draft; Tab goes on from there to the footer's Save Copy….
void TestMetaViews::commentTabMovesTheFocusOn_data()
{
    QTest::addColumn<int>("modifiers");
    QTest::newRow("Tab") << int(Qt::NoModifier);
    QTest::newRow("Ctrl+Tab") << int(Qt::ControlModifier);
}

void TestMetaViews::commentTabMovesTheFocusOn()
{
    QFETCH(int, modifiers);
    start(false, mp3_);
    QQuickItem* comment = item("commentField");
    QVERIFY(comment);
    click(comment);
    QTRY_VERIFY(comment->hasActiveFocus());
    fixtures::typeText(window(), QStringLiteral("Liner"));
    QTRY_COMPARE(document()->fields().value(QStringLiteral("comment")).toString(), QStringLiteral("Liner"));

    QTest::keyClick(window(), Qt::Key_Tab, Qt::KeyboardModifiers(modifiers));
    QTRY_VERIFY(!comment->hasActiveFocus());
    QCOMPARE(comment->property("text").toString(), QStringLiteral("Liner"));
    QCOMPARE(document()->fields().value(QStringLiteral("comment")).toString(), QStringLiteral("Liner"));
    QQuickItem* focused = window()->activeFocusItem();
    QVERIFY(focused && focused != window()->contentItem() && focused->activeFocusOnTab());

    QQuickItem* save = item("saveCopyButton");
    QVERIFY(save && save->isEnabled());
    for (int presses = 0; presses < 40 && !save->hasActiveFocus(); ++presses)
        QTest::keyClick(window(), Qt::Key_Tab);
    QVERIFY(save->hasActiveFocus());
}

// In the smallest window, Tab and Shift+Tab through the credits fields
// scroll each field they reach into view: in the section's own scroll area
// and in the page around it.
void TestMetaViews::tabKeepsTheFocusedFieldInView()
{
    start(false, mp3_);
    window()->resize(800, 640);
    QQuickItem* page = item("metaScroll");
    QVERIFY(page);
    QVERIFY(QMetaObject::invokeMethod(find("metadataPanel"), "showSection", Q_ARG(QVariant, 1)));
    QQuickItem* first = item("albumArtistField");
    QTRY_VERIFY(first && first->isVisible());
    QVERIFY(QQuickTest::qWaitForPolish(window(), 60000));
    click(first);
    QTRY_VERIFY(first->hasActiveFocus());

    // The focused item lies inside every scrolling view around it, up to the page.
    const auto inView = [page](QQuickItem* focused) {
        const QRectF shown = focused->mapRectToScene(QRectF(0, 0, focused->width(), focused->height()));
        for (QQuickItem* at = focused->parentItem(); at; at = at->parentItem()) {
            if (at->inherits("QQuickFlickable")) {
                const QRectF view = at->mapRectToScene(QRectF(0, 0, at->width(), at->height()));
                if (shown.top() < view.top() - 0.5 || shown.bottom() > view.bottom() + 0.5)
                    return false;
            }
            if (at == page)
                return true;
        }
        return false;
    };
    const auto onThePage = [page](QQuickItem* focused) {
        for (QQuickItem* at = focused; at; at = at->parentItem())
            if (at == page)
                return true;
        return false;
    };
    int reached = 0;
    for (const Qt::KeyboardModifier direction : {Qt::NoModifier, Qt::ShiftModifier}) {
        for (int presses = 0; presses < 15; ++presses) {
            QQuickItem* before = window()->activeFocusItem();
            QTest::keyClick(window(), Qt::Key_Tab, direction);
            QTRY_VERIFY(window()->activeFocusItem() != before);
            QQuickItem* focused = window()->activeFocusItem();
            if (!onThePage(focused))
                break;
            ++reached;
            QTRY_VERIFY2(inView(focused), qPrintable(focused->objectName()));
        }
    }
    QVERIFY(reached >= 20);
}

void TestMetaViews::headerWholeAtEveryTextSize_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("adjustment");
    QTest::addColumn<int>("workspace");
    for (const int adjustment : {12, 4, -4}) {
        const QByteArray text = adjustment == 12 ? "largest text" : adjustment == 4 ? "default text" : "smallest text";
        QTest::newRow(text + ", smallest window") << QSize(800, 640) << adjustment << 1;
        QTest::newRow(text + ", large window") << QSize(1440, 900) << adjustment << 1;
    }
    // The Files workspace (its rail the widest, with its button) and Audio.
    for (const int workspace : {2, 0}) {
        const QByteArray name = workspace == 2 ? "Files, " : "Audio, ";
        QTest::newRow(name + "largest text, smallest window") << QSize(800, 640) << 12 << workspace;
        QTest::newRow(name + "largest text, large window") << QSize(1440, 900) << 12 << workspace;
    }
}

// At the largest and the smallest text the window offers (Zoom In and Zoom
// Out to their ends), beside the rail of two files: the window's header, the
// Meta card's header, the filename panel's button, the footer's commands and
// the rail's texts each in sight and whole, and the page tabs clear of each
// other; in Files its panel's texts and controls across the window whole and
// its actions in sight, and in Audio its panel's texts within their places.
void TestMetaViews::headerWholeAtEveryTextSize()
{
    QFETCH(QSize, size);
    QFETCH(int, adjustment);
    QFETCH(int, workspace);
    start(false, mp3_);
    const QString second = QFileInfo(document()->filePath()).dir().filePath(
        QStringLiteral("A Rather Long Second Song Title (Extended Karaoke Mix).mp3"));
    QVERIFY(QFile::copy(mp3_, second));
    const QString first = document()->filePath();
    session_->openFiles({QUrl::fromLocalFile(first), QUrl::fromLocalFile(second)});
    AudioDocument* opening = document();
    QVERIFY(QTest::qWaitFor([opening, first] { return opening->files().size() == 2 && opening->loaded()
                                                      && !opening->busy() && opening->filePath() == first; },
                            30000));
    window()->setProperty("workspaceIndex", workspace);
    document()->setSetting(QStringLiteral("fontAdjustment"), adjustment);
    window()->resize(size);
    QTRY_COMPARE(window()->size(), size);
    QQuickItem* rail = item("fileRail");
    QTRY_VERIFY(rail->width() >= 208 && rail->width() == rail->property("openWidth").toReal());
    QVERIFY(QQuickTest::qWaitForPolish(window(), 60000));
    QVERIFY(fixtures::waitForFrame(window()));
    const QString row = QString::fromLatin1(QTest::currentDataTag());
    shot(QStringLiteral("text-size-%1.png").arg(row).replace(QLatin1Char(' '), QLatin1Char('-')).remove(QLatin1Char(',')));

    // A control is whole when it is as wide as it asks and its text (its
    // content item's) is as wide as it asks.
    const auto whole = [](QQuickItem* control) {
        auto* content = control->property("contentItem").value<QQuickItem*>();
        return control->width() >= control->implicitWidth() - 0.5
               && (!content || content->width() >= content->implicitWidth() - 0.5);
    };
    QList<QQuickItem*> header{item("workspaceTabs"), item("windowMenuBar"), item("openButton"),
                              buttonWithText(QStringLiteral("•••"))};
    QList<QQuickItem*> card;
    QList<QQuickItem*> others;
    if (workspace == 1) {
        card = {item("metadataFieldsTab"), item("metadataArtworkTab"), item("metadataLyricsTab"),
                item("metadataMoreButton"), item("metadataToolsButton")};
        others = {buttonWithText(QStringLiteral("Format ▾")), buttonWithText(QStringLiteral("Write Metadata")),
                  buttonWithText(QStringLiteral("Save Copy…"))};
    } else if (workspace == 2) {
        others = {item("railBatchButton"), item("undoNamesButton"), item("applyNamesButton")};
    }
    // The header follows the rail and the new text size a few frames later
    // where the machine is busy (the rail's width is animated): each control
    // is waited for until it stands in sight and whole.
    for (const QList<QQuickItem*>* group : {&header, &card, &others}) {
        for (QQuickItem* control : *group) {
            QVERIFY(control);
            const QString name = control->objectName().isEmpty() ? control->property("text").toString()
                                                                 : control->objectName();
            QTRY_VERIFY2_WITH_TIMEOUT(fixtures::inSight(control), qPrintable(name), 10000);
            QTRY_VERIFY2_WITH_TIMEOUT(whole(control), qPrintable(name), 10000);
        }
    }
    QVERIFY2(fixtures::overlap(header).isEmpty(), qPrintable(fixtures::overlap(header)));
    if (workspace == 2)
        checkFilesPanel();
    else if (workspace == 0)
        checkAudioPanelTexts();
    else
        checkMetaCard(card);
    if (!QTest::currentTestFailed())
        checkRail();
}

// The Meta card at the text size of the row: the file's label, its tabs and
// the inspector beside it.
void TestMetaViews::checkMetaCard(QList<QQuickItem*> card)
{
    const QString first = document()->filePath();
    // The file's label keeps "Editing:" whole and the ends of the name.
    QQuickItem* editing = item("metadataFileLabel");
    QVERIFY(fixtures::inSight(editing));
    const QString label = editing->property("text").toString();
    const QString name = QFileInfo(first).fileName();
    QVERIFY2(label.startsWith(QStringLiteral("Editing: ")) && !label.startsWith(QStringLiteral("Editing: …"))
                 && fixtures::keepsItsEnds(editing, QStringLiteral("Editing: ") + name)
                 && editing->property("contentWidth").toReal() <= editing->width() + 0.5,
             qPrintable(label));
    card.append(editing);
    QVERIFY2(fixtures::overlap(card).isEmpty(), qPrintable(fixtures::overlap(card)));
    // The card's tabs: the label of each inside its tab.
    for (const char* name : {"metadataFieldsTab", "metadataArtworkTab", "metadataLyricsTab"}) {
        auto* label = item(name)->property("contentItem").value<QQuickItem*>();
        QVERIFY2(label->property("contentWidth").toReal() <= label->width() + 0.5, name);
    }

    // Where the inspector stands beside the card, its labels and values
    // apart, each within its own place.
    if (QQuickItem* inspector = item("inspectorPanel"); inspector && inspector->isVisible()) {
        QList<QQuickItem*> shown;
        QList<QQuickItem*> pendingTexts{inspector};
        while (!pendingTexts.isEmpty()) {
            QQuickItem* candidate = pendingTexts.takeFirst();
            if (!candidate->isVisible())
                continue;
            if (candidate->inherits("QQuickText") && !candidate->property("text").toString().isEmpty()) {
                shown.append(candidate);
                QVERIFY2(candidate->property("contentWidth").toReal() <= candidate->width() + 0.5,
                         qPrintable(candidate->property("text").toString()));
            }
            pendingTexts.append(candidate->childItems());
        }
        QVERIFY(shown.size() > 8);
        QVERIFY2(fixtures::overlap(shown).isEmpty(), qPrintable(fixtures::overlap(shown)));
    }
}

// The Files panel at the text size of the row: every text and control shown
// (those of the page, which scrolls down, too) lies across the window and
// across what clips it, each text whole within its place (a path elided in
// its middle aside; the hints inside empty fields are no texts a user
// needs), and the rename actions with their note in sight, clear of each
// other.
void TestMetaViews::checkFilesPanel()
{
    const auto across = [](QQuickItem* shown) {
        const QRectF rect = fixtures::sceneRect(shown);
        const auto holds = [&rect](qreal left, qreal right) {
            return rect.left() >= left - 0.5 && rect.right() <= right + 0.5;
        };
        if (!holds(0, shown->window()->width()))
            return false;
        for (QQuickItem* at = shown->parentItem(); at; at = at->parentItem()) {
            const QRectF clip = at->mapRectToScene(at->clipRect());
            if (at->clip() && !holds(clip.left(), clip.right()))
                return false;
        }
        return true;
    };
    // On each page of rules.
    QQuickItem* panel = item("filesPanel");
    for (const int page : {0, 1, 2}) {
        panel->setProperty("ruleTab", page);
        QVERIFY(QQuickTest::qWaitForPolish(window(), 60000));
        QList<QQuickItem*> pending{panel};
        int texts = 0;
        while (!pending.isEmpty()) {
            QQuickItem* candidate = pending.takeFirst();
            if (!candidate->isVisible() || candidate->inherits("QQuickPlaceholderText"))
                continue;
            pending.append(candidate->childItems());
            const bool text = (candidate->inherits("QQuickText") || candidate->inherits("QQuickTextInput"))
                              && !candidate->property("text").toString().isEmpty();
            if (!text && !candidate->inherits("QQuickControl"))
                continue;
            const QString name = QStringLiteral("page %1: %2").arg(page).arg(
                candidate->objectName().isEmpty() ? candidate->property("text").toString() : candidate->objectName());
            QVERIFY2(across(candidate), qPrintable(name));
            if (!text)
                continue;
            ++texts;
            if (candidate->property("elide").toInt() != Qt::ElideMiddle)
                QVERIFY2(!candidate->property("truncated").toBool(), qPrintable(name));
            QVERIFY2(candidate->property("contentWidth").toReal() <= candidate->width() + 0.5, qPrintable(name));
            // A line of input (a selector's text too) within its height.
            if (candidate->inherits("QQuickTextInput"))
                QVERIFY2(candidate->property("contentHeight").toReal() <= candidate->height() + 0.5,
                         qPrintable(name));
        }
        QVERIFY(texts >= 15);
    }
    QList<QQuickItem*> actions{item("renameWorkNote"), item("undoNamesButton"), item("applyNamesButton")};
    for (QQuickItem* action : actions)
        QVERIFY2(fixtures::inSight(action), qPrintable(action->objectName()));
    QVERIFY2(fixtures::overlap(actions).isEmpty(), qPrintable(fixtures::overlap(actions)));
}

// The texts of the Audio panel each within their place, a text elided to its
// place aside.
void TestMetaViews::checkAudioPanelTexts()
{
    QList<QQuickItem*> pending{item("audioPanel")};
    int texts = 0;
    while (!pending.isEmpty()) {
        QQuickItem* candidate = pending.takeFirst();
        if (!candidate->isVisible())
            continue;
        pending.append(candidate->childItems());
        if (!candidate->inherits("QQuickText") || candidate->property("text").toString().isEmpty()
            || candidate->property("elide").toInt() != Qt::ElideNone)
            continue;
        ++texts;
        QVERIFY2(candidate->property("contentWidth").toReal() <= candidate->width() + 0.5,
                 qPrintable(candidate->property("text").toString()));
    }
    QVERIFY(texts >= 10);
}

// Every text of the rail is in sight, none cut; of the list's rows (it
// scrolls), those of the current file.
void TestMetaViews::checkRail()
{
    QQuickItem* rail = item("fileRail");
    QQuickItem* list = item("fileList");
    auto* current = list->property("currentItem").value<QQuickItem*>();
    QVERIFY(current);
    QList<QQuickItem*> pending{rail};
    int texts = 0;
    while (!pending.isEmpty()) {
        QQuickItem* candidate = pending.takeFirst();
        const bool otherRow = list->isAncestorOf(candidate) && candidate != current
                              && !current->isAncestorOf(candidate) && !candidate->isAncestorOf(current);
        if (!candidate->isVisible() || otherRow)
            continue;
        if (candidate->inherits("QQuickText") && !candidate->property("text").toString().isEmpty()) {
            ++texts;
            const QString text = candidate->property("text").toString();
            QVERIFY2(fixtures::inSight(candidate), qPrintable(text));
            QVERIFY2(!candidate->property("truncated").toBool(), qPrintable(text));
            QVERIFY2(candidate->property("contentWidth").toReal() <= candidate->width() + 0.5, qPrintable(text));
            QVERIFY2(candidate->property("contentHeight").toReal() <= candidate->height() + 0.5, qPrintable(text));
        }
        pending.append(candidate->childItems());
    }
    // Its title, count, the current row's name and state and the hint; where
    // it selects for a batch, its count of selected files and its button.
    QVERIFY(texts >= (rail->property("selectionMode").toBool() ? 6 : 5));
}

void TestMetaViews::screenshots()
{
    start(false, mp3_);
    QVERIFY(document()->setKaraokeProvider(QStringLiteral("SC")));
    click(item("filenameOptionsButton"));
    chooseIndex(item("formatPresetPicker"), 6);
    QCOMPARE(item("filenamePreview")->property("text").toString(), QStringLiteral("Mara Quell - Night Drive [SC].mp3"));
    window()->contentItem()->forceActiveFocus();
    QVERIFY(!shot(QStringLiteral("meta-filename-panel.png")).isEmpty());

    click(item("chooseKaraokeProvider"));
    QObject* help = find("karaokeProviderHelp");
    QTRY_VERIFY(help->property("opened").toBool());
    QVERIFY(!shot(QStringLiteral("provider-code-reference.png")).isEmpty());
    QTest::keyClick(window(), Qt::Key_Escape);
    QTRY_VERIFY(!help->property("visible").toBool());

    click(item("karaokeProviderHelpButton"));
    QTRY_VERIFY(help->property("opened").toBool());
    QVERIFY(!shot(QStringLiteral("provider-guide.png")).isEmpty());
    QTest::keyClick(window(), Qt::Key_Escape);
    QTRY_VERIFY(!help->property("visible").toBool());

    click(item("metadataToolsButton"));
    QTRY_VERIFY(find("metadataToolsMenu")->property("opened").toBool());
    click(item("metadataCheckMissingTags"));
    QObject* dialog = find("missingTagsDialog");
    QTRY_VERIFY(dialog->property("opened").toBool());
    QVERIFY(!shot(QStringLiteral("missing-tags.png")).isEmpty());
}

QTEST_MAIN(TestMetaViews)
#include "tst_meta_views.moc"
