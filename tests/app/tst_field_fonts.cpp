// Single-line fields with text from every script a music library holds:
// accented Latin, CJK, Hangul and emoji render with real glyphs (the fonts
// the setup installs) and every field is tall enough for the line its text
// lays out, so nothing is cut at the top or bottom.

#include <QFont>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGlyphRun>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QRawFont>
#include <QTextLayout>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <memory>

#include "window_fixtures.h"

namespace {

// Plain fields and metadata fields (the title has its own, larger font) of
// the module, all holding the same text, under one font setting.
const char* const kFieldsWindow = R"(
import QtQuick
import QtQuick.Layouts
import HeskSablecrest

Window {
    id: window
    required property string sample
    required property int adjustment
    width: 640; height: 320; visible: true; color: Theme.window

    Binding { target: Theme; property: "fontAdjustment"; value: window.adjustment }

    QtObject {
        id: document
        property bool loaded: true
        property bool busy: false
        property bool metadataFrozen: false
        property var metadataDetails: ({writableFields: ["title", "artist"]})
        property var modifiedFields: []
        property var fields: ({title: window.sample, artist: window.sample})
        signal documentChanged()
        function setField(key, value) { return true }
    }

    ColumnLayout {
        x: 16; y: 16; width: 608
        spacing: 8
        DarkField { objectName: "plainField"; Layout.fillWidth: true; text: window.sample }
        DarkField { objectName: "latinField"; Layout.fillWidth: true; text: "Night Drive" }
        MetadataField { document: document; fieldKey: "title"; label: "Title" }
        MetadataField { document: document; fieldKey: "artist"; label: "Artist" }
    }
}
)";

const char* const kFieldNames[] = {"plainField", "titleField", "artistField"};

QQuickItem* findItem(QQuickWindow* window, const QString& name)
{
    QList<QQuickItem*> pending{window->contentItem()};
    while (!pending.isEmpty()) {
        QQuickItem* candidate = pending.takeFirst();
        if (candidate->objectName() == name)
            return candidate;
        pending.append(candidate->childItems());
    }
    return nullptr;
}

}  // namespace

class TestFieldFonts : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void scriptsRenderWithInstalledFonts_data();
    void scriptsRenderWithInstalledFonts();
    void fieldsFitTheLineOfTheirText_data();
    void fieldsFitTheLineOfTheirText();

private:
    QQuickWindow* showFields(const QString& sample, int adjustment);

    std::unique_ptr<QQmlEngine> engine_;
    std::unique_ptr<QObject> root_;
};

void TestFieldFonts::initTestCase()
{
    // As the program starts: Fusion controls over the system's general font.
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    QGuiApplication::setFont(QFontDatabase::systemFont(QFontDatabase::GeneralFont));
    fixtures::installQmlWarningRecorder();
}

void TestFieldFonts::init()
{
    fixtures::qmlWarnings().clear();
}

void TestFieldFonts::cleanup()
{
    root_.reset();
    engine_.reset();
    QVERIFY2(fixtures::qmlWarnings().isEmpty(), qPrintable(fixtures::qmlWarnings().join('\n')));
}

QQuickWindow* TestFieldFonts::showFields(const QString& sample, int adjustment)
{
    engine_ = std::make_unique<QQmlEngine>();
    engine_->addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(engine_.get());
    component.setData(kFieldsWindow, QUrl(QStringLiteral("qrc:/field_fonts.qml")));
    if (!component.isReady()) {
        qWarning("%s", qPrintable(component.errorString()));
        return nullptr;
    }
    root_.reset(component.createWithInitialProperties(
        QVariantMap{{"sample", sample}, {"adjustment", adjustment}}));
    auto* window = qobject_cast<QQuickWindow*>(root_.get());
    if (window && !QTest::qWaitForWindowExposed(window))
        return nullptr;
    return window;
}

// Each script's text is drawn from real glyphs of the font that covers it
// (glyph 0 is the empty box a font shows for a character it lacks). The test
// command installs these fonts, so a missing one is a failure, not a skip.
void TestFieldFonts::scriptsRenderWithInstalledFonts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("family");
    QTest::addColumn<QString>("package");

    QTest::newRow("emoji") << QStringLiteral("🎵🎤 Emoji") << QStringLiteral("Noto Color Emoji")
                           << QStringLiteral("fonts-noto-color-emoji");
    QTest::newRow("japanese") << QStringLiteral("日本語のタイトル") << QStringLiteral("Noto Sans CJK")
                              << QStringLiteral("fonts-noto-cjk");
    QTest::newRow("korean") << QStringLiteral("한국어") << QStringLiteral("Noto Sans CJK")
                            << QStringLiteral("fonts-noto-cjk");
    QTest::newRow("chinese") << QStringLiteral("中文专辑名称") << QStringLiteral("Noto Sans CJK")
                             << QStringLiteral("fonts-noto-cjk");
}

void TestFieldFonts::scriptsRenderWithInstalledFonts()
{
    QFETCH(QString, text);
    QFETCH(QString, family);
    QFETCH(QString, package);

    const QStringList families = QFontDatabase::families();
    const bool installed = std::any_of(families.cbegin(), families.cend(),
                                       [&family](const QString& name) { return name.startsWith(family); });
    if (!installed) {
        QFAIL(qPrintable(QStringLiteral("No \"%1\" font: the Debian package %2 is missing "
                                        "(scripts/setup.sh installs it from scripts/packages.txt)")
                             .arg(family, package)));
    }

    QFont font = QGuiApplication::font();
    font.setPixelSize(18);
    QTextLayout layout(text, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();

    bool drawnWithFamily = false;
    for (const QGlyphRun& run : layout.glyphRuns()) {
        const QString runFamily = run.rawFont().familyName();
        drawnWithFamily = drawnWithFamily || runFamily.startsWith(family);
        for (const quint32 glyph : run.glyphIndexes())
            QVERIFY2(glyph != 0, qPrintable(QStringLiteral("a character of \"%1\" has no glyph in %2")
                                                 .arg(text, runFamily)));
    }
    QVERIFY2(drawnWithFamily, qPrintable(QStringLiteral("\"%1\" is not drawn with %2").arg(text, family)));
}

// The line a text lays out is as tall as the tallest font it uses: the
// field's own font, or a fallback font for CJK and emoji. Every field holds
// that line inside its paddings, at the smallest, default and largest font
// settings, and is as tall as a field of Latin text, so a form does not
// shift while a script is typed in.
void TestFieldFonts::fieldsFitTheLineOfTheirText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("adjustment");

    const QList<QPair<const char*, QString>> texts{
        {"accents", QStringLiteral("Ÿçé Ångström")},
        {"descenders", QStringLiteral("Night Drive gjpqy")},
        {"japanese", QStringLiteral("日本語のタイトル")},
        {"korean", QStringLiteral("한국어")},
        {"emoji", QStringLiteral("🎵🎤 Emoji")},
    };
    for (const int adjustment : {-4, 4, 12}) {
        for (const auto& [name, text] : texts)
            QTest::addRow("%s, font setting %d", name, adjustment) << text << adjustment;
    }
}

void TestFieldFonts::fieldsFitTheLineOfTheirText()
{
    QFETCH(QString, text);
    QFETCH(int, adjustment);

    QQuickWindow* window = showFields(text, adjustment);
    QVERIFY(window);

    for (const char* name : kFieldNames) {
        QQuickItem* field = findItem(window, QLatin1String(name));
        QVERIFY2(field, name);
        QCOMPARE(field->property("text").toString(), text);

        const QFontMetricsF metrics(field->property("font").value<QFont>());
        const qreal line = std::max(metrics.height(), metrics.boundingRect(text).height());
        const qreal needed = std::ceil(line) + field->property("topPadding").toReal()
                             + field->property("bottomPadding").toReal();
        QVERIFY2(field->height() >= needed,
                 qPrintable(QStringLiteral("%1 is %2 pixels high; its line of %3 pixels and paddings need %4")
                                .arg(QLatin1String(name)).arg(field->height()).arg(line).arg(needed)));
    }

    QQuickItem* latin = findItem(window, QStringLiteral("latinField"));
    QVERIFY(latin);
    QCOMPARE(findItem(window, QStringLiteral("plainField"))->height(), latin->height());
}

QTEST_MAIN(TestFieldFonts)
#include "tst_field_fonts.moc"
