// The window's file dialogs answered as a user does, each sequence twice in a
// row in one running window: Save copy, Export Audio, Add Artwork (one
// existing file), Open Audio (several files) and the bundle folder. Every
// dialog is driven through its real widgets (keys into the name field,
// clicks on the list and buttons); the window stays alive and each answer
// is the file the user chose. A dialog opened again starts as the first did,
// and a closed one leaves nothing on screen; those cases each run in a
// program of their own. The lists that open from a dialog show in its
// colours, and the structure check's Choose File… offers the audio files of
// Open Audio… and every file.

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QPointer>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeView>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include "bundle_session/bundle_session.h"
#include "dialog_fixtures.h"
#include "document_fixtures.h"
#include "document/audio_document.h"
#include "editor/audio_editor.h"
#include "open_fixtures.h"
#include "png_fixtures.h"
#include "shell/startup.h"
#include "window_fixtures.h"

namespace {

// Answers the warnings a file dialog raises for a name it cannot find, with
// their default button, as they show: each runs its own event loop, inside
// the key or click that raised it.
class WarningAnswerer : public QObject {
public:
    WarningAnswerer()
    {
        connect(&poll_, &QTimer::timeout, this, [this] {
            for (QWidget* window : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(window);
                if (!box || !box->isVisible())
                    continue;
                texts.append(box->text());
                if (box->defaultButton())
                    box->defaultButton()->click();
                else
                    box->accept();
            }
        });
        poll_.start(20);
    }

    QStringList texts;

private:
    QTimer poll_;
};

// Exchanges the entry at `name` with the FIFO at `fifo` (renameat2 with
// RENAME_EXCHANGE) over and over while it lives, and meanwhile asks the GUI
// thread for an answer again and again (a queued call). An answer that does
// not come within the bound is a stall: the exchanges stop, and whatever
// waits on the FIFO under either name is let go until the GUI thread
// answers, so that a window caught on the FIFO does not hang the run.
class FifoSwapLoop {
public:
    FifoSwapLoop(const QString& name, const QString& fifo)
        : name_(QFile::encodeName(name)), fifo_(QFile::encodeName(fifo))
    {
        swapper_ = std::thread([this] {
            while (!stopping_ && !stalled_) {
                if (::renameat2(AT_FDCWD, name_.constData(), AT_FDCWD, fifo_.constData(), RENAME_EXCHANGE) == 0)
                    ++swaps_;
                // A short pause between exchanges keeps the folder's watchers
                // from drowning the loaded processors.
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait_for(lock, std::chrono::microseconds(200), [this] { return stopping_.load(); });
            }
        });
        watchdog_ = std::thread([this] { watch(); });
    }

    ~FifoSwapLoop() { stop(); }

    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (swapper_.joinable())
            swapper_.join();
        if (watchdog_.joinable())
            watchdog_.join();
    }

    int swaps() const { return swaps_; }
    bool stalled() const { return stalled_; }

private:
    static constexpr std::chrono::seconds kBound{20};

    void watch()
    {
        while (!stopping_) {
            auto answer = std::make_shared<std::promise<void>>();
            std::future<void> answered = answer->get_future();
            QMetaObject::invokeMethod(qApp, [answer] { answer->set_value(); }, Qt::QueuedConnection);
            const auto asked = std::chrono::steady_clock::now();
            bool late = false;
            while (answered.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
                if (stopping_)
                    return;
                if (std::chrono::steady_clock::now() - asked > kBound) {
                    late = true;
                    break;
                }
            }
            if (late) {
                stalled_ = true;
                const auto letting = std::chrono::steady_clock::now();
                // Once the GUI thread has gone on it may stop the loop
                // before it gets to the call.
                while (!stopping_ && answered.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
                    fixtures::releaseFifo(name_);
                    fixtures::releaseFifo(fifo_);
                    if (std::chrono::steady_clock::now() - letting > 3 * kBound)
                        qFatal("the GUI thread still waits after the FIFO was let go");
                }
            }
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait_for(lock, std::chrono::milliseconds(20), [this] { return stopping_.load(); });
        }
    }

    const QByteArray name_;
    const QByteArray fifo_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> stalled_{false};
    std::atomic<int> swaps_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread swapper_;
    std::thread watchdog_;
};

}  // namespace

class TestFileDialogs : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void exportServesTwiceAfterAnEmptyName();
    void sequencesRunTwice_data();
    void sequencesRunTwice();
    void openDialogsStartEmptyAndActOnTheShownSelection_data();
    void openDialogsStartEmptyAndActOnTheShownSelection();
    void closedDialogLeavesNothingOnScreen_data();
    void closedDialogLeavesNothingOnScreen();
    void detailColumnsShowWhatTheyHold_data();
    void detailColumnsShowWhatTheyHold();
    void popupListsShowInTheDialogColours_data();
    void popupListsShowInTheDialogColours();
    void structureFileChoiceOffersAudioFilesAndAllFiles_data();
    void structureFileChoiceOffersAudioFilesAndAllFiles();
    void proposedCopyNameSavesWithEnterOrSave_data();
    void proposedCopyNameSavesWithEnterOrSave();
    void refusedCopyShowsItsReason_data();
    void refusedCopyShowsItsReason();
    void swappedFifoNeverStopsTheWindow_data();
    void swappedFifoNeverStopsTheWindow();

private:
    QQuickItem* item(const char* name) const;
    bool openSources(const QStringList& paths);
    QFileDialog* openDialog(const QString& kind);
    void openBesideSecondTone(const QString& kind, QPointer<QFileDialog>& dialog);

    QTemporaryDir dir_;
    QString first_;
    QString second_;
    QString picture_;
    std::unique_ptr<sablecrest::EditorSession> session_;
};

void TestFileDialogs::initTestCase()
{
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    // The file dialogs as the program sets them up.
    sablecrest::useThemedFileDialogs();
    sablecrest::useTidyFileDialogs();
    fixtures::installQmlWarningRecorder();
    qputenv("SABLECREST_AUDIO_OUTPUT", "null");
    QVERIFY(dir_.isValid());
    // Qt's file dialog keeps what it last showed (folder, view, columns) in
    // the user's configuration; each run of this program starts without it.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(QDir(dir_.path()).filePath(QStringLiteral("config"))));
    first_ = fixtures::renderLavfi(dir_.path(), QStringLiteral("First Tone.mp3"),
                                   QStringLiteral("sine=frequency=330:duration=8:sample_rate=44100"),
                                   {"-ac", "2", "-c:a", "libmp3lame", "-b:a", "128k"});
    QVERIFY(!first_.isEmpty());
    second_ = fixtures::renderLavfi(dir_.path(), QStringLiteral("Second Tone.mp3"),
                                    QStringLiteral("sine=frequency=440:duration=3:sample_rate=44100"),
                                    {"-ac", "2", "-c:a", "libmp3lame", "-b:a", "128k"});
    QVERIFY(!second_.isEmpty());
    picture_ = QDir(dir_.path()).filePath(QStringLiteral("cover.png"));
    QVERIFY(fixtures::writeAll(picture_, fixtures::solidPng(32, 32)));
    QVERIFY(QDir(dir_.path()).mkpath(QStringLiteral("Plain Folder")));
}

void TestFileDialogs::init()
{
    fixtures::qmlWarnings().clear();
    // A case of its own program needs no window here.
    static const QByteArrayList inChild{"openDialogsStartEmptyAndActOnTheShownSelection",
                                        "closedDialogLeavesNothingOnScreen"};
    if (!fixtures::inChildCase() && inChild.contains(QTest::currentTestFunction()))
        return;
    session_ = std::make_unique<sablecrest::EditorSession>(false);
    QVERIFY(session_->load());
    QQuickWindow* window = session_->window();
    window->resize(1280, 1000);
    window->requestActivate();
    QVERIFY(QTest::qWaitForWindowExposed(window));
}

void TestFileDialogs::cleanup()
{
    if (QFileDialog* left = fixtures::shownFileDialog())
        left->reject();
    session_.reset();
    QVERIFY2(fixtures::qmlWarnings().isEmpty(), qPrintable(fixtures::qmlWarnings().join('\n')));
}

QQuickItem* TestFileDialogs::item(const char* name) const
{
    if (QQuickItem* found = fixtures::itemInWindow(session_->window(), name))
        return found;
    return fixtures::itemInScene(session_->window(), name);
}

// Opens fresh copies of `paths` (in a folder of their own) and waits until
// the first is ready in the audio editor.
bool TestFileDialogs::openSources(const QStringList& paths)
{
    static int round = 0;
    QDir folder(dir_.path());
    const QString name = QStringLiteral("work-%1").arg(++round);
    if (!folder.mkpath(name) || !folder.cd(name))
        return false;
    QList<QUrl> urls;
    for (const QString& path : paths) {
        const QString copy = folder.filePath(QFileInfo(path).fileName());
        if (!QFile::copy(path, copy))
            return false;
        urls.append(QUrl::fromLocalFile(copy));
    }
    session_->openFiles(urls);
    AudioDocument* document = session_->document();
    AudioEditor* editor = session_->audioEditor();
    return QTest::qWaitFor(
        [=] { return editor->ready() && !document->busy() && document->files().size() == paths.size(); }, 60000);
}

// Opens the dialog of `kind` as the user does: keys for the window's
// commands, the Add button for a picture.
QFileDialog* TestFileDialogs::openDialog(const QString& kind)
{
    QQuickWindow* window = session_->window();
    // Shows `section` of the Meta page, then presses its `buttons` in turn.
    const auto pressInSection = [&](int section, std::initializer_list<const char*> buttons) {
        window->setProperty("workspaceIndex", 1);
        QObject* panel = fixtures::findInWindow(window, "metadataPanel");
        if (!panel || !QMetaObject::invokeMethod(panel, "showSection", Q_ARG(QVariant, section)))
            return false;
        for (const char* name : buttons) {
            QQuickItem* button = nullptr;
            if (!QTest::qWaitFor([&] { return (button = item(name)) && button->isVisible() && button->isEnabled()
                                              && button->width() > 0; }, 20000)
                || !fixtures::waitForFrame(window))
                return false;
            fixtures::clickItem(window, button);
        }
        return true;
    };
    if (kind == QLatin1String("save")) {
        window->setProperty("workspaceIndex", 1);
        QTest::keySequence(window, QKeySequence::Save);
    } else if (kind == QLatin1String("export")) {
        window->setProperty("workspaceIndex", 0);
        QTest::keyClick(window, Qt::Key_E, Qt::ControlModifier | Qt::ShiftModifier);
    } else if (kind == QLatin1String("open one")) {
        if (!pressInSection(4, {"addArtworkButton"}))
            return nullptr;
    } else if (kind == QLatin1String("import lrc")) {
        if (!pressInSection(9, {"importLrcButton"}))
            return nullptr;
    } else if (kind == QLatin1String("open several")) {
        QTest::keySequence(window, QKeySequence::Open);
    } else if (kind == QLatin1String("folder")) {
        QTest::keyClick(window, Qt::Key_O, Qt::ControlModifier | Qt::AltModifier);
    } else if (kind == QLatin1String("structure file")) {
        // The structure check from the Chapters section, then its Choose File….
        if (!pressInSection(10, {"chapterCheckStructureButton", "chooseStructureFileButton"}))
            return nullptr;
    }
    return fixtures::waitForFileDialog();
}

// Opens the first tone with "Second Tone.mp3" beside it (a draft edit for a
// copy to save), then the dialog of `kind`, showing that folder.
void TestFileDialogs::openBesideSecondTone(const QString& kind, QPointer<QFileDialog>& dialog)
{
    QVERIFY(openSources({first_}));
    AudioDocument* document = session_->document();
    const QString folder = QFileInfo(document->filePath()).absolutePath();
    QVERIFY(QFile::copy(second_, QDir(folder).filePath(QStringLiteral("Second Tone.mp3"))));
    if (kind == QLatin1String("save"))
        QVERIFY(document->setField(QStringLiteral("title"), QStringLiteral("Draft Title")));

    dialog = openDialog(kind);
    QVERIFY(dialog);
    if (kind != QLatin1String("save"))
        dialog->setDirectory(folder);
    QTRY_COMPARE(fixtures::shownFolder(dialog), QDir::cleanPath(folder));
    QVERIFY(fixtures::listedRow(dialog, QStringLiteral("Second Tone.mp3")).isValid());
}

// The sequence: two files, a trimmed selection, Export Audio… with an
// empty name (nothing happens), "w1" (written), Export Audio… again, "w2"
// (written); the window and its edits are still there.
void TestFileDialogs::exportServesTwiceAfterAnEmptyName()
{
    QVERIFY(openSources({first_, second_}));
    AudioDocument* document = session_->document();
    AudioEditor* editor = session_->audioEditor();
    QQuickWindow* window = session_->window();
    const QString folder = QFileInfo(document->filePath()).absolutePath();
    QVERIFY(document->setField(QStringLiteral("title"), QStringLiteral("Kept Draft")));
    window->setProperty("workspaceIndex", 0);
    QTRY_VERIFY(window->property("audioCommandsAllowed").toBool());
    editor->select(1000, 5000);
    QTest::keyClick(window, Qt::Key_T, Qt::ControlModifier);
    QTRY_COMPARE(editor->outputDuration(), qlonglong(4000));

    QTest::keyClick(window, Qt::Key_E, Qt::ControlModifier | Qt::ShiftModifier);
    QFileDialog* dialog = fixtures::waitForFileDialog();
    QVERIFY(dialog);
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Export Audio as a New File"));
    QCOMPARE(fixtures::shownFolder(dialog), QDir::cleanPath(folder));
    QCOMPARE(fixtures::nameField(dialog)->text(), QString());
    fixtures::clickAccept(dialog);
    QVERIFY(dialog->isVisible());
    fixtures::typeName(dialog, QStringLiteral("w1"));
    fixtures::clickAccept(dialog);
    QVERIFY(fixtures::waitForNoFileDialog());
    const QString w1 = QDir(folder).filePath(QStringLiteral("w1.wav"));
    QTRY_VERIFY2_WITH_TIMEOUT(QFileInfo::exists(w1) && !editor->busy() && !document->busy(),
                              qPrintable(editor->status()), 60000);
    QCOMPARE(editor->status(), QStringLiteral("Exported w1.wav"));

    QTest::keyClick(window, Qt::Key_E, Qt::ControlModifier | Qt::ShiftModifier);
    dialog = fixtures::waitForFileDialog();
    QVERIFY(dialog);
    QCOMPARE(fixtures::shownFolder(dialog), QDir::cleanPath(folder));
    QCOMPARE(fixtures::nameField(dialog)->text(), QString());
    fixtures::typeName(dialog, QStringLiteral("w2"));
    fixtures::clickAccept(dialog);
    QVERIFY(fixtures::waitForNoFileDialog());
    const QString w2 = QDir(folder).filePath(QStringLiteral("w2.wav"));
    QTRY_VERIFY2_WITH_TIMEOUT(QFileInfo::exists(w2) && !editor->busy() && !document->busy(),
                              qPrintable(editor->status()), 60000);
    QCOMPARE(editor->status(), QStringLiteral("Exported w2.wav"));
    QCOMPARE(fixtures::ffprobeAudio(w2).codec, QStringLiteral("pcm_s24le"));
    QVERIFY(qAbs(fixtures::ffprobeAudio(w2).durationMs - 4000) <= 100);

    QVERIFY(fixtures::waitForFrame(window));
    QCOMPARE(editor->outputDuration(), qlonglong(4000));
    QVERIFY(document->dirty());
    QCOMPARE(document->fieldValues(QStringLiteral("title")).value(0).toString(), QStringLiteral("Kept Draft"));
}

// Each row runs its sequence twice in the same window. `typed` is what goes
// into the name field ("%1" stands for the folder of the open file, "%2"
// for the round); `rows` are list rows to click (Ctrl adds the second);
// `accept` ends with "enter", "click" or "cancel". `expected` is the file or
// folder the answer names (relative to the open file's folder), empty when
// the dialog must answer nothing.
void TestFileDialogs::sequencesRunTwice_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QString>("accept");
    QTest::addColumn<QString>("expected");

    const QString none;
    QTest::newRow("save: empty name") << "save" << "" << QStringList() << "click" << none;
    QTest::newRow("save: cancel") << "save" << "copy%2" << QStringList() << "cancel" << none;
    QTest::newRow("save: typed name without suffix") << "save" << "copy%2" << QStringList() << "click"
                                                     << "copy%2.mp3";
    QTest::newRow("save: proposal with Enter") << "save" << "<proposal>" << QStringList() << "enter"
                                               << "<proposal>";
    QTest::newRow("save: missing folder") << "save" << "%1/missing/copy%2" << QStringList() << "click" << none;

    QTest::newRow("export: empty name") << "export" << "" << QStringList() << "enter" << none;
    QTest::newRow("export: cancel") << "export" << "cut%2" << QStringList() << "cancel" << none;
    QTest::newRow("export: typed name without suffix") << "export" << "cut%2" << QStringList() << "enter"
                                                       << "cut%2.wav";
    QTest::newRow("export: missing folder") << "export" << "%1/missing/cut%2" << QStringList() << "enter" << none;

    QTest::newRow("open one: empty name") << "open one" << "" << QStringList() << "click" << none;
    QTest::newRow("open one: cancel") << "open one" << "%1/cover.png" << QStringList() << "cancel" << none;
    QTest::newRow("open one: typed name") << "open one" << "%1/cover.png" << QStringList() << "click"
                                          << "cover.png";
    QTest::newRow("open one: listed file with Enter") << "open one" << "" << QStringList{"cover.png"}
                                                      << "enter" << "cover.png";
    QTest::newRow("open one: missing folder") << "open one" << "%1/missing/cover.png" << QStringList() << "enter"
                                              << none;

    QTest::newRow("open several: empty name") << "open several" << "" << QStringList() << "click" << none;
    QTest::newRow("open several: cancel") << "open several" << "%1/Second Tone.mp3" << QStringList() << "cancel"
                                          << none;
    QTest::newRow("open several: typed name") << "open several" << "%1/Second Tone.mp3" << QStringList() << "enter"
                                              << "Second Tone.mp3";
    QTest::newRow("open several: listed files with Enter")
        << "open several" << "" << QStringList{"First Tone.mp3", "Second Tone.mp3"} << "enter"
        << "First Tone.mp3|Second Tone.mp3";
    QTest::newRow("open several: missing folder") << "open several" << "%1/missing/First Tone.mp3" << QStringList()
                                                  << "enter" << none;

    QTest::newRow("folder: empty name") << "folder" << "" << QStringList() << "click" << ".";
    QTest::newRow("folder: cancel") << "folder" << "%1/Plain Folder" << QStringList() << "cancel" << none;
    QTest::newRow("folder: typed name") << "folder" << "%1/Plain Folder" << QStringList() << "click"
                                        << "Plain Folder";
    QTest::newRow("folder: listed folder with Enter") << "folder" << "" << QStringList{"Plain Folder"} << "enter"
                                                      << "Plain Folder";
    QTest::newRow("folder: missing folder") << "folder" << "%1/missing" << QStringList() << "enter" << none;
}

void TestFileDialogs::sequencesRunTwice()
{
    QFETCH(QString, kind);
    QFETCH(QString, typed);
    QFETCH(QStringList, rows);
    QFETCH(QString, accept);
    QFETCH(QString, expected);

    QVERIFY(openSources({first_}));
    AudioDocument* document = session_->document();
    AudioEditor* editor = session_->audioEditor();
    QQuickWindow* window = session_->window();
    const QString folder = QFileInfo(document->filePath()).absolutePath();
    QVERIFY(QFile::copy(second_, QDir(folder).filePath(QStringLiteral("Second Tone.mp3"))));
    QVERIFY(QFile::copy(picture_, QDir(folder).filePath(QStringLiteral("cover.png"))));
    QVERIFY(QDir(folder).mkpath(QStringLiteral("Plain Folder")));
    if (kind == QLatin1String("export")) {
        editor->select(1000, 2000);
        editor->cut();
    }
    WarningAnswerer warnings;
    QSignalSpy bundleOpens(session_->bundle(), &BundleSession::operationFinished);

    for (int round = 1; round <= 2; ++round) {
        const QStringList before = QDir(folder).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
        const int pictures = document->artwork().size();
        // A copy holds a draft; another open or a bundle would ask about it.
        if (kind == QLatin1String("save"))
            QVERIFY(document->setField(QStringLiteral("title"), QStringLiteral("Draft Title %1").arg(round)));
        QString name = QString(typed).replace(QStringLiteral("%1"), folder).replace(QStringLiteral("%2"),
                                                                                  QString::number(round));
        QString answer = QString(expected).replace(QStringLiteral("%2"), QString::number(round));
        bundleOpens.clear();
        warnings.texts.clear();

        QFileDialog* dialog = openDialog(kind);
        QVERIFY2(dialog, qPrintable(kind));
        if (name == QLatin1String("<proposal>")) {
            // The proposal is taken as the dialog shows it.
            QCOMPARE(fixtures::shownFolder(dialog), QDir::cleanPath(folder));
            const QString proposal = fixtures::nameField(dialog)->text();
            QVERIFY(proposal.endsWith(QLatin1String(".mp3")));
            QVERIFY(!QFileInfo::exists(QDir(folder).filePath(proposal)));
            answer = proposal;
        } else {
            fixtures::typeName(dialog, name);
        }
        if (kind != QLatin1String("save") && kind != QLatin1String("export")) {
            // The user has gone to the folder of the open file.
            dialog->setDirectory(folder);
            QTRY_COMPARE(fixtures::shownFolder(dialog), QDir::cleanPath(folder));
        }
        if (!rows.isEmpty()) {
            for (int i = 0; i < rows.size(); ++i)
                fixtures::clickRow(dialog, rows.at(i), i == 0 ? Qt::NoModifier : Qt::ControlModifier);
            QCOMPARE(fixtures::selectedRows(dialog).join('|'), rows.join('|'));
        }
        if (accept == QLatin1String("cancel"))
            fixtures::clickCancel(dialog);
        else if (accept == QLatin1String("enter"))
            fixtures::pressEnter(dialog);
        else
            fixtures::clickAccept(dialog);

        if (answer.isEmpty() && accept != QLatin1String("cancel") && kind != QLatin1String("save")
            && kind != QLatin1String("export")) {
            // An open dialog keeps asking for a name it can use.
            QVERIFY(dialog->isVisible());
            fixtures::clickCancel(dialog);
        } else if (answer.isEmpty() && name.isEmpty() && accept != QLatin1String("cancel")) {
            // Nothing to save under: the dialog waits for a name.
            QVERIFY(dialog->isVisible());
            fixtures::clickCancel(dialog);
        }
        QVERIFY(fixtures::waitForNoFileDialog());
        QTRY_VERIFY_WITH_TIMEOUT(!document->busy() && !editor->busy(), 60000);

        if (kind == QLatin1String("save") || kind == QLatin1String("export")) {
            QStringList after = before;
            if (!answer.isEmpty()) {
                const QString path = QDir(folder).filePath(answer);
                QTRY_VERIFY2_WITH_TIMEOUT(QFileInfo::exists(path), qPrintable(document->status() + editor->status()),
                                          60000);
                after.append(answer);
                after.sort(Qt::CaseInsensitive);
            } else if (name.contains(QLatin1String("/missing/"))) {
                if (kind == QLatin1String("save"))
                    QCOMPARE(document->error(), QStringLiteral("Choose an existing destination folder."));
                else
                    QCOMPARE(editor->status(), QStringLiteral("Choose a new filename in an existing folder. "
                                                              "Originals and existing files are protected."));
            }
            QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot), after);
        } else if (kind == QLatin1String("open one")) {
            QTRY_COMPARE(document->artwork().size(), pictures + (answer.isEmpty() ? 0 : 1));
        } else if (kind == QLatin1String("open several")) {
            if (answer.isEmpty()) {
                QCOMPARE(document->files().size(), 1);
            } else {
                QStringList opened;
                QTRY_VERIFY_WITH_TIMEOUT(document->files().size() == answer.count('|') + 1 && !document->busy(),
                                         60000);
                for (const QVariant& file : document->files())
                    opened.append(QFileInfo(file.toMap().value(QStringLiteral("path")).toString()).fileName());
                QCOMPARE(opened.join('|'), answer);
                // Back to the one file for the next round.
                QVERIFY(openSources({first_}));
            }
        } else if (kind == QLatin1String("folder")) {
            if (answer.isEmpty()) {
                QCOMPARE(bundleOpens.size(), 0);
            } else {
                QTRY_COMPARE(window->property("requestedBundle").toUrl(),
                             QUrl::fromLocalFile(QDir::cleanPath(QDir(folder).filePath(answer))));
                QObject* error = fixtures::findInWindow(window, "bundleOpenError");
                QTRY_VERIFY_WITH_TIMEOUT(error->property("opened").toBool(), 30000);
                QVERIFY(QMetaObject::invokeMethod(error, "close"));
                QTRY_VERIFY(!error->property("visible").toBool());
            }
        }
        if (typed.contains(QLatin1String("/missing/")) && kind != QLatin1String("save")
            && kind != QLatin1String("export"))
            QCOMPARE(warnings.texts.size(), 1);
        else if (typed.endsWith(QLatin1String("/missing")))
            QCOMPARE(warnings.texts.size(), 1);
        else
            QCOMPARE(warnings.texts.size(), 0);
    }
    QVERIFY(fixtures::waitForFrame(window));
    QVERIFY(document->loaded());
}

// Open Audio…, Add Artwork…, Import LRC…, the structure check's Choose
// File… and the bundle folder, each used twice in a folder of two entries.
// Every opening starts as a first one does: nothing selected, an empty name
// field, Open waiting for a pick (a folder dialog may choose the folder it
// shows); the first beside the open file, the second in the folder of the
// first one's answer. What the user clicks or types
// is what Open acts on. Each row runs in a program of its own.
void TestFileDialogs::openDialogsStartEmptyAndActOnTheShownSelection_data()
{
    QTest::addColumn<int>("section");          // of the Meta page, or -1
    QTest::addColumn<QStringList>("opener");   // buttons pressed in turn, or the keys
    QTest::addColumn<QString>("suffix");       // of the two files; none for folders
    QTest::addColumn<QStringList>("picks");    // clicked, Ctrl held for the later ones
    QTest::addColumn<QString>("typed");        // or typed into the name field
    QTest::addColumn<QString>("kind");         // what the answer starts

    const QString none;
    QTest::newRow("Open Audio…") << -1 << QStringList{"keys:Ctrl+O"} << "mp3"
                                 << QStringList{"Alpha.mp3", "Beta.mp3"} << none << "open";
    QTest::newRow("Add Artwork…") << 4 << QStringList{"addArtworkButton"} << "png" << QStringList{"Beta.png"}
                                  << none << "artwork-import";
    QTest::newRow("Import LRC…") << 9 << QStringList{"importLrcButton"} << "lrc" << QStringList{"Beta.lrc"} << none
                                 << "lyrics-import";
    QTest::newRow("Choose File…") << 10 << QStringList{"chapterCheckStructureButton", "chooseStructureFileButton"}
                                  << "mp3" << QStringList{"Beta.mp3"} << none << "structure-check";
    QTest::newRow("Open Bundle Folder…") << -1 << QStringList{"keys:Ctrl+Alt+O"} << none << QStringList() << "Beta"
                                         << "bundle";
}

void TestFileDialogs::openDialogsStartEmptyAndActOnTheShownSelection()
{
    if (!fixtures::inChildCase()) {
        fixtures::runRowInChild();
        return;
    }
    QFETCH(int, section);
    QFETCH(QStringList, opener);
    QFETCH(QString, suffix);
    QFETCH(QStringList, picks);
    QFETCH(QString, typed);
    QFETCH(QString, kind);

    QVERIFY(openSources({first_}));
    AudioDocument* document = session_->document();
    QQuickWindow* window = session_->window();
    const QString folder = QDir(dir_.path()).filePath(QStringLiteral("picks"));
    const QStringList names = suffix.isEmpty()
                                  ? QStringList{QStringLiteral("Alpha"), QStringLiteral("Beta")}
                                  : QStringList{QStringLiteral("Alpha.") + suffix, QStringLiteral("Beta.") + suffix};
    for (const QString& name : names) {
        const QString path = QDir(folder).filePath(name);
        QVERIFY(QDir().mkpath(suffix.isEmpty() ? path : folder));
        if (suffix == QLatin1String("png"))
            QVERIFY(fixtures::writeAll(path, fixtures::solidPng(name.startsWith('A') ? 16 : 24, 16)));
        else if (suffix == QLatin1String("lrc"))
            QVERIFY(fixtures::writeAll(path, "[00:01.00]" + name.section('.', 0, 0).toUtf8() + "\n"));
        else if (suffix == QLatin1String("mp3"))
            QVERIFY(QFile::copy(second_, path));
    }
    window->setProperty("workspaceIndex", 1);
    if (section >= 0) {
        QObject* panel = fixtures::findInWindow(window, "metadataPanel");
        QVERIFY(QMetaObject::invokeMethod(panel, "showSection", Q_ARG(QVariant, section)));
    }
    QSignalSpy finished(document, &AudioDocument::operationFinished);

    for (int round = 1; round <= 2; ++round) {
        for (const QString& name : opener) {
            if (name.startsWith(QLatin1String("keys:"))) {
                QTest::keySequence(window, QKeySequence(name.mid(5)));
                continue;
            }
            QQuickItem* button = nullptr;
            const QByteArray objectName = name.toLatin1();
            QTRY_VERIFY((button = item(objectName.constData())) && button->isVisible() && button->isEnabled()
                        && button->width() > 0);
            QVERIFY(fixtures::waitForFrame(window));
            fixtures::clickItem(window, button);
        }
        QFileDialog* dialog = fixtures::waitForFileDialog();
        QVERIFY(dialog);
        QCOMPARE(dialog->fileMode(), kind == QLatin1String("bundle") ? QFileDialog::Directory
                                     : kind == QLatin1String("open") ? QFileDialog::ExistingFiles
                                                                     : QFileDialog::ExistingFile);
        if (round == 1) {
            // A first opening starts beside the file the user works on.
            QTRY_COMPARE(fixtures::shownFolder(dialog), QFileInfo(document->filePath()).absolutePath());
            dialog->setDirectory(folder);  // where the user went
        }
        // A later one starts where the last answer was.
        QTRY_COMPARE(fixtures::shownFolder(dialog), QDir::cleanPath(folder));
        QVERIFY(fixtures::listedRow(dialog, names.last()).isValid());
        QVERIFY(fixtures::waitForFrame(window));

        // As a first opening: nothing shows as selected or named, and Open
        // waits for a pick.
        const QStringList shown = fixtures::selectedRows(dialog);
        QVERIFY2(shown.isEmpty(), qPrintable(shown.join(", ")));
        QCOMPARE(fixtures::nameField(dialog)->text(), QString());
        QCOMPARE(fixtures::acceptButton(dialog)->isEnabled(), kind == QLatin1String("bundle"));

        // What shows as selected is what Open takes.
        for (int i = 0; i < picks.size(); ++i)
            fixtures::clickRow(dialog, picks.at(i), i == 0 ? Qt::NoModifier : Qt::ControlModifier);
        QCOMPARE(fixtures::selectedRows(dialog), picks);
        if (picks.size() > 1) {
            QStringList quoted;
            for (const QString& pick : picks)
                quoted.append(QLatin1Char('"') + pick + QLatin1Char('"'));
            QCOMPARE(fixtures::nameField(dialog)->text(), quoted.join(' '));
        } else if (picks.size() == 1) {
            QCOMPARE(fixtures::nameField(dialog)->text(), picks.first());
        } else {
            fixtures::typeName(dialog, typed);
        }
        QVERIFY(fixtures::acceptButton(dialog)->isEnabled());
        finished.clear();
        fixtures::clickAccept(dialog);
        QVERIFY(fixtures::waitForNoFileDialog());

        if (kind == QLatin1String("open")) {
            QTRY_VERIFY_WITH_TIMEOUT(document->files().size() == picks.size() && !document->busy(), 60000);
            QStringList opened;
            for (const QVariant& file : document->files())
                opened.append(QFileInfo(file.toMap().value(QStringLiteral("path")).toString()).fileName());
            QCOMPARE(opened, picks);
        } else if (kind == QLatin1String("bundle")) {
            QTRY_COMPARE(window->property("requestedBundle").toUrl(),
                         QUrl::fromLocalFile(QDir(folder).filePath(typed)));
            QObject* error = fixtures::findInWindow(window, "bundleOpenError");
            QTRY_VERIFY_WITH_TIMEOUT(error->property("opened").toBool(), 30000);
            QVERIFY(QMetaObject::invokeMethod(error, "close"));
            QTRY_VERIFY(!error->property("visible").toBool());
        } else {
            QCOMPARE(fixtures::waitFinished(finished, 120000), (QList<QVariant>{kind, true}));
        }
        if (kind == QLatin1String("artwork-import")) {
            QCOMPARE(document->artwork().size(), round);
        } else if (kind == QLatin1String("lyrics-import")) {
            const QByteArray read = QJsonDocument(QJsonObject::fromVariantMap(document->lyricImport())).toJson();
            QVERIFY2(read.contains("Beta") && !read.contains("Alpha"), read.constData());
            QObject* review = fixtures::findInWindow(window, "lyricsImportReview");
            QTRY_VERIFY(review->property("opened").toBool());
            QTest::keyClick(window, Qt::Key_Escape);
            QTRY_VERIFY(!review->property("visible").toBool());
        } else if (kind == QLatin1String("structure-check")) {
            QCOMPARE(document->structureCheck().value(QStringLiteral("path")).toString(),
                     QDir(folder).filePath(picks.last()));
            QObject* check = fixtures::findInWindow(window, "structureCheckDialog");
            QVERIFY(QMetaObject::invokeMethod(check, "close"));
            QTRY_VERIFY(!check->property("visible").toBool());
        }
    }
}

// A name typed key by key shows the name field's list of completions; the
// dialog closed while it shows (Enter, Open, Cancel, Escape) leaves nothing
// on screen at once, and the next click reaches the window. Each row runs in
// a program of its own.
void TestFileDialogs::closedDialogLeavesNothingOnScreen_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("close");

    QTest::newRow("Open Audio…, Enter") << "open several" << "Second Tone.mp3" << "enter";
    QTest::newRow("Open Audio…, Open") << "open several" << "Second Tone.mp3" << "accept";
    QTest::newRow("Open Audio…, Cancel") << "open several" << "Second" << "cancel";
    QTest::newRow("Open Audio…, Escape") << "open several" << "Second" << "escape";
    QTest::newRow("Save Copy…, Enter") << "save" << "Second" << "enter";
    QTest::newRow("Save Copy…, Save") << "save" << "Second" << "accept";
}

void TestFileDialogs::closedDialogLeavesNothingOnScreen()
{
    if (!fixtures::inChildCase()) {
        fixtures::runRowInChild();
        return;
    }
    QFETCH(QString, kind);
    QFETCH(QString, typed);
    QFETCH(QString, close);

    QQuickWindow* window = session_->window();
    QPointer<QFileDialog> dialog;
    openBesideSecondTone(kind, dialog);
    QVERIFY(dialog);
    AudioDocument* document = session_->document();
    const QString folder = QFileInfo(document->filePath()).absolutePath();
    fixtures::typeName(dialog, typed);
    QTRY_VERIFY(fixtures::completionList(dialog) && fixtures::completionList(dialog)->isVisible());

    if (close == QLatin1String("enter")) {
        fixtures::pressKey(dialog, Qt::Key_Return);
    } else if (close == QLatin1String("escape")) {
        // The first Escape closes the list, the next one the dialog.
        fixtures::pressKey(dialog, Qt::Key_Escape);
        QVERIFY(dialog && dialog->isVisible());
        QVERIFY(!fixtures::completionList(dialog)->isVisible());
        fixtures::pressKey(dialog, Qt::Key_Escape);
    } else {
        QPushButton* button = close == QLatin1String("accept") ? fixtures::acceptButton(dialog)
                                                               : fixtures::cancelButton(dialog);
        QVERIFY(button);
        QTest::mouseClick(button, Qt::LeftButton);
    }
    // At once, with no event handled in between.
    QVERIFY(!dialog || !dialog->isVisible());
    QCOMPARE(fixtures::shownWidgetWindows().join(", "), QString());

    // The window, active again as a window manager leaves it, takes the
    // next click.
    QTRY_VERIFY_WITH_TIMEOUT(!document->busy(), 60000);
    window->requestActivate();
    QVERIFY(QTest::qWaitForWindowActive(window));
    QVERIFY(fixtures::waitForFrame(window));
    const int workspace = window->property("workspaceIndex").toInt();
    QQuickItem* tab = item(workspace == 0 ? "metaTab" : "audioTab");
    QTRY_VERIFY(tab && tab->isVisible() && tab->width() > 0);
    fixtures::clickAsDelivered(window, tab->mapToScene(QPointF(tab->width() / 2, tab->height() / 2)).toPoint());
    QTRY_COMPARE(window->property("workspaceIndex").toInt(), workspace == 0 ? 1 : 0);
    if (kind == QLatin1String("save"))
        QVERIFY(QFileInfo::exists(QDir(folder).filePath(QStringLiteral("Second.mp3"))));
    else if (close == QLatin1String("enter") || close == QLatin1String("accept"))
        QCOMPARE(QFileInfo(document->filePath()).fileName(), QStringLiteral("Second Tone.mp3"));
    else
        QCOMPARE(QFileInfo(document->filePath()).fileName(), QStringLiteral("First Tone.mp3"));
}

// At its opening size the dialog's detail view shows its columns whole: the
// size, type and date of every entry, and the short names beside them, with
// no need to scroll sideways. A folder dialog lists folders only.
void TestFileDialogs::detailColumnsShowWhatTheyHold_data()
{
    QTest::addColumn<QString>("kind");

    QTest::newRow("Open Audio…") << "open several";
    QTest::newRow("Save Copy…") << "save";
    QTest::newRow("Open Bundle Folder…") << "folder";
}

void TestFileDialogs::detailColumnsShowWhatTheyHold()
{
    QFETCH(QString, kind);

    QVERIFY(openSources({first_}));
    AudioDocument* document = session_->document();
    const QString folder = QFileInfo(document->filePath()).absolutePath();
    QVERIFY(QFile::copy(second_, QDir(folder).filePath(QStringLiteral("Second Tone.mp3"))));
    QVERIFY(QFile::copy(picture_, QDir(folder).filePath(QStringLiteral("cover.png"))));
    QVERIFY(QDir(folder).mkpath(QStringLiteral("Plain Folder")));
    if (kind == QLatin1String("save"))
        QVERIFY(document->setField(QStringLiteral("title"), QStringLiteral("Draft Title")));

    QFileDialog* dialog = openDialog(kind);
    QVERIFY(dialog);
    if (kind != QLatin1String("save"))
        dialog->setDirectory(folder);
    QTRY_COMPARE(fixtures::shownFolder(dialog), QDir::cleanPath(folder));
    auto* view = qobject_cast<QTreeView*>(fixtures::fileList(dialog));
    QVERIFY2(view && view->isVisible(), "the dialog opens in its detail view");
    QVERIFY(fixtures::listedRow(dialog, QStringLiteral("Plain Folder")).isValid());
    QHeaderView* header = view->header();
    QVERIFY(header->count() >= 4);

    // Text wider than its column, less the margins of the item's frame, is
    // shown cut.
    const int margins = 2 * (view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1);
    const QModelIndex root = view->rootIndex();
    QStringList listed;
    const auto cut = [&] {
        QStringList found;
        listed.clear();
        for (int row = 0; row < view->model()->rowCount(root); ++row) {
            listed.append(view->model()->index(row, 0, root).data().toString());
            for (int column = 0; column < header->count(); ++column) {
                const QString text = view->model()->index(row, column, root).data().toString();
                const int needed = view->fontMetrics().horizontalAdvance(text) + (column > 0 ? margins : 0);
                if (needed > header->sectionSize(column))
                    found.append(text);
            }
        }
        return found;
    };
    QTRY_COMPARE(cut().join(", "), QString());
    QVERIFY2(header->length() <= view->viewport()->width(),
             qPrintable(QStringLiteral("%1 > %2").arg(header->length()).arg(view->viewport()->width())));
    if (kind == QLatin1String("folder")) {
        QCOMPARE(listed, QStringList{QStringLiteral("Plain Folder")});
    } else {
        QVERIFY2(listed.contains(QStringLiteral("Second Tone.mp3")), qPrintable(listed.join(", ")));
    }
    fixtures::clickCancel(dialog);
    QVERIFY(fixtures::waitForNoFileDialog());
}

// The lists that open from the dialog's fields, each a window of its own:
// the completions of a name's first letters, and the "Files of type" box's
// drop-down. Each shows in the dialog's dark colours, not the light ones
// that a window of Qt Widgets has by default.
void TestFileDialogs::popupListsShowInTheDialogColours_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("list");

    QTest::newRow("Open Audio…, completions") << "open several" << "completions";
    QTest::newRow("Open Audio…, Files of type") << "open several" << "file types";
    QTest::newRow("Save Copy…, completions") << "save" << "completions";
    QTest::newRow("Save Copy…, Files of type") << "save" << "file types";
}

void TestFileDialogs::popupListsShowInTheDialogColours()
{
    QFETCH(QString, kind);
    QFETCH(QString, list);

    QPointer<QFileDialog> dialog;
    openBesideSecondTone(kind, dialog);
    QVERIFY(dialog);

    QAbstractItemView* shown = nullptr;
    if (list == QLatin1String("completions")) {
        fixtures::typeName(dialog, QStringLiteral("Sec"));
        QTRY_VERIFY(fixtures::completionList(dialog) && fixtures::completionList(dialog)->isVisible());
        shown = fixtures::nameField(dialog)->completer()->popup();
    } else {
        QComboBox* box = fixtures::filterBox(dialog);
        QVERIFY(box && box->isVisible() && box->count() > 0);
        QTest::mouseClick(box, Qt::LeftButton);
        shown = box->view();
        QTRY_VERIFY(shown->window()->isVisible());
    }
    QWidget* popup = shown->window();
    QVERIFY(popup != dialog.data() && popup->windowType() == Qt::Popup);

    // The dialog's own colours are the dark ones.
    const QPalette colours = dialog->palette();
    const QPalette light = QApplication::palette();
    QVERIFY(colours.color(QPalette::Base).lightness() < 64 && light.color(QPalette::Base).lightness() > 192);
    for (QWidget* widget : {popup, static_cast<QWidget*>(shown), shown->viewport()}) {
        for (QPalette::ColorRole role : {QPalette::Base, QPalette::Window, QPalette::Text, QPalette::WindowText}) {
            QVERIFY2(widget->palette().color(role) == colours.color(role),
                     qPrintable(QStringLiteral("%1, role %2: %3, not %4")
                                    .arg(QString::fromLatin1(widget->metaObject()->className()))
                                    .arg(int(role))
                                    .arg(widget->palette().color(role).name(), colours.color(role).name())));
        }
    }
    // As it paints, the colour that covers most of the list is one of the
    // dialog's.
    const QImage image = popup->grab().toImage();
    QVERIFY(!image.isNull());
    QHash<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            ++counts[image.pixel(x, y) | 0xFF000000u];
    }
    const auto most = std::max_element(counts.cbegin(), counts.cend());
    const QColor painted = QColor::fromRgb(most.key());
    bool own = false;
    for (QPalette::ColorRole role : {QPalette::Base, QPalette::Window, QPalette::Button, QPalette::Highlight})
        own = own || colours.color(role) == painted;
    QVERIFY2(own, qPrintable(painted.name()));

    // Escape, in the list's window (which holds the keyboard), closes the
    // list, and the dialog stays.
    QVERIFY(popup->windowHandle());
    QTest::keyClick(popup->windowHandle(), Qt::Key_Escape);
    QTRY_VERIFY(!popup->isVisible());
    QVERIFY(dialog && dialog->isVisible());
    fixtures::clickCancel(dialog);
    QVERIFY(fixtures::waitForNoFileDialog());
}

// The structure check's Choose File… offers the audio files that Open
// Audio… offers, first, and every file; what is chosen under either is
// checked. A file of another name shows under "All files (*)" only.
void TestFileDialogs::structureFileChoiceOffersAudioFilesAndAllFiles_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("filter");

    QTest::newRow("audio file") << "Second Tone.mp3" << 0;
    QTest::newRow("file of another name") << "Second Tone.take" << 1;
}

void TestFileDialogs::structureFileChoiceOffersAudioFilesAndAllFiles()
{
    QFETCH(QString, name);
    QFETCH(int, filter);

    QVERIFY(openSources({first_}));
    AudioDocument* document = session_->document();
    QQuickWindow* window = session_->window();
    const QString folder = QFileInfo(document->filePath()).absolutePath();
    const QString chosen = QDir(folder).filePath(name);
    QVERIFY(QFile::copy(second_, chosen));

    QFileDialog* dialog = openDialog(QStringLiteral("open several"));
    QVERIFY(dialog);
    const QStringList audio = fixtures::offeredFilters(dialog);
    QCOMPARE(audio.size(), 1);
    QVERIFY2(audio.first().startsWith(QLatin1String("Audio files (*.mp3 ")), qPrintable(audio.first()));
    fixtures::clickCancel(dialog);
    QVERIFY(fixtures::waitForNoFileDialog());

    dialog = openDialog(QStringLiteral("structure file"));
    QVERIFY(dialog);
    QCOMPARE(fixtures::offeredFilters(dialog), audio + QStringList{QStringLiteral("All files (*)")});
    QCOMPARE(fixtures::filterBox(dialog)->currentIndex(), 0);
    QTRY_COMPARE(fixtures::shownFolder(dialog), QDir::cleanPath(folder));
    if (filter > 0) {
        // Under the audio filter the folder lists without the other name.
        QVERIFY(fixtures::listedRow(dialog, QFileInfo(first_).fileName()).isValid());
        QAbstractItemView* view = fixtures::fileList(dialog);
        const QModelIndex root = view->rootIndex();
        for (int row = 0; row < view->model()->rowCount(root); ++row)
            QVERIFY(view->model()->index(row, 0, root).data().toString() != name);
        fixtures::chooseFilter(dialog, filter);
    }
    QSignalSpy finished(document, &AudioDocument::operationFinished);
    fixtures::clickRow(dialog, name);
    QCOMPARE(fixtures::selectedRows(dialog), QStringList{name});
    fixtures::clickAccept(dialog);
    QVERIFY(fixtures::waitForNoFileDialog());
    QCOMPARE(fixtures::waitFinished(finished, 120000), (QList<QVariant>{"structure-check", true}));
    QCOMPARE(document->structureCheck().value(QStringLiteral("path")).toString(),
             QFileInfo(chosen).canonicalFilePath());
    QObject* check = fixtures::findInWindow(window, "structureCheckDialog");
    QVERIFY(QMetaObject::invokeMethod(check, "close"));
    QTRY_VERIFY(!check->property("visible").toBool());
}

// Ctrl+S proposes the templated name of a copy that does not exist yet;
// Enter in the dialog writes it exactly as a click on Save does.
void TestFileDialogs::proposedCopyNameSavesWithEnterOrSave_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QStringList>("codec");
    QTest::addColumn<bool>("enter");

    const QStringList wav{"-c:a", "pcm_s16le"};
    const QStringList mp3{"-c:a", "libmp3lame", "-b:a", "128k"};
    QTest::newRow("WAV, Enter") << "wav" << wav << true;
    QTest::newRow("WAV, Save") << "wav" << wav << false;
    QTest::newRow("MP3, Enter") << "mp3" << mp3 << true;
    QTest::newRow("MP3, Save") << "mp3" << mp3 << false;
}

void TestFileDialogs::proposedCopyNameSavesWithEnterOrSave()
{
    QFETCH(QString, suffix);
    QFETCH(QStringList, codec);
    QFETCH(bool, enter);

    const QString folder = QDir(dir_.path()).filePath(QStringLiteral("proposal-") + QTest::currentDataTag());
    QVERIFY(QDir().mkpath(folder));
    const QString source = fixtures::renderLavfi(folder, QStringLiteral("wave.") + suffix,
                                                 QStringLiteral("sine=frequency=440:duration=2:sample_rate=44100"),
                                                 QStringList{"-ac", "2"} + codec);
    QVERIFY(!source.isEmpty());
    session_->openFiles({QUrl::fromLocalFile(source)});
    AudioDocument* document = session_->document();
    QTRY_VERIFY_WITH_TIMEOUT(document->loaded() && !document->busy(), 60000);
    QVERIFY(document->setField(QStringLiteral("artist"), QStringLiteral("Artist F")));
    QVERIFY(document->setField(QStringLiteral("title"), QStringLiteral("Wave Song")));
    document->setFilenameFormat(QStringLiteral("%a - %t"));
    QQuickWindow* window = session_->window();
    window->setProperty("workspaceIndex", 1);
    const QByteArray before = fixtures::readAll(source);

    QTest::keySequence(window, QKeySequence::Save);
    QFileDialog* dialog = fixtures::waitForFileDialog();
    QVERIFY(dialog);
    const QString proposal = QStringLiteral("Artist F - Wave Song.") + suffix;
    QCOMPARE(fixtures::nameField(dialog)->text(), proposal);
    QCOMPARE(fixtures::shownFolder(dialog), QDir::cleanPath(folder));
    if (enter)
        fixtures::pressEnter(dialog);
    else
        fixtures::clickAccept(dialog);
    QVERIFY(fixtures::waitForNoFileDialog());
    const QString copy = QDir(folder).filePath(proposal);
    QTRY_VERIFY2_WITH_TIMEOUT(QFileInfo::exists(copy) && !document->busy(),
                              qPrintable(document->status() + document->error()), 60000);
    QVERIFY2(document->error().isEmpty(), qPrintable(document->error()));
    QCOMPARE(document->status(), QStringLiteral("Saved a new copy. The original was preserved. This window now edits "
                                                "the copy, %1.")
                                     .arg(proposal));
    QCOMPARE(fixtures::readAll(source), before);
}

// Ctrl+S in any workspace, then the name of a file that exists and Enter:
// the refusal shows in the footer of the Meta workspace, which comes up.
void TestFileDialogs::refusedCopyShowsItsReason_data()
{
    QTest::addColumn<QByteArray>("tab");
    QTest::newRow("Audio") << QByteArray("audioTab");
    QTest::newRow("Meta") << QByteArray("metaTab");
    QTest::newRow("Files") << QByteArray("filesTab");
}

void TestFileDialogs::refusedCopyShowsItsReason()
{
    QFETCH(QByteArray, tab);

    QVERIFY(openSources({first_}));
    AudioDocument* document = session_->document();
    QQuickWindow* window = session_->window();
    const QString folder = QFileInfo(document->filePath()).absolutePath();
    QVERIFY(QFile::copy(second_, QDir(folder).filePath(QStringLiteral("Taken.mp3"))));
    QVERIFY(document->setField(QStringLiteral("title"), QStringLiteral("Draft Title")));
    QQuickItem* workspaceTab = item(tab.constData());
    QVERIFY(fixtures::waitForFrame(window));
    fixtures::clickItem(window, workspaceTab);
    QTRY_VERIFY(workspaceTab->property("checked").toBool());
    QTRY_VERIFY(window->property("navigationAllowed").toBool());

    QTest::keySequence(window, QKeySequence::Save);
    QFileDialog* dialog = fixtures::waitForFileDialog();
    QVERIFY(dialog);
    fixtures::typeName(dialog, QStringLiteral("Taken.mp3"));
    fixtures::pressEnter(dialog);
    QVERIFY(fixtures::waitForNoFileDialog());
    QTRY_VERIFY_WITH_TIMEOUT(!document->busy() && !document->error().isEmpty(), 60000);
    QVERIFY2(document->error().startsWith(QLatin1String("Choose a new filename")), qPrintable(document->error()));
    QCOMPARE(window->property("workspaceIndex").toInt(), 1);
    QQuickItem* footer = item("statusFooter");
    QTRY_VERIFY(footer && footer->isVisible());
    QVERIFY(fixtures::waitForFrame(window));
    QVERIFY(fixtures::itemShowingText(window, document->error()));
    QCOMPARE(fixtures::readAll(QDir(folder).filePath(QStringLiteral("Taken.mp3"))), fixtures::readAll(second_));
}

// A file whose name leaves its kind open (an unknown extension, none at all)
// trades places with a FIFO beside it, over and over, while a dialog shows
// their folder and the user types into its name field; a link there points
// at a file in another folder. The dialog tells each entry's kind by its name:
// it opens no file of the folder and no link's target, and the window keeps
// answering throughout.
void TestFileDialogs::swappedFifoNeverStopsTheWindow_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("swapped");

    QTest::newRow("Open Audio…, lyrics") << "open several" << "lyrics.lrc";
    QTest::newRow("Import LRC…, lyrics") << "import lrc" << "lyrics.lrc";
    QTest::newRow("Save Copy…, no extension") << "save" << "notes";
    QTest::newRow("Export Audio…, no extension") << "export" << "notes";
    QTest::newRow("Add Artwork…, no extension") << "open one" << "notes";
    QTest::newRow("bundle folder, lyrics") << "folder" << "lyrics.lrc";
}

void TestFileDialogs::swappedFifoNeverStopsTheWindow()
{
    QFETCH(QString, kind);
    QFETCH(QString, swapped);

    static int round = 0;
    QDir base(dir_.path());
    const QString shown = base.filePath(QStringLiteral("swapped-%1").arg(++round));
    const QString elsewhere = shown + QStringLiteral("-elsewhere");
    QVERIFY(QDir().mkpath(shown) && QDir().mkpath(elsewhere));
    const QString file = QDir(shown).filePath(swapped);
    const QString fifo = QDir(shown).filePath(QStringLiteral("waiting pipe"));
    QVERIFY(fixtures::writeAll(file, "[00:01.00]first line\n"));
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString target = QDir(elsewhere).filePath(QStringLiteral("linked"));
    QVERIFY(fixtures::writeAll(target, "[00:02.00]second line\n"));
    QVERIFY(QFile::link(target, QDir(shown).filePath(QStringLiteral("link"))));
    fixtures::OpenWatch shownOpens(shown);
    fixtures::OpenWatch targetOpens(elsewhere);
    QVERIFY(shownOpens.valid() && targetOpens.valid());

    QVERIFY(openSources({first_}));
    if (kind == QLatin1String("save"))
        QVERIFY(session_->document()->setField(QStringLiteral("title"), QStringLiteral("Draft Title")));
    QPointer<QFileDialog> dialog = openDialog(kind);
    QVERIFY2(dialog, qPrintable(kind));
    auto* model = dialog->findChild<QFileSystemModel*>();
    QVERIFY(model);
    std::atomic<int> listings{0};
    const QString folder = QDir::cleanPath(shown);
    connect(model, &QFileSystemModel::directoryLoaded, dialog, [&listings, folder](const QString& path) {
        if (QDir::cleanPath(path) == folder)
            ++listings;
    });

    FifoSwapLoop loop(file, fifo);
    dialog->setDirectory(shown);
    QTRY_COMPARE(fixtures::shownFolder(dialog), folder);
    // The user types, key by key, while the folder keeps changing; after
    // each key the dialog lists the folder a few times more.
    QLineEdit* field = fixtures::nameField(dialog);
    fixtures::typeName(dialog, QString());
    for (const QChar key : swapped.left(4)) {
        QTest::keyClicks(field, QString(key));
        const int from = listings;
        QTRY_VERIFY_WITH_TIMEOUT(loop.stalled() || listings >= from + 5, 60000);
    }
    QVERIFY2(loop.swaps() > 0, "the file and the FIFO never traded places");
    loop.stop();
    QVERIFY2(!loop.stalled(), "the window stopped answering while the dialog showed the FIFO's folder");
    fixtures::clickCancel(dialog);
    QVERIFY(fixtures::waitForNoFileDialog());
    QCOMPARE(shownOpens.opened(), QStringList());
    QCOMPARE(targetOpens.opened(), QStringList());
}

QTEST_MAIN(TestFileDialogs)
#include "tst_file_dialogs.moc"
