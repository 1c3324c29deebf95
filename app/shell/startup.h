#pragma once

// The editor's start-up: command line, identity migration, the application's
// objects in their fixed order, the main window and the event loop. `main`
// hands everything that is not the structured-data tool to `runEditor`.

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

#include <functional>
#include <memory>

#include "scripted/scripted_modes.h"

class QObject;
class QGuiApplication;
class QQmlApplicationEngine;
class QQuickWindow;
class AudioDocument;
class AudioEditor;
class CdgFrameProvider;
class BundleSession;
class TimelineHandTool;
class WheelLineStep;
class DialogTabKeys;
class BatchSession;
class RenameSession;
class WindowScreenFit;

namespace sablecrest::vault {
class SessionVaultWindow;
}

namespace sablecrest {

// The options of the interactive mode, registered in this order after help
// and version.
struct EditorOptions {
    QCommandLineOption migrate{QStringLiteral("migrate-calderwick-identity"),
                               QStringLiteral("Migrate legacy settings and data, then exit without opening media.")};
    QCommandLineOption analysisReport{QStringLiteral("analysis-report"),
                                      QStringLiteral("Write isolated selection analysis evidence."),
                                      QStringLiteral("path")};
    QCommandLineOption smokeReport{QStringLiteral("smoke-report"), QStringLiteral("Write isolated UI smoke evidence."),
                                   QStringLiteral("path")};
    QCommandLineOption smokeFixture{QStringLiteral("smoke-fixture"),
                                    QStringLiteral("MP3 to copy into the isolated smoke directory."),
                                    QStringLiteral("path")};
    QCommandLineOption formatFixtures{QStringLiteral("format-fixtures"), QStringLiteral("Isolated audio format fixtures."),
                                      QStringLiteral("folder")};
    QCommandLineOption bundleReport{QStringLiteral("bundle-report"),
                                    QStringLiteral("Write isolated multitrack bundle evidence."), QStringLiteral("path")};
    QCommandLineOption renameReport{QStringLiteral("rename-report"), QStringLiteral("Write isolated file rename evidence."),
                                    QStringLiteral("path")};
    QCommandLineOption batchReport{QStringLiteral("batch-report"),
                                   QStringLiteral("Write isolated batch metadata evidence."), QStringLiteral("path")};
    QCommandLineOption chapterReport{QStringLiteral("chapter-report"),
                                     QStringLiteral("Write isolated chapter editing evidence."), QStringLiteral("path")};
    QCommandLineOption lyricsReport{QStringLiteral("lyrics-report"),
                                    QStringLiteral("Write isolated lyrics editing evidence."), QStringLiteral("path")};
    QCommandLineOption richReport{QStringLiteral("rich-report"),
                                  QStringLiteral("Write isolated rich metadata/artwork evidence."),
                                  QStringLiteral("path")};
    QCommandLineOption formatReport{QStringLiteral("format-report"),
                                    QStringLiteral("Write rendered audio format evidence."), QStringLiteral("path")};

    // Adds help, version, the options above and the positional `files`; the
    // help text also lists the structured-data commands.
    void addTo(QCommandLineParser& parser) const;
    // Any report option makes the run isolated; the fixture options alone do not.
    bool isolated(const QCommandLineParser& parser) const;
    // The report options in the order their modes are tried.
    QList<const QCommandLineOption*> scriptedModes() const;
};

// Shortcut texts of the edit commands, in the platform's native form.
QVariantMap shortcutLabels();

// Absolute local-file URLs of the positional arguments, each resolved against
// `workingFolder`, in the order given.
QList<QUrl> startupFileUrls(const QStringList& arguments, const QString& workingFolder);

// The main window with the objects it was given. Destroying it tears down in
// the start-up's shutdown order: the hand tool, the QML engine (with
// the image provider), the audio editor, the document.
class EditorSession {
public:
    explicit EditorSession(bool isolated);
    ~EditorSession();
    EditorSession(const EditorSession&) = delete;
    EditorSession& operator=(const EditorSession&) = delete;

    // Loads the main window; false when it has no window as its root. With
    // `fitToScreen` the window's least size keeps within its screen
    // (WindowScreenFit); without it the window takes whatever size it is
    // given.
    bool load(bool fitToScreen = true);
    AudioDocument* document() const { return m_document.get(); }
    AudioEditor* audioEditor() const { return m_audioEditor.get(); }
    // Owned by the engine once it is registered.
    CdgFrameProvider* cdgProvider() const { return m_cdgProvider; }
    BundleSession* bundle() const { return m_bundle.get(); }
    BatchSession* batch() const { return m_batch.get(); }
    RenameSession* renamer() const { return m_renamer.get(); }
    QQmlApplicationEngine* engine() const { return m_engine.get(); }
    QQuickWindow* window() const { return m_window; }
    // Shows the window maximised; where it keeps within its screen, it asks
    // again should the window manager decline before the window fits.
    void showMaximized();
    // Hands the files to the window's opening path.
    void openFiles(const QList<QUrl>& urls);
    // Hands the files to the window's opening path once the window has put
    // its first frame on screen (at once where it is not shown), as the
    // command line does: the window paints before the opening's work takes
    // the processors and the disk.
    void openFilesOnceShown(const QList<QUrl>& urls);

private:
    bool m_isolated;
    std::unique_ptr<AudioDocument> m_document;
    std::unique_ptr<AudioEditor> m_audioEditor;
    CdgFrameProvider* m_cdgProvider = nullptr;
    std::unique_ptr<BundleSession> m_bundle;
    std::unique_ptr<BatchSession> m_batch;
    std::unique_ptr<RenameSession> m_renamer;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    std::unique_ptr<vault::SessionVaultWindow> m_vault;
    QQuickWindow* m_window = nullptr;
    // Owned by the window.
    QPointer<WindowScreenFit> m_screenFit;
    std::unique_ptr<TimelineHandTool> m_handTool;
    std::unique_ptr<WheelLineStep> m_wheelStep;
    std::unique_ptr<DialogTabKeys> m_dialogTabKeys;
};

// Runs one scripted mode with its own event loop; the process exit code.
using ScriptedModeRunner = std::function<int(const scripted::ScriptedModeRun&)>;

// Gives Qt Widgets' file dialogs (where the desktop offers none of its own)
// the dark colours of the window's theme. Does nothing without a
// QApplication.
void useThemedFileDialogs();

// Tidies Qt Widgets' file dialogs as they show and as they close: their
// detail columns take the width of what they show, the name the rest; the
// list of completions under the name field and the lists of the drop-down
// boxes show in the dialog's colours; the list of completions closes with
// the dialog; and a dialog tells the kind of each file it lists by its name
// alone, never opening a file of the folder it shows nor a link's target.
// Does nothing without a QApplication.
void useTidyFileDialogs();

// Runs the interactive editor (or, through `runScriptedMode`, one of its
// scripted modes); the process exit code.
int runEditor(int argc, char** argv, const ScriptedModeRunner& runScriptedMode);

}  // namespace sablecrest
