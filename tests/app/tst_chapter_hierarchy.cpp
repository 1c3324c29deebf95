// The chapter hierarchy's node list, computed by the view component from
// records, a path, a tag label and a structure check report: links, shared
// and missing references, duplicate IDs, cycles, protected records, the
// container findings of a report and the display limit. Also times the
// build of a report at the check's bounds.

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QtTest>

#include <algorithm>
#include <memory>

#include "mp4_fixtures.h"

namespace {

// The qrc path points into the resources compiled into the test binary, so the component has to be
// part of a linked QML module; no file is read from the source tree.
const QString kHierarchyUrl = QStringLiteral("qrc:/qt/qml/HeskSablecrest/ChapterHierarchy.qml");

// A syntax error in a literal aborts the run at once. Returning an empty value instead would turn
// a typo into a report without branches, and the row would fail far from its cause.
QVariant json(const char* text)
{
    QJsonParseError error;
    const QJsonDocument parsed = QJsonDocument::fromJson(QByteArray(text), &error);
    if (error.error != QJsonParseError::NoError)
        qFatal("bad test JSON: %s", qPrintable(error.errorString()));
    return parsed.toVariant();
}

// An empty title is meaningful: the node label then falls back to the identifier, so chapter("b")
// is expected as "Chapter: b". With both empty the label reads "Unreadable record".
QVariantMap chapter(const QString& id, const QString& title = QString())
{
    return {{"kind", "chapter"}, {"elementId", id}, {"title", title}};
}

// Children are element identifiers, not list positions, so one entry may match several records,
// one or none. With `topLevel` false the record is expected below the contents that list it
// instead of at the root level.
QVariantMap toc(const QString& id, const QStringList& children, bool topLevel = true)
{
    return {{"kind", "toc"}, {"elementId", id}, {"children", children}, {"topLevel", topLevel}};
}

// One line per node: two spaces per level, the label, "#index" for a record
// node and " !" for a problem.
QStringList outline(const QVariantList& nodes)
{
    // Flattens the nodes to text so that a failing row shows a readable line instead of a nested
    // map. Depth 3 with label "Chapter: Alpha" and index 1 becomes six spaces and "Chapter: Alpha
    // #1".
    QStringList lines;
    for (const QVariant& value : nodes) {
        const QVariantMap node = value.toMap();
        QString line = QString(node.value("depth").toInt() * 2, QLatin1Char(' ')) + node.value("label").toString();
        // A missing index would read as 0 and print "#0", so a node without a record has to carry
        // a negative index to match the expected lines.
        if (node.value("index").toInt() >= 0)
            line += " #" + QString::number(node.value("index").toInt());
        if (node.value("problem").toBool())
            line += " !";
        lines.append(line);
    }
    return lines;
}

}  // namespace

// One component instance serves every test. It is created in initTestCase and reached through
// callBuild, so the results must depend on the arguments of `build` and not on an earlier call.
class TestChapterHierarchy : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The style has to be chosen before the first QML that imports Qt Quick Controls is
        // loaded; a later call has no effect.
        QQuickStyle::setStyle(QStringLiteral("Fusion"));
        QQmlComponent component(&m_engine, QUrl(kHierarchyUrl));
        const QVariantMap document{{"chapters", QVariantList()}, {"filePath", ""}, {"tagVersionLabel", ""}};
        // The initial properties are set before creation completes, so bindings on `document` find
        // a map from the start. Its values stay empty because the tests pass their data to `build`
        // directly.
        m_graph.reset(component.createWithInitialProperties({{"document", document}}));
        // Creation returns null when the QML does not load. A failure here makes Qt Test skip the
        // remaining test functions, which keeps callBuild from using a null object.
        QVERIFY2(m_graph, qPrintable(component.errorString()));
    }

    void build_data()
    {
        QTest::addColumn<QVariantList>("records");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("tag");
        QTest::addColumn<QVariantMap>("report");
        QTest::addColumn<QStringList>("expected");

        // Even without input there are two nodes: the file and the chapter structure. An empty
        // path reads "No file" and an empty tag label reads "Metadata", and neither counts as a
        // problem.
        QTest::newRow("nothing") << QVariantList() << QString() << QString() << QVariantMap()
                                 << QStringList{"No file", "  Metadata · chapter structure"};
        // Without a report the structure node hangs directly below the file at depth 1. In the
        // report rows further down it moves to depth 2, below the container node.
        QTest::newRow("path and tag") << QVariantList() << "/music/a.mp3" << "ID3v2.4" << QVariantMap()
                                      << QStringList{"/music/a.mp3", "  ID3v2.4 · chapter structure"};
        // The second visit to "a" still yields a node with the same record index 1. It is labelled
        // as shared but not flagged, since listing a chapter twice is not treated as an error.
        QTest::newRow("children in order, second visit shared")
            << QVariantList{toc("toc", {"a", "b", "a"}), chapter("a", "Alpha"), chapter("b")} << "f" << "T"
            << QVariantMap()
            << QStringList{"f", "  T · chapter structure", "    Contents: toc #0", "      Chapter: Alpha #1",
                           "      Chapter: b #2", "      Chapter: Alpha · Shared reference #1"};
        // The contents list "x" once, yet records 1 and 2 both carry that identifier, so both are
        // shown and flagged. The label names the identifier because the titles alone would not
        // reveal the clash.
        QTest::newRow("duplicate identifiers expand to both")
            << QVariantList{toc("toc", {"x"}), chapter("x", "One"), chapter("x", "Two")} << "f" << "T"
            << QVariantMap()
            << QStringList{"f", "  T · chapter structure", "    Contents: toc #0",
                           "      Chapter: One · Duplicate ID x #1 !", "      Chapter: Two · Duplicate ID x #2 !"};
        // The repeated visit gets a node of its own and the walk stops there. Its sibling "a" must
        // still follow, so a cycle ends one branch and not the whole list.
        QTest::newRow("self-listing contents is a cycle")
            << QVariantList{toc("loop", {"loop", "a"}), chapter("a")} << "f" << "T" << QVariantMap()
            << QStringList{"f", "  T · chapter structure", "    Contents: loop #0", "      Contents: loop · Cycle #0 !",
                           "      Chapter: a #1"};
        // "ghost" is listed second but expected first. It has no record behind it, so its line
        // carries no "#index".
        QTest::newRow("missing reference right below, before existing children")
            << QVariantList{toc("toc", {"a", "ghost"}), chapter("a")} << "f" << "T" << QVariantMap()
            << QStringList{"f", "  T · chapter structure", "    Contents: toc #0", "      Missing reference: ghost !",
                           "      Chapter: a #1"};
        // The reason replaces the title in the label, so "Alpha" must not appear. The record shows
        // up twice, below the contents and at the root level, and the second node is not marked as
        // a shared reference.
        QVariantMap guarded = chapter("a", "Alpha");
        guarded.insert("readOnly", true);
        guarded.insert("reason", "Encrypted frame");
        QTest::newRow("protected record is a root and not expanded")
            << QVariantList{toc("toc", {"a"}), guarded} << "f" << "T" << QVariantMap()
            << QStringList{"f", "  T · chapter structure", "    Contents: toc #0",
                           "      Protected · Encrypted frame #1 !", "    Protected · Encrypted frame #1 !"};
        // Record 0 comes first in the list but is not top level, so it must appear below record 1,
        // which lists it. Record 3 is named by no contents and is added at the root level after
        // them.
        QTest::newRow("nested contents and unlisted records walked after the roots")
            << QVariantList{toc("inner", {"b"}, false), toc("top", {"inner"}), chapter("b"), chapter("", "")}
            << "f" << "T" << QVariantMap()
            << QStringList{"f", "  T · chapter structure", "    Contents: top #1", "      Contents: inner #0",
                           "        Chapter: b #2", "    Chapter: Unreadable record #3"};

        // Status "absent" suppresses the sample branch altogether instead of showing it as a
        // problem. The passed layout has no atom list here, so no atom branch is expected either.
        QTest::newRow("report with absent samples has no sample branch")
            << QVariantList() << "/m/a.m4a" << "Inspected metadata"
            << json(R"({"container": {"format": "mov,mp4,m4a", "status": "passed"},
                        "containerLayout": {"status": "passed"},
                        "chapterSamples": {"status": "absent", "detail": "none"},
                        "streams": [{"index": 0, "type": "audio", "codec": "aac"}],
                        "audioDecode": {"status": "passed"}})")
                   .toMap()
            << QStringList{"/m/a.m4a", "  Container: mov,mp4,m4a · passed", "    Stream 0: audio · aac",
                           "    Audio decode · passed", "    Inspected metadata · chapter structure"};
        // Times in the chapter list count 100 ns units: 20000000 becomes 2.000 s. A conflictIndex
        // of 1 flags the second timeline entry alone. The stszOffset 24 equals the offset of the
        // stsz atom, and the sample map is expected below that atom's parent, stbl, ahead of stsz
        // itself. The "free" atom names parent 9, which does not exist, yet it is kept at its own
        // depth: atoms start at depth 3, so depth 1 lands at 4, eight spaces in.
        QTest::newRow("report with every container branch")
            << QVariantList() << "/m/a.m4a" << "Inspected metadata"
            << json(R"({"container": {"status": "failed"},
                        "containerLayout": {"status": "failed", "detail": "bad list", "scope": "all atoms",
                          "chapterModels": [
                            {"kind": "nero-chpl", "path": "moov/udta/chpl", "status": "corrupt", "detail": "conflict",
                             "chapters": [{"title": "One", "start100ns": 0}, {"title": "", "start100ns": 20000000}]},
                            {"kind": "quicktime-track-reference", "path": "moov/trak/tref/chap",
                             "status": "references-only", "trackIds": [2]}],
                          "nodes": [
                            {"id": 0, "parent": -1, "depth": 0, "type": "moov", "offset": 8},
                            {"id": 1, "parent": 0, "depth": 1, "type": "stbl", "label": "stbl · sample table", "offset": 16},
                            {"id": 2, "parent": 1, "depth": 2, "type": "stsz", "offset": 24, "detail": "3 sizes"},
                            {"id": 3, "parent": 9, "depth": 1, "type": "free", "offset": 90, "problem": true}]},
                        "chapterTimeline": {"status": "failed", "detail": "titles differ", "conflictIndex": 1,
                          "entries": [{"title": "One", "startTime": 0, "endTime": 2},
                                      {"title": "Two", "startTime": 2, "endTime": 4.5}]},
                        "chapterSamples": {"status": "failed", "detail": "1 damaged",
                          "sampleTable": {"stszOffset": 24, "chunkOffsetType": "stco"},
                          "samples": [{"index": 0, "title": "One", "startTime": 0, "offset": 100, "size": 5,
                                       "status": "passed"},
                                      {"index": 1, "title": "", "startTime": 2, "offset": 105, "size": 9,
                                       "status": "failed", "detail": "length past end"}]},
                        "streams": [{"index": 1, "type": "data", "codec": "mov_text", "chapterTrack": true}],
                        "audioDecode": {"status": "unverified"},
                        "chapterWarning": "odd"})")
                   .toMap()
            << QStringList{"/m/a.m4a",
                           "  Container: Unknown · failed !",
                           "    Chapter locations · 2 representation(s)",
                           "      Chapter list · moov/udta/chpl · corrupt · conflict !",
                           "        Chapter: One · 0.000 s",
                           "        Chapter: Untitled · 2.000 s !",
                           "      Chapter track reference · moov/trak/tref/chap · references-only",
                           "        Referenced chapter track ID 2",
                           "    Demuxed chapter timeline · failed · titles differ !",
                           "      Chapter: One · 0.000–2.000 s",
                           "      Chapter: Two · 2.000–4.500 s !",
                           "    Referenced text samples · failed · 1 damaged !",
                           "      Chapter 1: One · 0.000 s · byte 100 + 5",
                           "      Chapter 2: Damaged text · 2.000 s · byte 105 + 9 · length past end !",
                           "    Atom layout · failed · bad list !",
                           "      moov",
                           "        stbl · sample table",
                           "          Chapter sample map · failed · stts + stsc + stsz + stco → mdat !",
                           "            Chapter 1: One · 0.000 s → mdat byte 100 + 5 · passed",
                           "            Chapter 2: Damaged text · 2.000 s → mdat byte 105 + 9 · failed · length past end",
                           "          stsz · 3 sizes",
                           "        free !",
                           "    Stream 1: chapter text track · mov_text",
                           "    Audio decode · unverified !",
                           "    Inspected metadata · chapter structure !"};
    }

    // Compares the text outline first and then the parent links, which the outline does not show.
    void build()
    {
        QFETCH(QVariantList, records);
        QFETCH(QString, path);
        QFETCH(QString, tag);
        QFETCH(QVariantMap, report);
        QFETCH(QStringList, expected);

        const QVariantList nodes = callBuild(records, path, tag, report);
        QCOMPARE(outline(nodes), expected);
        // Every node but the file hangs under an earlier, shallower node.
        for (int i = 1; i < nodes.size(); ++i) {
            const QVariantMap node = nodes.at(i).toMap();
            const int parent = node.value("parent").toInt();
            // `parent` is a position in this same list. Since it is smaller than the node's own
            // position, following parents from any node ends at node 0 and cannot loop.
            QVERIFY(parent >= 0 && parent < i);
            QVERIFY(nodes.at(parent).toMap().value("depth").toInt() < node.value("depth").toInt());
        }
    }

    // A chain of contents records longer than the display limit stops at
    // 2,048 nodes and ends with the limit message.
    void displayLimit()
    {
        QVariantList records;
        // Each record lists the next one and only t0 is top level, so the chain is one long
        // branch. Without a limit it would give 3,001 record nodes below the file and structure
        // nodes.
        for (int i = 0; i < 3000; ++i)
            records.append(toc(QString("t%1").arg(i), {QString("t%1").arg(i + 1)}, i == 0));
        records.append(chapter("t3000"));
        const QVariantList nodes = callBuild(records, "f", "T", {});
        // The limit message is added on top of the 2,048 nodes, so it is the 2,049th entry and not
        // part of the count.
        QCOMPARE(nodes.size(), 2049);
        const QVariantMap last = nodes.last().toMap();
        QCOMPARE(last.value("label").toString(), QString("Graph display limit reached; all records remain preserved."));
        // The message hangs directly below the file, not at the end of the deep branch where the
        // walk stopped.
        QCOMPARE(last.value("depth").toInt(), 1);
        QVERIFY(last.value("problem").toBool());
        // In this chain every node is the child of the one before it, so position and depth agree:
        // file 0, structure 1, t0 2, and t2045 at 2047.
        QCOMPARE(nodes.at(2047).toMap().value("depth").toInt(), 2047);
    }

    // A report at the check's bounds (1,024 atoms) over 2,048 records: the
    // build time is printed for the record.
    void buildAtTheBounds()
    {
        QVariantList records;
        QStringList children;
        for (int i = 0; i < 2047; ++i) {
            records.append(chapter(QString("c%1").arg(i), QString("Chapter %1").arg(i)));
            children.append(QString("c%1").arg(i));
        }
        // The contents record comes first and brings the count to 2,048. It moves chapter c0 to
        // index 1 and lists all 2,047 chapters.
        records.prepend(toc("toc", children));
        const QVariantMap report = mp4fixtures::boundedStructureReport("/m/book.m4b", records);

        QList<qint64> times;
        QVariantList nodes;
        // Report and records are made before the loop, so the timer covers the call to `build` and
        // the conversion of its result, in microseconds.
        for (int round = 0; round < 5; ++round) {
            QElapsedTimer timer;
            timer.start();
            nodes = callBuild(records, "/m/book.m4b", "Inspected metadata", report);
            times.append(timer.nsecsElapsed() / 1000);
        }
        std::sort(times.begin(), times.end());
        // After sorting, position 2 of five is the median, so one slow round does not distort it.
        // The time is printed and not asserted, so a slow machine cannot fail the test. The counts
        // in the text are literals and must follow the fixture.
        qInfo("build of 1,024 atoms, 255 samples and 2,048 records: median %lld us over 5 rounds", times.at(2));
        // This input is large enough to hit the display limit, so the time covers a full list and
        // the message has to come last.
        QVERIFY(nodes.size() >= 2048);
        QCOMPARE(nodes.last().toMap().value("label").toString(),
                 QString("Graph display limit reached; all records remain preserved."));
    }

private:
    // Calls `build` by name through the meta-object system. QML functions without type annotations
    // take and return QVariant, so the arguments are wrapped as such and must match in number and
    // type for the call to be found.
    QVariantList callBuild(const QVariantList& records, const QString& path, const QString& tag,
                           const QVariantMap& report)
    {
        QVariant result;
        const bool called = QMetaObject::invokeMethod(m_graph.get(), "build", Q_RETURN_ARG(QVariant, result),
                                                      Q_ARG(QVariant, records), Q_ARG(QVariant, path),
                                                      Q_ARG(QVariant, tag), Q_ARG(QVariant, report));
        // A failed call leaves the result invalid, which converts to an empty list. The caller's
        // comparison then fails, with this warning in the log as the cause.
        if (!called)
            qWarning("build could not be called");
        // A JavaScript array can arrive wrapped as a QJSValue. Unwrapping it turns nested objects
        // into maps and lists, which toList and the tests rely on.
        if (result.canConvert<QJSValue>())
            result = result.value<QJSValue>().toVariant();
        return result.toList();
    }

    // Declared before `m_graph` on purpose: members are destroyed in reverse order, so the object
    // goes away while its engine still exists.
    QQmlEngine m_engine;
    std::unique_ptr<QObject> m_graph;
};

// Qt Quick needs a GUI application object, which this macro creates. The moc include has to stay
// below because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestChapterHierarchy)
#include "tst_chapter_hierarchy.moc"
