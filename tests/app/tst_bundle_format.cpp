// The bundle folder format: files reached inside the held folder by their
// bundle-relative paths, the bounded JSON reader and writer, whole-file
// fingerprints and their re-check.

#include <QDirIterator>
#include <QTemporaryDir>
#include <QtTest>

#include "bundle/bundle_format.h"
#include "bundle_fixtures.h"
#include "core/sha256.h"
#include "platform/user_file.h"

using namespace sablecrest;
using namespace fixtures;

// Each test builds its files in its own temporary folder, so no row sees what another left behind.
// The fingerprint tests share one sequence: makeBundle writes three files, fingerprinted records
// the held folder, its path and a digest and size per file, the test changes something on disk,
// and verifyBundleFingerprints says whether the model still stands. The change must come after
// fingerprinted, or it would become part of the record.
class BundleFormatTest : public QObject {
    Q_OBJECT

private:
    // A bundle folder with a.wav, sub/b.wav, and the given extra files.
    QString makeBundle(QTemporaryDir& dir)
    {
        const QString root = dir.filePath(QStringLiteral("Take.hesk"));
        // No step here creates Take.hesk or sub, so this relies on writeJson and writeBytes making
        // missing parent folders.
        writeJson(root + QStringLiteral("/manifest.json"), bundleManifest(1));
        // Other tests repeat these bytes and sizes: "replace" writes 1,000 bytes again,
        // verifyWithCurrentDigests hashes 1,000 'a', and walkNeverEntersALink writes 3,000 'b'
        // elsewhere. Change them together.
        writeBytes(root + QStringLiteral("/a.wav"), QByteArray(1000, 'a'));
        writeBytes(root + QStringLiteral("/sub/b.wav"), QByteArray(3000, 'b'));
        return root;
    }

    BundleModel fingerprinted(const QString& root)
    {
        BundleModel model;
        // The pointer is dereferenced in the loop without a test, so root must already exist when
        // this is called.
        model.folder = platform::HeldFolder::open(root);
        model.path = QFileInfo(root).canonicalFilePath();
        // Hidden makes dot files count as well. Folders yield no entry, so the standard bundle
        // gives three fingerprints although it also holds the folder "sub".
        QDirIterator walk(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (walk.hasNext()) {
            const QString file = walk.next();
            const QString relative = QDir(model.path).relativeFilePath(file);
            // The walk promises no sorted order, so tests may look at the number of fingerprints
            // but not at their positions.
            model.fingerprints.push_back({relative, fileSha256(*model.folder, relative, {}), QFileInfo(file).size()});
        }
        return model;
    }

    static std::shared_ptr<const platform::HeldFolder> held(const QString& folder)
    {
        // Callers that dereference the result in the same expression must pass a folder that
        // exists; openInside checks the pointer first.
        return platform::HeldFolder::open(folder);
    }

private slots:
    void suffix_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("Take.hesk") << "Take.hesk" << true;
        QTest::newRow("Take.HESK") << "Take.HESK" << true;
        QTest::newRow("Take.hesk-x") << "Take.hesk-x" << false;
        QTest::newRow("Take") << "Take" << false;
    }
    // The suffix matches in either case but must end the name: Take.HESK passes, while Take.hesk-x
    // only contains it and fails.
    void suffix()
    {
        QFETCH(QString, name);
        QFETCH(bool, accepted);
        QCOMPARE(hasBundleSuffix(QStringLiteral("/x/") + name), accepted);
    }

    // A file is reached only by a path that keeps the rules, never through
    // a link, and only when it is a regular file; opened, or looked at alone.
    void openInside_data()
    {
        QTest::addColumn<QString>("relative");
        QTest::addColumn<bool>("resolves");
        QTest::newRow("a/b.wav") << "a/b.wav" << true;
        // The operating system would collapse the doubled slash and find a/b.wav, so a refusal
        // here depends on checking the path text, not on the file being absent.
        QTest::newRow("a//b.wav") << "a//b.wav" << false;
        QTest::newRow("./b.wav") << "./b.wav" << false;
        QTest::newRow("a/../b.wav") << "a/../b.wav" << false;
        QTest::newRow("/b.wav") << "/b.wav" << false;
        QTest::newRow("backslash") << "a\\b.wav" << false;
        // A call taking a C string would stop at the NUL and open the existing a/b.wav, so the
        // name has to be refused before it gets that far.
        QTest::newRow("NUL") << QStringLiteral("a/b.wav") + QChar(0) << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("folder") << "a" << false;
        QTest::newRow("missing") << "a/c.wav" << false;
        // The target a/b.wav exists and is readable; only the link on the way to it makes this row
        // false.
        QTest::newRow("through linked folder") << "l/b.wav" << false;
        QTest::newRow("linked file") << "a/link.wav" << false;
        QTest::newRow("too long") << QString(4097, QLatin1Char('x')) << false;
    }
    void openInside()
    {
        QFETCH(QString, relative);
        QFETCH(bool, resolves);
        QTemporaryDir dir;
        const QString root = dir.path();
        writeBytes(root + QStringLiteral("/a/b.wav"), "x");
        // QFile::link takes the target first and the link's own name second. The links need folder
        // a, which the write above has created.
        QVERIFY(QFile::link(root + QStringLiteral("/a"), root + QStringLiteral("/l")));
        QVERIFY(QFile::link(root + QStringLiteral("/a/b.wav"), root + QStringLiteral("/a/link.wav")));
        const auto folder = held(root);
        QVERIFY(folder);
        QFile file;
        struct stat opened {};
        // Opening and looking must give the same verdict for each row, so the same flag is
        // compared with both results.
        QCOMPARE(openBundleFile(*folder, relative, file, nullptr, &opened), resolves);
        // A refused path must leave the QFile closed, so that a caller who ignores the result has
        // nothing to read from.
        QCOMPARE(file.isOpen(), resolves);
        struct stat looked {};
        QCOMPARE(statBundleFile(*folder, relative, looked), resolves);
        if (resolves) {
            QCOMPARE(file.readAll(), QByteArray("x"));
            // Equal inode numbers show that both structs describe a/b.wav itself. On refused rows
            // nothing is asked of them, as they may hold only their zeros.
            struct stat real {};
            QCOMPARE(::stat(QFile::encodeName(root + QStringLiteral("/a/b.wav")).constData(), &real), 0);
            QCOMPARE(opened.st_ino, real.st_ino);
            QCOMPARE(looked.st_ino, real.st_ino);
        }
    }

    void readJson_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("error");
        const QByteArray prefix = "{\"k\":\"";
        // The prefix is 6 bytes and the closing quote and brace are 2, so the filler is 1048576 -
        // 8 = 1048568 bytes and the whole file is exactly 1 MiB. The next row has one filler byte
        // more.
        QTest::newRow("1 MiB is read") << prefix + QByteArray(1048576 - prefix.size() - 2, 'x') + "\"}" << QString();
        QTest::newRow("1 MiB + 1 refused") << prefix + QByteArray(1048577 - prefix.size() - 2, 'x') + "\"}"
                                           << "Bundle JSON is unreadable or exceeds 1 MiB.";
        QTest::newRow("array") << QByteArray("[1]") << "Invalid bundle JSON.";
        QTest::newRow("broken") << QByteArray("{\"a\":") << "Invalid bundle JSON.";
        // The explicit length of 18 keeps the bytes after the NUL. Without it QByteArray would
        // stop there and hold just {"a":1}, which is valid.
        QTest::newRow("NUL after the object") << QByteArray("{\"a\":1}\0garbage]]]", 18) << "Invalid bundle JSON.";
        QTest::newRow("NUL inside a string") << QByteArray("{\"a\":\"x\0y\"}", 12) << "Invalid bundle JSON.";
        QTest::newRow("too deep") << QByteArray(200, '[') + QByteArray(200, ']') << "Invalid bundle JSON.";
    }
    void readJson()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, error);
        QTemporaryDir dir;
        QVERIFY(writeBytes(dir.filePath(QStringLiteral("manifest.json")), bytes));
        QString got;
        // The temporary shared pointer from held lives until this full expression ends, so the
        // folder stays held for the whole read.
        const BundleJson json = readBundleJson(*held(dir.path()), QStringLiteral("manifest.json"), got);
        // Success shows as an error string that stays empty. The returned document is examined
        // only in that case.
        QCOMPARE(got, error);
        if (error.isEmpty())
            QCOMPARE(json["k"].get<std::string>().size(), std::size_t(1048576 - 8));
    }

    void unreadableManifests()
    {
        QTemporaryDir dir;
        const QString root = dir.path();
        // The link's target is valid JSON, so the "link" case can fail only because the manifest
        // is a link.
        writeBytes(root + QStringLiteral("/real.json"), "{}");
        QVERIFY(QDir().mkpath(root + QStringLiteral("/link")));
        QVERIFY(QFile::link(root + QStringLiteral("/real.json"), root + QStringLiteral("/link/manifest.json")));
        QDir().mkpath(root + QStringLiteral("/dir/manifest.json"));
        // The folder "none" has to exist although it stays empty: the missing thing must be the
        // manifest, not the folder being held.
        QDir().mkpath(root + QStringLiteral("/none"));
        // A link, a folder under the manifest's name and a missing file give the same message as
        // an oversized file, unlike text that does not parse.
        for (const QString& folder : {QStringLiteral("link"), QStringLiteral("dir"), QStringLiteral("none")}) {
            QString error;
            readBundleJson(*held(root + QLatin1Char('/') + folder), QStringLiteral("manifest.json"), error);
            QCOMPARE(error, QStringLiteral("Bundle JSON is unreadable or exceeds 1 MiB."));
        }
    }

    // Member order and unknown members survive a write and read.
    void writeKeepsOrder()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("doc.json"));
        BundleJson doc = BundleJson::object();
        // zeta goes in before alpha, and y before b, so a step that sorted the members would
        // change the dumped text compared at the end.
        doc["zeta"] = 1;
        doc["alpha"] = BundleJson::object({{"y", 2.5}, {"b", "x"}});
        QVERIFY(writeBundleJson(path, doc));
        QString error;
        const BundleJson back = readBundleJson(*held(dir.path()), QStringLiteral("doc.json"), error);
        QVERIFY(error.isEmpty());
        QCOMPARE(QString::fromStdString(back.dump()), QString::fromStdString(doc.dump()));
    }

    void fileSha256Cases()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("f.bin"));
        // The length, 3,145,733 bytes, is odd, so a reader working in blocks of any even size must
        // handle a short last block.
        writeBytes(path, QByteArray(3 * 1048576 + 5, 'q'));
        writeBytes(dir.filePath(QStringLiteral("empty.bin")), {});
        QVERIFY(QFile::link(path, dir.filePath(QStringLiteral("l.bin"))));
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("sub"))));
        const auto folder = held(dir.path());
        QCOMPARE(fileSha256(*folder, QStringLiteral("f.bin"), {}), Sha256::hash(QByteArray(3 * 1048576 + 5, 'q')));
        // An empty file has a real digest, that of no bytes. This keeps the empty QByteArray free
        // to mean failure: a link, a folder or a cancelled read.
        QCOMPARE(fileSha256(*folder, QStringLiteral("empty.bin"), {}), Sha256::hash({}));
        QVERIFY(fileSha256(*folder, QStringLiteral("l.bin"), {}).isEmpty());
        QVERIFY(fileSha256(*folder, QStringLiteral("sub"), {}).isEmpty());
        const CancelToken cancelled = makeCancelToken();
        // The flag is set before the call, so the result does not depend on timing.
        cancelled->store(true);
        QVERIFY(fileSha256(*folder, QStringLiteral("f.bin"), cancelled).isEmpty());
    }

    void fingerprintChanges_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("stillValid");
        QTest::newRow("unchanged") << "none" << true;
        // Only files are recorded, so a new folder without files changes nothing the model knows
        // about.
        QTest::newRow("empty new folder") << "emptyFolder" << true;
        QTest::newRow("appended") << "append" << false;
        // a.wav keeps its 1,000 bytes, so comparing sizes would not notice; the digest has to.
        QTest::newRow("same size other bytes") << "replace" << false;
        QTest::newRow("hidden new file") << "hidden" << false;
        QTest::newRow("new file deep") << "deep" << false;
        QTest::newRow("removed file") << "remove" << false;
        QTest::newRow("new link") << "link" << false;
        QTest::newRow("bundle is a link") << "rootLink" << false;
        // The same files at the bundle's name, in another folder than the
        // one held: the name no longer names the bundle that was checked.
        QTest::newRow("bundle's name holds a copy") << "copyAtName" << false;
        QTest::newRow("bundle renamed away and back") << "renamedBack" << true;
    }
    void fingerprintChanges()
    {
        QFETCH(QString, change);
        QFETCH(bool, stillValid);
        QTemporaryDir dir;
        const QString root = makeBundle(dir);
        BundleModel model = fingerprinted(root);
        // Confirms that the record is complete before the change, so a later false comes from the
        // change and not from a missing fingerprint.
        QCOMPARE(model.fingerprints.size(), std::size_t(3));
        if (change == QLatin1String("emptyFolder"))
            QDir().mkpath(root + QStringLiteral("/sub/empty"));
        else if (change == QLatin1String("append")) {
            QFile f(root + QStringLiteral("/a.wav"));
            QVERIFY(f.open(QIODevice::Append));
            f.write("z");
        } else if (change == QLatin1String("replace"))
            writeBytes(root + QStringLiteral("/a.wav"), QByteArray(1000, 'c'));
        else if (change == QLatin1String("hidden"))
            writeBytes(root + QStringLiteral("/.hidden"), "h");
        else if (change == QLatin1String("deep"))
            writeBytes(root + QStringLiteral("/sub/x/y.txt"), "y");
        else if (change == QLatin1String("remove"))
            QFile::remove(root + QStringLiteral("/sub/b.wav"));
        else if (change == QLatin1String("link"))
            QFile::link(root + QStringLiteral("/a.wav"), root + QStringLiteral("/sub/a-link"));
        else if (change == QLatin1String("rootLink")) {
            QVERIFY(QFile::link(root, dir.filePath(QStringLiteral("L.hesk"))));
            // Only the path in the model moves to the link. The held folder and its files are
            // untouched, so the failure must come from what the path names.
            model.path = dir.filePath(QStringLiteral("L.hesk"));
        } else if (change == QLatin1String("copyAtName") || change == QLatin1String("renamedBack")) {
            // The model's folder was opened before this rename. In "copyAtName" equal files then
            // appear at the old name in a different folder; in "renamedBack" the original folder
            // returns. The rename must come first, because cp would copy into a destination folder
            // that already existed.
            const QString away = dir.filePath(QStringLiteral("Away.hesk"));
            QVERIFY(QDir().rename(root, away));
            if (change == QLatin1String("copyAtName"))
                QCOMPARE(QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), away, root}), 0);
            else
                QVERIFY(QDir().rename(away, root));
        }
        QCOMPARE(verifyBundleFingerprints(model, {}), stillValid);
    }

    void verifyWithCurrentDigests_data()
    {
        QTest::addColumn<bool>("givenRight");
        QTest::addColumn<bool>("otherChanged");
        QTest::addColumn<bool>("valid");
        QTest::newRow("given digest right") << true << false << true;
        QTest::newRow("given digest wrong") << false << false << false;
        QTest::newRow("given digest right, another file changed") << true << true << false;
    }
    void verifyWithCurrentDigests()
    {
        // A digest the caller hands over stands for the file; the other files
        // are still read.
        QFETCH(bool, givenRight);
        QFETCH(bool, otherChanged);
        QFETCH(bool, valid);
        QTemporaryDir dir;
        const QString root = makeBundle(dir);
        const BundleModel model = fingerprinted(root);
        if (otherChanged)
            writeBytes(root + QStringLiteral("/sub/b.wav"), QByteArray(3000, 'c'));
        // a.wav itself is never changed here, so the "given digest wrong" row is false only if the
        // given digest is used in place of reading the file.
        const QByteArray given = givenRight ? Sha256::hash(QByteArray(1000, 'a')) : Sha256::hash("other");
        QCOMPARE(verifyBundleFingerprints(model, {}, {{QStringLiteral("a.wav"), given}}), valid);
    }

    void fileSha256sInOrder()
    {
        QTemporaryDir dir;
        const QStringList paths = {QStringLiteral("small"), QStringLiteral("missing"), QStringLiteral("large"),
                                   QStringLiteral("empty")};
        writeBytes(dir.filePath(paths[0]), "abc");
        writeBytes(dir.filePath(paths[2]), QByteArray(3 * 1048576 + 7, 'L'));
        writeBytes(dir.filePath(paths[3]), {});
        const auto folder = held(dir.path());
        // Sizes match paths by index: 3 for "abc", 0 for the missing file, 3,145,735 for the large
        // one and 0 for the empty one.
        const std::vector<qint64> sizes = {3, 0, 3 * 1048576 + 7, 0};
        const std::vector<QByteArray> digests = fileSha256s(*folder, paths, sizes, {}, false);
        // There is one result per path. The missing file keeps its place with an empty digest, so
        // the results after it do not shift.
        QCOMPARE(digests.size(), std::size_t(4));
        QCOMPARE(digests[0], Sha256::hash("abc"));
        QVERIFY(digests[1].isEmpty());
        QCOMPARE(digests[2], Sha256::hash(QByteArray(3 * 1048576 + 7, 'L')));
        QCOMPARE(digests[3], Sha256::hash({}));
        const CancelToken cancelled = makeCancelToken();
        cancelled->store(true);
        // The empty file has nothing to read, so its true digest is accepted as well as an empty
        // result; a digest of "abc" or of the large file would fail.
        for (const QByteArray& digest : fileSha256s(*folder, paths, sizes, cancelled, false))
            QVERIFY(digest.isEmpty() || digest == Sha256::hash({}));
    }

    void entryBound_data()
    {
        QTest::addColumn<int>("folders");
        QTest::addColumn<bool>("valid");
        // 3 files + 1 folder "sub" + n empty folders.
        QTest::newRow("1,024 entries") << 1020 << true;
        QTest::newRow("1,025 entries") << 1021 << false;
    }
    void entryBound()
    {
        QFETCH(int, folders);
        QFETCH(bool, valid);
        QTemporaryDir dir;
        const QString root = makeBundle(dir);
        const BundleModel model = fingerprinted(root);
        // The folders are added after fingerprinting. Empty folders alone do not break the check,
        // as the "empty new folder" row shows, so the refusal at 1,021 comes from the entry count.
        for (int i = 0; i < folders; ++i)
            QDir().mkdir(root + QStringLiteral("/d%1").arg(i));
        QCOMPARE(verifyBundleFingerprints(model, {}), valid);
    }

    // A folder inside the bundle traded for a link to a folder elsewhere
    // right as the walk enters it: the walk never follows the link (nor
    // reads the folder elsewhere), and the check fails.
    void walkNeverEntersALink()
    {
        QTemporaryDir dir;
        const QString root = makeBundle(dir);
        const BundleModel model = fingerprinted(root);
        const QString elsewhere = dir.filePath(QStringLiteral("elsewhere"));
        // This file has the same name, size and bytes as sub/b.wav. A walk that followed the link
        // would find every digest correct and pass, so only noticing the link can fail the check.
        QVERIFY(writeBytes(elsewhere + QStringLiteral("/b.wav"), QByteArray(3000, 'b')));
        OpenWatch around(dir.path());  // the folder elsewhere opened itself
        OpenWatch inside(elsewhere);
        QVERIFY(around.valid() && inside.valid());
        bool traded = false;
        platform::setUserFileOpenHook([&](int folder, const char* path) {
            // The trade happens once, when "sub" is opened relative to an already open folder;
            // AT_FDCWD would mean a path opened on its own.
            if (folder != AT_FDCWD && QByteArray(path) == "sub" && !traded)
                traded = swapInLink(root + QStringLiteral("/sub"), elsewhere);
        });
        const bool valid = verifyBundleFingerprints(model, {});
        // The hook captures local variables by reference, so it is removed before they go out of
        // scope, and before the first QVERIFY that could return early.
        platform::setUserFileOpenHook({});
        // Tells a hook that never fired apart from a check that wrongly passed.
        QVERIFY(traded);
        QVERIFY(!valid);
        QVERIFY(!around.opened().contains(QStringLiteral("elsewhere")));
        QCOMPARE(inside.opened(), QStringList());
    }
};

// This main creates a QCoreApplication, so the tests need no display. The .moc file is included
// here because the Q_OBJECT class is declared in a source file.
QTEST_GUILESS_MAIN(BundleFormatTest)
#include "tst_bundle_format.moc"
