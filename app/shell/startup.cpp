#include "shell/startup.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QCompleter>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHeaderView>
#include <QIcon>
#include <QKeySequence>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMimeDatabase>
#include <QPalette>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>

#include "bundle_session/bundle_session.h"
#include "document/audio_document.h"
#include "editor/audio_editor.h"
#include "editor/timeline_tools.h"
#include "platform/owned_staging.h"
#include "rename/batch_session.h"
#include "rename/rename_session.h"
#include "shell/dialog_tab_keys.h"
#include "shell/identity_migration.h"
#include "shell/wheel_line_step.h"
#include "shell/scene_clip_mend.h"
#include "shell/window_screen_fit.h"
#include "vault/session_vault.h"
#include "vault/session_vault_window.h"

Q_LOGGING_CATEGORY(lcStartup, "sablecrest.startup")

namespace sablecrest {

namespace {

const QString kVersion = QStringLiteral("1.49.5");
const QUrl kMainWindowUrl(QStringLiteral("qrc:/qt/qml/HeskSablecrest/Main.qml"));

// The structured-data commands and the session vault modes that run instead
// of the editor, shown between the usage line and the options, laid out like
// the parser's own sections (two-space indent, the options' description
// column, 79 columns). The vault modes stay out of the parser: after another
// argument they are unknown options.
const QString kCommandsHelp = QStringLiteral(
    "\n"
    "Commands (as the first argument; they open no window and change no file):\n"
    "  capabilities [--format json|gcf|auto]\n"
    "                                 Print the tool, its version, its commands,\n"
    "                                 formats and input size limit.\n"
    "  data encode|decode|stats FILE|- [--format json|gcf|auto]\n"
    "                                 Convert JSON to GCF (encode) or GCF to\n"
    "                                 compact JSON (decode), or compare the sizes\n"
    "                                 of both forms (stats).\n"
    "\n"
    "Session vault (as the first argument):\n"
    "  --session-vault-window [--vault-ui-report <path>]\n"
    "                                 Open the Encrypted Sessions window; with\n"
    "                                 --vault-ui-report, save a screenshot and a\n"
    "                                 state report to <path>, then close.\n"
    "  --session-vault <request-file>\n"
    "                                 Perform the one vault action that a private\n"
    "                                 request file describes (the window's helper\n"
    "                                 process).");

QString nativeShortcut(QKeySequence::StandardKey key)
{
    return QKeySequence(key).toString(QKeySequence::NativeText);
}

QString nativeShortcut(const char* sequence)
{
    return QKeySequence(QString::fromLatin1(sequence)).toString(QKeySequence::NativeText);
}

// True when the parser will answer the command line with help or the version
// and end the run: such a run never shows a window, so it must not depend on
// a display being there.
bool answeredByParser(int argc, char** argv)
{
    QStringList arguments;
    for (int index = 0; index < argc; ++index)
        arguments.append(QString::fromLocal8Bit(argv[index]));
    QCommandLineParser parser;
    EditorOptions().addTo(parser);
    // A command line the parser refuses ends with its error instead.
    if (!parser.parse(arguments))
        return false;
    for (const char* name : {"help", "help-all", "version"})
        if (parser.isSet(QString::fromLatin1(name)))
            return true;
    return false;
}

// Help and the version are all that such a run prints: the toolkit's own
// notes (such as the one about a missing XDG_RUNTIME_DIR) stay out of it.
void quietQtLog()
{
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        // The abort that follows a fatal message is explained.
        if (type == QtFatalMsg)
            std::fprintf(stderr, "%s\n", qPrintable(text));
    });
}

// With SABLECREST_STARTUP_TRACE set, one line on standard error when the
// window's first frame is on screen and one when the first frame after its
// title names a file or bundle is, each with the monotonic clock in
// nanoseconds (the clock a measuring parent reads). Off by default.
void traceStartup(QQuickWindow* window)
{
    if (!qEnvironmentVariableIsSet("SABLECREST_STARTUP_TRACE"))
        return;
    struct Trace {
        QString plainTitle;
        std::atomic<bool> shown{false};
        std::atomic<bool> titled{false};
        std::atomic<bool> titleSynced{false};
        std::atomic<bool> titleShown{false};
    };
    auto trace = std::make_shared<Trace>();
    trace->plainTitle = window->title();
    const auto print = [](const char* event) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        std::fprintf(stderr, "sablecrest-startup %s %lld\n", event,
                     static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
        std::fflush(stderr);
    };
    QObject::connect(window, &QWindow::windowTitleChanged, window, [window, trace](const QString& title) {
        if (title != trace->plainTitle && !trace->titled.exchange(true))
            window->update();
    });
    // The scene graph takes the items' state while the window's thread
    // waits, then renders (on a thread of its own where it has one).
    QObject::connect(
        window, &QQuickWindow::afterSynchronizing, window,
        [trace] {
            if (trace->titled.load())
                trace->titleSynced.store(true);
        },
        Qt::DirectConnection);
    QObject::connect(
        window, &QQuickWindow::frameSwapped, window,
        [trace, print] {
            if (!trace->shown.exchange(true))
                print("window-shown");
            if (trace->titleSynced.load() && !trace->titleShown.exchange(true))
                print("title-shown");
        },
        Qt::DirectConnection);
}

// The windows show controls, text and pictures the program paints itself,
// which Qt Quick's software renderer draws without an OpenGL stack; where no
// graphics processor serves the display (a virtual or remote one) that stack
// is a software rasteriser whose start took most of the start-up's time and
// memory. QT_QUICK_BACKEND or QSG_RHI_BACKEND in the environment choose
// another renderer.
void useSoftwareSceneGraph()
{
    if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND") || qEnvironmentVariableIsSet("QSG_RHI_BACKEND"))
        return;
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

}  // namespace

void EditorOptions::addTo(QCommandLineParser& parser) const
{
    parser.setApplicationDescription(kCommandsHelp);
    parser.addHelpOption();
    parser.addVersionOption();
    for (const QCommandLineOption* option :
         {&migrate, &analysisReport, &smokeReport, &smokeFixture, &formatFixtures, &bundleReport, &renameReport,
          &batchReport, &chapterReport, &lyricsReport, &richReport, &formatReport})
        parser.addOption(*option);
    parser.addPositionalArgument(QStringLiteral("files"), QStringLiteral("Optional audio files to open."),
                                 QStringLiteral("[files...]"));
}

bool EditorOptions::isolated(const QCommandLineParser& parser) const
{
    for (const QCommandLineOption* option : scriptedModes())
        if (parser.isSet(*option)) return true;
    return false;
}

QList<const QCommandLineOption*> EditorOptions::scriptedModes() const
{
    return {&analysisReport, &renameReport, &batchReport, &bundleReport, &chapterReport,
            &lyricsReport,   &richReport,   &formatReport, &smokeReport};
}

QVariantMap shortcutLabels()
{
    return {
        {QStringLiteral("undo"), nativeShortcut(QKeySequence::Undo)},
        {QStringLiteral("redo"), nativeShortcut(QKeySequence::Redo)},
        {QStringLiteral("cut"), nativeShortcut(QKeySequence::Cut)},
        {QStringLiteral("copy"), nativeShortcut(QKeySequence::Copy)},
        {QStringLiteral("paste"), nativeShortcut(QKeySequence::Paste)},
        {QStringLiteral("selectAll"), nativeShortcut(QKeySequence::SelectAll)},
        {QStringLiteral("trim"), nativeShortcut("Ctrl+T")},
        {QStringLiteral("deselect"), nativeShortcut("Ctrl+Shift+A")},
        {QStringLiteral("exportAudio"), nativeShortcut("Ctrl+Shift+E")},
    };
}

QList<QUrl> startupFileUrls(const QStringList& arguments, const QString& workingFolder)
{
    QList<QUrl> urls;
    const QDir base(workingFolder);
    for (const QString& argument : arguments)
        urls.append(QUrl::fromLocalFile(QDir::cleanPath(base.absoluteFilePath(argument))));
    return urls;
}

EditorSession::EditorSession(bool isolated)
    : m_isolated(isolated),
      m_document(std::make_unique<AudioDocument>(nullptr, !isolated)),
      m_audioEditor(std::make_unique<AudioEditor>(m_document.get())),
      m_batch(std::make_unique<BatchSession>(m_document.get())),
      m_renamer(std::make_unique<RenameSession>(m_document.get(), m_batch.get()))
{
}

EditorSession::~EditorSession()
{
    // The window and its engine go before the objects they show; the vault
    // object (which stops its child) goes first.
    m_vault.reset();
    if (m_handTool)
        QCoreApplication::instance()->removeEventFilter(m_handTool.get());
    m_handTool.reset();
    if (m_wheelStep)
        QCoreApplication::instance()->removeEventFilter(m_wheelStep.get());
    m_wheelStep.reset();
    m_engine.reset();
    // The bundle session only points at the provider; it never touches it
    // while it winds down (cancel, wait, drop the preview).
    m_bundle.reset();
    m_cdgProvider = nullptr;
    m_renamer.reset();
    m_batch.reset();
    m_audioEditor.reset();
    m_document.reset();
}

bool EditorSession::load(bool fitToScreen)
{
    m_cdgProvider = new CdgFrameProvider;
    m_bundle = std::make_unique<BundleSession>(m_cdgProvider, nullptr);
    m_engine = std::make_unique<QQmlApplicationEngine>();
    m_engine->addImageProvider(QStringLiteral("cdg"), m_cdgProvider);
    m_engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    m_vault = std::make_unique<vault::SessionVaultWindow>(true);
    m_engine->setInitialProperties({
        {QStringLiteral("vaultAccess"), QVariant::fromValue<QObject*>(m_vault.get())},
        {QStringLiteral("renamer"), QVariant::fromValue<QObject*>(m_renamer.get())},
        {QStringLiteral("batch"), QVariant::fromValue<QObject*>(m_batch.get())},
        {QStringLiteral("shortcutLabels"), shortcutLabels()},
        {QStringLiteral("document"), QVariant::fromValue<QObject*>(m_document.get())},
        {QStringLiteral("audioEditor"), QVariant::fromValue<QObject*>(m_audioEditor.get())},
        {QStringLiteral("bundle"), QVariant::fromValue<QObject*>(m_bundle.get())},
        {QStringLiteral("smokeMode"), m_isolated},
        {QStringLiteral("fixedFont"), QFontDatabase::systemFont(QFontDatabase::FixedFont).family()},
    });
    m_engine->load(kMainWindowUrl);
    const QList<QObject*> roots = m_engine->rootObjects();
    m_window = roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(roots.first());
    if (!m_window)
        return false;
    // Owned by the window.
    if (fitToScreen)
        m_screenFit = new WindowScreenFit(m_window);
    new SceneClipMend(m_window);
    m_handTool = std::make_unique<TimelineHandTool>(m_window, QCoreApplication::instance());
    QCoreApplication::instance()->installEventFilter(m_handTool.get());
    m_wheelStep = std::make_unique<WheelLineStep>(QCoreApplication::instance());
    QCoreApplication::instance()->installEventFilter(m_wheelStep.get());
    m_dialogTabKeys = std::make_unique<DialogTabKeys>(QCoreApplication::instance());
    QCoreApplication::instance()->installEventFilter(m_dialogTabKeys.get());
    return true;
}

void EditorSession::showMaximized()
{
    if (m_screenFit)
        m_screenFit->showMaximized();
    else if (m_window)
        m_window->showMaximized();
}

void EditorSession::openFiles(const QList<QUrl>& urls)
{
    if (!m_window || urls.isEmpty()) return;
    QVariantList list;
    for (const QUrl& url : urls) list.append(url);
    QMetaObject::invokeMethod(m_window, "requestPaths", Q_ARG(QVariant, QVariant(list)), Q_ARG(QVariant, false));
}

void EditorSession::openFilesOnceShown(const QList<QUrl>& urls)
{
    if (!m_window || urls.isEmpty()) return;
    auto drawn = std::make_shared<QMetaObject::Connection>();
    const auto open = [this, urls, drawn] {
        if (!*drawn)
            return;
        QObject::disconnect(*drawn);
        *drawn = {};
        openFiles(urls);
    };
    // Queued: a render thread of its own swaps the frame.
    *drawn = QObject::connect(m_window, &QQuickWindow::frameSwapped, m_window, open, Qt::QueuedConnection);
    // A window that is not shown draws no frame; its files open at once.
    QTimer::singleShot(0, m_window, [this, open] {
        if (!m_window->isVisible() || m_window->visibility() == QWindow::Minimized)
            open();
    });
}

void useThemedFileDialogs()
{
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return;
    // The colours of the QML module's Theme: card, text, entry, raised,
    // border, accent and its text.
    const QColor card(0x21, 0x28, 0x2D);
    const QColor text(0xF3, 0xF5, 0xF7);
    const QColor entry(0x17, 0x1E, 0x23);
    const QColor raised(0x30, 0x3B, 0x42);
    const QColor border(0x3D, 0x4A, 0x52);
    QPalette palette(text, card, raised, QColor(0x0D, 0x12, 0x15), border, text, text, entry, card);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::AlternateBase, card);
    palette.setColor(QPalette::Highlight, QColor(0x6F, 0xE7, 0xBC));
    palette.setColor(QPalette::HighlightedText, QColor(0x10, 0x21, 0x19));
    palette.setColor(QPalette::PlaceholderText, QColor(0xB4, 0xBE, 0xC6));
    palette.setColor(QPalette::ToolTipBase, raised);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(0x7D, 0x89, 0x90));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x7D, 0x89, 0x90));
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x7D, 0x89, 0x90));
    for (const char* dialog : {"QFileDialog", "QMessageBox"})
        QApplication::setPalette(palette, dialog);
}

namespace {

// The file dialog that `popup` (a window of the Qt::Popup kind) opened
// from, or null: the list of a drop-down box, or the list of completions
// under a name field, of a QFileDialog.
QFileDialog* fileDialogOfPopup(QWidget* popup)
{
    // A drop-down's list shows in a popup window that is a child of the box.
    if (auto* box = qobject_cast<QComboBox*>(popup->parentWidget()); box && box->view()->window() == popup)
        return qobject_cast<QFileDialog*>(box->window());
    // A completer's list is a window of its own that hands the focus to the
    // field it completes.
    if (auto* field = qobject_cast<QLineEdit*>(popup->focusProxy());
        field && field->completer() && field->completer()->popup() == popup)
        return qobject_cast<QFileDialog*>(field->window());
    return nullptr;
}

// Tells the kind and icon of a dialog's entry by its name alone. Qt's own
// providers guess the kind of a file whose name leaves it open (an unknown
// extension, none at all) from its first bytes, on the window's thread,
// whenever the folder shown changes: a FIFO put at that name, or a file that
// is slow to open, would stop the window for good, and a link's target
// would be read. This one opens nothing: the stat the dialog's list has made
// already tells a folder from a file.
class NameOnlyFileIconProvider : public QFileIconProvider {
public:
    QIcon icon(const QFileInfo& info) const override
    {
        if (info.isRoot())
            return QFileIconProvider::icon(Drive);
        if (info.isDir())
            return QFileIconProvider::icon(Folder);
        const QIcon file = QFileIconProvider::icon(File);
        if (!info.isFile())
            return file;
        const QMimeType kind = kindOf(info);
        return QIcon::fromTheme(kind.iconName(), QIcon::fromTheme(kind.genericIconName(), file));
    }

    QString type(const QFileInfo& info) const override
    {
        // Drives, folders, broken links and other entries are told apart
        // by the stat alone already.
        if (!info.isFile())
            return QFileIconProvider::type(info);
        const QMimeType kind = kindOf(info);
        if (kind.isDefault())
            return QCoreApplication::translate("QFileDialog", "File");
        return kind.comment().isEmpty() ? kind.name() : kind.comment();
    }

private:
    QMimeType kindOf(const QFileInfo& info) const
    {
        return m_kinds.mimeTypeForFile(info.fileName(), QMimeDatabase::MatchExtension);
    }

    QMimeDatabase m_kinds;
};

// Watches every QFileDialog of the program as it shows and as it hides, and
// the popup lists that open from its fields as they show.
class FileDialogTidier : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const QEvent::Type type = event->type();
        // A dialog takes the provider that tells kinds by name before its
        // list's first results reach the window's thread: the request to
        // polish it is posted as it is made, before its folder is listed,
        // and a dialog shown at once shows before any event is handled.
        if (type == QEvent::PolishRequest || type == QEvent::Show) {
            if (auto* dialog = qobject_cast<QFileDialog*>(watched); dialog && dialog->iconProvider() != &names())
                dialog->setIconProvider(&names());
        }
        if (type != QEvent::Show && type != QEvent::Hide)
            return false;
        auto* dialog = qobject_cast<QFileDialog*>(watched);
        if (!dialog) {
            if (type == QEvent::Show)
                colourPopup(watched);
            return false;
        }
        if (type == QEvent::Show) {
            // The dialog sizes its detail columns for sample texts such as
            // "10/29/81 02:02PM", which cut the dates, sizes and types of
            // most locales; the columns follow what they show instead, and
            // the name takes the rest.
            for (QHeaderView* header : dialog->findChildren<QHeaderView*>()) {
                header->setSectionResizeMode(QHeaderView::ResizeToContents);
                header->setSectionResizeMode(0, QHeaderView::Stretch);
            }
            return false;
        }
        // The completions of the name field show in a popup window of their
        // own, which the dialog's hiding leaves open. Enter while the list
        // shows goes on to the field, which accepts the dialog and takes the
        // key, and the list stays open when the field has taken a key; a
        // click on Open or Cancel does not touch the list at all. Left open,
        // the list stays over the window and takes the next click. A dialog
        // made for one opening takes the list along only when it is deleted,
        // after the event that closed it.
        for (QCompleter* completer : dialog->findChildren<QCompleter*>()) {
            if (QAbstractItemView* list = completer->popup(); list->isVisible())
                list->hide();
        }
        return false;
    }

private:
    // One provider for every dialog, kept for the program's whole run: a
    // dialog's model holds on to it until the dialog is gone.
    static NameOnlyFileIconProvider& names()
    {
        static auto* provider = new NameOnlyFileIconProvider;
        return *provider;
    }

    // The dialog's colours reach its own widgets but not the windows that
    // its lists open in: the list of completions has no parent, and a
    // drop-down's list takes the colours of a menu whenever the box makes or
    // recolours it. Such a window and the list in it take the dialog's
    // colours as it shows, before it is on screen, each colour set on them:
    // the dialog's own palette holds its colours as inherited ones, and a
    // list drawn as a menu paints its rows in the menu's colours but for
    // those set on the list itself.
    static void colourPopup(QObject* watched)
    {
        auto* popup = qobject_cast<QWidget*>(watched);
        if (!popup || popup->windowType() != Qt::Popup)
            return;
        QFileDialog* dialog = fileDialogOfPopup(popup);
        if (!dialog)
            return;
        const QPalette& colours = dialog->palette();
        QPalette set;
        for (int group = 0; group < QPalette::NColorGroups; ++group) {
            for (int role = 0; role < QPalette::NColorRoles; ++role) {
                const auto colourGroup = QPalette::ColorGroup(group);
                const auto colourRole = QPalette::ColorRole(role);
                set.setBrush(colourGroup, colourRole, colours.brush(colourGroup, colourRole));
            }
        }
        popup->setPalette(set);
        for (QAbstractItemView* list : popup->findChildren<QAbstractItemView*>())
            list->setPalette(set);
    }
};

}  // namespace

void useTidyFileDialogs()
{
    static QPointer<FileDialogTidier> tidier;
    QCoreApplication* application = QCoreApplication::instance();
    if (!qobject_cast<QApplication*>(application) || tidier)
        return;
    tidier = new FileDialogTidier(application);
    application->installEventFilter(tidier);
}

int runEditor(int argc, char** argv, const ScriptedModeRunner& runScriptedMode)
{
    // Help and version print and exit at the command-line step; without a
    // display the default platform would abort the run before that step.
    if (answeredByParser(argc, argv)) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        quietQtLog();
    }
    useSoftwareSceneGraph();
    vault::quietQtLogInVaultRun(argc, argv);
    // A QApplication, so that the file dialogs fall back to Qt Widgets' own
    // where the desktop offers none.
    QApplication application(argc, argv);
    useThemedFileDialogs();
    useTidyFileDialogs();
    QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/branding/Sablecrest.png")));
    QGuiApplication::setApplicationName(kApplicationName);
    QGuiApplication::setOrganizationName(kOrganizationName);
    QGuiApplication::setOrganizationDomain(kOrganizationDomain);
    QGuiApplication::setApplicationVersion(kVersion);

    // The vault modes run only when their option is the first argument.
    const QStringList arguments = QGuiApplication::arguments();
    if (arguments.contains(QStringLiteral("--session-vault")) ||
        arguments.contains(QStringLiteral("--session-vault-window"))) {
        vault::VaultRunResult vaultRun = vault::runSessionVault(arguments);
        if (!vaultRun.handled)
            vaultRun = vault::runSessionVaultWindow(arguments);
        if (vaultRun.handled)
            return vaultRun.exitCode;
    }

    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    QGuiApplication::setFont(QFontDatabase::systemFont(QFontDatabase::GeneralFont));

    QCommandLineParser parser;
    const EditorOptions options;
    options.addTo(parser);
    parser.process(application);
    const bool isolated = options.isolated(parser);

    QString migrationError;
    if (!migrateIdentity(kLegacySettingsDomain, isolated, &migrationError)) {
        qCCritical(lcStartup).noquote() << migrationError;
        return 2;
    }
    if (parser.isSet(options.migrate)) {
        qCInfo(lcStartup).noquote() << QString(kMigrationCompleteMessage);
        return 0;
    }

    // Staging that runs which died left behind (copies, exports, downloads,
    // writes, previews) goes, away from the window's thread; live runs keep theirs.
    platform::startAbandonedStagingSweep();

    EditorSession session(isolated);
    // A scripted run on the offscreen platform sizes the window itself: that
    // platform's screen (800 x 800, with a 2-pixel frame around windows)
    // stands for no display, and the sizes the run sets and photographs hold
    // whatever it says. On a real screen the window keeps within it.
    const bool runSizesWindow = isolated && QGuiApplication::platformName() == QLatin1String("offscreen");
    if (!session.load(!runSizesWindow)) return 1;
    traceStartup(session.window());
    if (!isolated) session.showMaximized();

    // The first report option set, in the order of the modes, runs its mode;
    // the session's objects are destroyed when this returns.
    for (const QCommandLineOption* mode : options.scriptedModes()) {
        if (!parser.isSet(*mode))
            continue;
        scripted::ScriptedModeRun run;
        run.option = mode->names().first();
        run.reportPath = parser.value(*mode);
        run.smokeFixture = parser.value(options.smokeFixture);
        run.formatFixtures = parser.value(options.formatFixtures);
        run.application = &application;
        run.document = session.document();
        run.batch = session.batch();
        run.renamer = session.renamer();
        run.bundle = session.bundle();
        run.window = session.window();
        return runScriptedMode(run);
    }

    // The files named on the command line open once the window has shown
    // itself, which shows them opening.
    session.openFilesOnceShown(startupFileUrls(parser.positionalArguments(), QDir::currentPath()));
    return QGuiApplication::exec();
}

}  // namespace sablecrest
