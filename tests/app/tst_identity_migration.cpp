// The one-time move of settings and data roots from the former maker's
// identity to the current one. Every case builds its own HOME and XDG folders,
// so the legacy and new locations are the real standard ones, only scratch.

#include <QCoreApplication>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "durable_fixtures.h"
#include "open_fixtures.h"
#include "platform/file_publish.h"
#include "platform/owned_staging.h"
#include "platform/user_file.h"
#include "shell/identity_migration.h"

using namespace sablecrest;

namespace {

// Where a setup or expectation item lives.
enum class Root { OldData, OldConfig, NewData, NewConfig, ConfigHome, DataHome };
// The kinds are used in full only when a case is set up. When a case is checked, Folder asks for a
// folder and every other kind asks for a regular file.
enum class Kind { File, Folder, Link, Fifo, HeldLock, StaleLock };

// Describes something to create before a run or something to find after it. As an expectation, a
// null content asks that the file be there but leaves its bytes unchecked, which suits a lock file
// whose text depends on the running process.
struct Item {
    Root root;
    const char* path;  // relative to the root; empty names the root itself
    Kind kind = Kind::File;
    const char* content = "";  // file bytes, or a link's target
};

// There is no kind here because absence is checked with lstat: a file, a folder or even a dangling
// link at the path makes the case fail.
struct Place {
    Root root;
    const char* path;
};

// One HOME with its XDG folders; settings and standard locations follow it.
class Scratch {
public:
    // Build this before the migration or any settings are used, and keep one alive at a time: the
    // environment and the settings path belong to the whole process and are not put back, so the
    // latest Scratch wins.
    Scratch()
    {
        const QString base = dir.path();
        for (const char* sub : {"home", "config", "data", "cache", "state"})
            QDir(base).mkpath(sub);
        qputenv("HOME", QFile::encodeName(base + "/home"));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome()));
        qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome()));
        qputenv("XDG_CACHE_HOME", QFile::encodeName(base + "/cache"));
        qputenv("XDG_STATE_HOME", QFile::encodeName(base + "/state"));
        // The settings path is computed once per process; point it here.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, configHome());
        // QSettings keeps a separate path for each format, so setting the native one alone would
        // leave INI settings pointing at the real user's folder.
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, configHome());
    }

    QString configHome() const { return dir.path() + "/config"; }
    QString dataHome() const { return dir.path() + "/data"; }

    // The paths are spelled out here instead of asked from the migration, so a migration that uses
    // a wrong folder cannot agree with its own mistake.
    QString root(Root which) const
    {
        switch (which) {
        case Root::OldData: return dataHome() + "/Olverin/Hesk Sablecrest";
        case Root::OldConfig: return configHome() + "/Olverin/Hesk Sablecrest";
        case Root::NewData: return dataHome() + "/Calderwick/Hesk Sablecrest";
        case Root::NewConfig: return configHome() + "/Calderwick/Hesk Sablecrest";
        case Root::ConfigHome: return configHome();
        case Root::DataHome: return dataHome();
        }
        return {};
    }
    QString path(Root which, const char* relative) const
    {
        // An empty path must give the root without a trailing slash. With one, lstat would follow
        // a link at the root instead of seeing the link, and build() would create the root itself
        // where it means to create the parent.
        return *relative ? root(which) + '/' + QString::fromUtf8(relative) : root(which);
    }
    QString oldSettings() const { return configHome() + "/Olverin/Hesk Sablecrest.conf"; }
    QString newSettings() const { return configHome() + "/Calderwick/Hesk Sablecrest.conf"; }
    // The held-lock row of the migration table spells out this same name below the config folder,
    // so the two have to change together.
    QString migrationLock() const
    {
        return configHome() + "/Calderwick/Hesk Sablecrest.calderwick-migration.lock";
    }

    // Creates the parent folders first, so a nested path needs no Folder items of its own. Items
    // are built in list order, and false means the setup failed, not the migration.
    bool build(const Item& item)
    {
        const QString target = path(item.root, item.path);
        if (!QDir().mkpath(QFileInfo(target).absolutePath()))
            return false;
        switch (item.kind) {
        case Kind::File: return fixtures::writeAll(target, item.content);
        case Kind::Folder: return QDir().mkpath(target);
        // The target is stored as written, so a relative one is resolved from the link's own
        // folder. A link at the old data root holding "../elsewhere" sits in the Olverin folder
        // and therefore leads to "elsewhere" directly below the data folder.
        case Kind::Link: return QFile::link(QString::fromUtf8(item.content), target);
        case Kind::Fifo: return ::mkfifo(QFile::encodeName(target).constData(), 0600) == 0;
        case Kind::HeldLock: {
            auto lock = std::make_unique<QLockFile>(target);
            // A wait of zero makes a lock that is already taken fail at once. The lock file then
            // names this test's own process, which is running, so the migration cannot take it for
            // a stale one.
            if (!lock->tryLock(0))
                return false;
            // QLockFile unlocks and removes its file when destroyed, so the lock must move into
            // the Scratch to stay held while the migration runs.
            heldLocks.push_back(std::move(lock));
            return true;
        }
        // The process id in this text is one below the largest 32-bit signed value and far above
        // the highest id Linux hands out, so no running process can have it.
        case Kind::StaleLock:
            // The lock-file layout of a process that no longer exists.
            return fixtures::writeAll(target, "2147483646\nHesk Sablecrest\n\n");
        }
        return false;
    }

    // Declared before the held locks on purpose: members are destroyed in reverse, so the locks
    // are released while their folder still exists and the folder is removed after them.
    QTemporaryDir dir;
    std::vector<std::unique_ptr<QLockFile>> heldLocks;
};

// The file is written out when the QSettings object is destroyed at the end, so the values are on
// disk once this returns. Keys already in the file and not named in the map stay.
void writeSettings(const QString& file, const QVariantMap& values)
{
    QDir().mkpath(QFileInfo(file).absolutePath());
    QSettings settings(file, QSettings::IniFormat);
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        settings.setValue(it.key(), it.value());
}

// Everything under the former roots and the former settings file, except lock
// files (the migration may take over stale ones).
QMap<QString, QByteArray> legacySnapshot(const Scratch& scratch)
{
    // Maps each path to its kind and, for files and links, its content. Two equal snapshots mean
    // nothing was added, removed, changed or replaced by another kind of entry.
    QMap<QString, QByteArray> snapshot;
    auto record = [&](const QString& path) {
        const QFileInfo info(path);
        if (info.fileName().endsWith(".lock"))
            return;
        QByteArray state;
        // The link test has to come first, because isDir() and isFile() follow links and would
        // report the target. A FIFO reaches the last branch and is never opened, which could
        // block.
        if (info.isSymLink())
            state = "link:" + QFile::encodeName(info.symLinkTarget());
        else if (info.isDir())
            state = "folder";
        else if (info.isFile())
            state = "file:" + fixtures::readAll(path);
        else if (info.exists())
            state = "special";
        // An empty state means nothing is at the path, so a missing root leaves no key. If the
        // migration created it, the later snapshot would have one key more.
        if (!state.isEmpty())
            snapshot.insert(path, state);
    };
    for (const QString& root : {scratch.root(Root::OldData), scratch.root(Root::OldConfig), scratch.oldSettings()}) {
        record(root);
        // The iterator does not follow links it meets below its start, but it would enter a start
        // folder that is itself a link, so a linked root is recorded and not walked.
        if (QFileInfo(root).isSymLink())
            continue;
        // Hidden is needed for dot files, and System for FIFOs and dangling links, which Qt
        // otherwise leaves out. A root that is a file or is missing yields no entries.
        QDirIterator walk(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                          QDirIterator::Subdirectories);
        while (walk.hasNext())
            record(walk.next());
    }
    return snapshot;
}

// Names of staging folders left anywhere beside the new roots.
QStringList leftoverStaging(const Scratch& scratch)
{
    QStringList found;
    // Staging is made beside the root it will become, so both parents are searched. A parent that
    // is missing or is a file lists as empty and counts as having no leftovers.
    for (const QString& parent : {scratch.dataHome() + "/Calderwick", scratch.configHome() + "/Calderwick"}) {
        const QDir dir(parent);
        // The pattern has to match the whole name, so the migration's lock file, whose name begins
        // with the application's name, is not taken for staging.
        found += dir.entryList({".calderwick-migration-*"}, QDir::AllEntries | QDir::Hidden | QDir::System);
    }
    return found;
}

// A typical former installation: data with hidden and private files and an
// empty folder, configuration files, and settings.
const std::vector<Item> kLegacyInstall = {
    {Root::OldData, "vault-device.json", Kind::File, "{\"device\":\"k\"}"},
    {Root::OldData, "sessions/one/manifest.json", Kind::File, "{\"tracks\":[]}"},
    {Root::OldData, ".hidden", Kind::File, "h"},
    {Root::OldData, "empty", Kind::Folder},
    {Root::OldConfig, "layout.json", Kind::File, "{\"panes\":2}"},
};
// A bool, a string with percent signs and a list, so the copy is tried on more than plain text.
const QVariantMap kLegacySettings = {
    {"guards/backupBeforeWrite", false},
    {"filename/format", "%artist% - %title%"},
    {"recent/files", QStringList{"/a.mp3", "/b.flac"}},
};

// The extras go last, so they are built into an installation that is already in place, such as a
// link added to an existing root.
std::vector<Item> legacyInstallWith(std::vector<Item> extra)
{
    std::vector<Item> items = kLegacyInstall;
    items.insert(items.end(), extra.begin(), extra.end());
    return items;
}

// The counterpart of the former installation, item by item, under the new roots. An item added to
// one list belongs in the other as well.
const std::vector<Item> kMigratedInstall = {
    {Root::NewData, "vault-device.json", Kind::File, "{\"device\":\"k\"}"},
    {Root::NewData, "sessions/one/manifest.json", Kind::File, "{\"tracks\":[]}"},
    {Root::NewData, ".hidden", Kind::File, "h"},
    {Root::NewData, "empty", Kind::Folder},
    {Root::NewConfig, "layout.json", Kind::File, "{\"panes\":2}"},
};

// One row of the table. The two settings maps are written first, then the setup items are built,
// then the migration runs once and the remaining fields are checked.
struct MigrationCase {
    const char* name;
    std::vector<Item> setup;
    QVariantMap legacySettings;
    QVariantMap currentSettings;
    const char* message;  // empty: success
    std::vector<Item> present;
    std::vector<Place> absent;
    // An invalid QVariant as a value means the key must not exist, since QSettings returns just
    // that for a missing key.
    QVariantMap settingsAfter;  // current values expected afterwards
    // False for the rows that block the settings file's own place with a file or a folder, so
    // there is nothing to read the receipt or the values from.
    bool settingsReadable = true;
};

// Links, special files and too many entries share this one text, so a test that expects it must
// make sure by its setup which of the three it provoked.
const char* const kLinksMessage = "Legacy data contains links, special files or too many entries.";

// The table is built on first use and then stays the same, because the data function hands over a
// row's index and the test looks the row up again by it.
const std::vector<MigrationCase>& migrationCases()
{
    // The rows also pin down an order: legacy settings are read first, then the data root is
    // moved, then the config root, and the settings are written last. That is why a fault in the
    // config root expects the new data root to be there, while unreadable legacy settings expect
    // neither root.
    static const std::vector<MigrationCase> cases = {
        {"fresh install is copied", kLegacyInstall, kLegacySettings, {}, "", kMigratedInstall, {},
         kLegacySettings},
        {"current values are kept", kLegacyInstall, {{"a", 1}, {"b", 2}}, {{"a", 9}}, "", kMigratedInstall, {},
         {{"a", 9}, {"b", 2}}},
        {"organisation-wide settings stay behind",
         legacyInstallWith({{Root::ConfigHome, "Olverin.conf", Kind::File, "[shared]\nwide=1\n"}}), kLegacySettings,
         {}, "", kMigratedInstall, {}, {{"shared/wide", QVariant()}, {"filename/format", "%artist% - %title%"}}},
        {"nothing to migrate", {}, {}, {}, "", {}, {{Root::NewData, ""}, {Root::NewConfig, ""}}, {}},
        {"receipt present", kLegacyInstall, kLegacySettings, {{"migration/calderwickIdentityV2", true}}, "", {},
         {{Root::NewData, ""}, {Root::NewConfig, ""}}, {{"filename/format", QVariant()}}},
        {"data root in use keeps its files",
         legacyInstallWith({{Root::NewData, "mine.txt", Kind::File, "mine"}}), kLegacySettings, {}, "",
         {{Root::NewData, "mine.txt", Kind::File, "mine"}, {Root::NewConfig, "layout.json", Kind::File, "{\"panes\":2}"}},
         {{Root::NewData, "vault-device.json"}}, kLegacySettings},
        {"a hidden file puts a root in use",
         legacyInstallWith({{Root::NewData, ".keep", Kind::File, ""}}), kLegacySettings, {}, "",
         {{Root::NewConfig, "layout.json", Kind::File, "{\"panes\":2}"}}, {{Root::NewData, "vault-device.json"}},
         kLegacySettings},
        {"empty new root is replaced", legacyInstallWith({{Root::NewData, "", Kind::Folder}}), kLegacySettings, {},
         "", kMigratedInstall, {}, kLegacySettings},
        {"stale legacy lock is taken over and not copied",
         legacyInstallWith({{Root::OldData, "sessions/instance.lock", Kind::StaleLock}}), kLegacySettings, {}, "",
         kMigratedInstall, {{Root::NewData, "sessions/instance.lock"}, {Root::OldData, "sessions/instance.lock"}},
         kLegacySettings},
        {"running legacy application", legacyInstallWith({{Root::OldConfig, "app.lock", Kind::HeldLock}}),
         kLegacySettings, {}, "Close the legacy application before migrating its data.",
         {{Root::OldConfig, "app.lock", Kind::File, nullptr}, {Root::NewData, "vault-device.json", Kind::File, "{\"device\":\"k\"}"}},
         {{Root::NewConfig, ""}}, {{"filename/format", QVariant()}}},
        {"link in a later root fails after earlier roots",
         legacyInstallWith({{Root::OldConfig, "themes/current", Kind::Link, "/etc"}}), kLegacySettings, {},
         kLinksMessage, {{Root::NewData, "vault-device.json", Kind::File, "{\"device\":\"k\"}"}},
         {{Root::NewConfig, ""}}, {{"filename/format", QVariant()}}},
        {"dangling link in legacy data", legacyInstallWith({{Root::OldData, "last", Kind::Link, "gone"}}),
         kLegacySettings, {}, kLinksMessage, {}, {{Root::NewData, ""}, {Root::NewConfig, ""}},
         {{"filename/format", QVariant()}}},
        {"special file in legacy data", legacyInstallWith({{Root::OldData, "sessions/pipe", Kind::Fifo}}),
         kLegacySettings, {}, kLinksMessage, {}, {{Root::NewData, ""}, {Root::NewConfig, ""}}, {}},
        {"legacy root is a file", {{Root::OldData, "", Kind::File, "x"}}, kLegacySettings, {},
         "Legacy data root is not a regular directory.", {}, {{Root::NewData, ""}}, {}},
        {"legacy root is a link", {{Root::DataHome, "elsewhere/a", Kind::File, "a"},
                                   {Root::OldData, "", Kind::Link, "../elsewhere"}},
         kLegacySettings, {}, "Legacy data root is not a regular directory.", {}, {{Root::NewData, ""}}, {}},
        {"new root is a file", legacyInstallWith({{Root::NewData, "", Kind::File, "x"}}), kLegacySettings, {},
         "New data root is not a directory.", {{Root::NewData, "", Kind::File, "x"}}, {{Root::NewConfig, ""}}, {}},
        {"new root is a link",
         legacyInstallWith({{Root::DataHome, "target", Kind::Folder}, {Root::NewData, "", Kind::Link, "../target"}}),
         kLegacySettings, {}, "New data root is a symbolic link.", {}, {{Root::DataHome, "target/vault-device.json"}},
         {}},
        {"migration parent blocked", legacyInstallWith({{Root::DataHome, "Calderwick", Kind::File, "x"}}),
         kLegacySettings, {}, "Cannot create migration parent.", {}, {{Root::NewConfig, ""}}, {}},
        {"another migration holds the lock",
         legacyInstallWith({{Root::ConfigHome, "Calderwick/Hesk Sablecrest.calderwick-migration.lock", Kind::HeldLock}}),
         kLegacySettings, {}, "Another identity migration is active.", {}, {{Root::NewData, ""}, {Root::NewConfig, ""}},
         {{"filename/format", QVariant()}}},
        {"legacy settings unreadable",
         legacyInstallWith({{Root::ConfigHome, "Olverin/Hesk Sablecrest.conf", Kind::Folder}}), {}, {},
         "Cannot read legacy settings.", {}, {{Root::NewData, ""}, {Root::NewConfig, ""}}, {}},
        {"settings folder cannot be created",
         legacyInstallWith({{Root::ConfigHome, "Calderwick", Kind::File, "x"}}), kLegacySettings, {},
         "Cannot create settings directory.", {}, {{Root::NewData, ""}}, {}, false},
        {"current settings cannot be written",
         legacyInstallWith({{Root::ConfigHome, "Calderwick/Hesk Sablecrest.conf", Kind::Folder}}), kLegacySettings,
         {}, "Cannot persist migrated settings.", kMigratedInstall, {}, {}, false},
    };
    return cases;
}

// Uses lstat, so a dangling link counts as present. Any failure counts as absent, including the
// one for a path whose parent is a file, as when a file blocks the folder that would hold the
// migration lock.
bool isPresent(const QString& path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

}  // namespace

class IdentityMigrationTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void migrationTable_data();
    void migrationTable();
    void secondRunReadsOnlyTheReceipt();
    void isolatedRunTouchesNothing();
    void failedRunIsRetriedLater();
    void legacyDataChangedDuringCopy_data();
    void legacyDataChangedDuringCopy();
    void entryLimit();
    void publicationIsDurable_data();
    void publicationIsDurable();
    void deadRunsStagingGoesFirst();
    void linkSwappedOverStaging_data();
    void linkSwappedOverStaging();
    void fifoAtTheMigrationLock_data();
    void fifoAtTheMigrationLock();
};

void IdentityMigrationTest::initTestCase()
{
    // The application name is set once for the whole run. The organisation differs, because the
    // migration sets it and the tests check that.
    QCoreApplication::setApplicationName(kApplicationName);
}

// Qt Test calls this before every row of a table too, so the identity left by one row cannot
// satisfy the check in the next.
void IdentityMigrationTest::init()
{
    // Each test must find the identity set by the migration itself.
    QCoreApplication::setOrganizationName("Somebody");
    QCoreApplication::setOrganizationDomain("somebody.invalid");
}

void IdentityMigrationTest::migrationTable_data()
{
    QTest::addColumn<int>("index");
    const auto& cases = migrationCases();
    for (int i = 0; i < int(cases.size()); ++i)
        QTest::newRow(cases[size_t(i)].name) << i;
}

// Runs one table row from setup to checks. Some checks apply to every row, failing ones included:
// the identity is set, legacy data is unchanged and no staging is left.
void IdentityMigrationTest::migrationTable()
{
    QFETCH(int, index);
    const MigrationCase& test = migrationCases()[size_t(index)];
    Scratch scratch;
    QVERIFY(scratch.dir.isValid());
    // With no values, not even the folder is created. Rows that put a folder at the settings
    // file's name, or want no legacy identity at all, depend on that.
    if (!test.legacySettings.isEmpty())
        writeSettings(scratch.oldSettings(), test.legacySettings);
    // The same holds here: creating the folder for an empty map would spoil the rows that put a
    // plain file at its name.
    if (!test.currentSettings.isEmpty())
        writeSettings(scratch.newSettings(), test.currentSettings);
    for (const Item& item : test.setup)
        QVERIFY2(scratch.build(item), item.path);
    // Taken after the whole setup and before the run, so any difference found later comes from the
    // migration.
    const auto before = legacySnapshot(scratch);

    QString error;
    const bool ok = migrateIdentity(kLegacySettingsDomain, false, &error);
    // The message is compared before the result, so a failing row shows which error came up and
    // not just an unexpected true or false.
    QCOMPARE(error, QString::fromUtf8(test.message));
    QCOMPARE(ok, !*test.message);

    // Checked whatever the result: the application must run under the new identity even when
    // moving the data failed.
    QCOMPARE(QCoreApplication::organizationName(), QString(kOrganizationName));
    QCOMPARE(QCoreApplication::organizationDomain(), QString(kOrganizationDomain));
    QCOMPARE(legacySnapshot(scratch), before);
    QCOMPARE(leftoverStaging(scratch), QStringList());
    // The migration must remove its own lock, also after a failure. The exception is the row where
    // the test itself holds that lock. Looking at the first held lock is enough, because no row
    // holds more than one.
    if (scratch.heldLocks.empty() || !scratch.heldLocks.front()->fileName().endsWith("migration.lock"))
        QVERIFY(!isPresent(scratch.migrationLock()));

    for (const Item& item : test.present) {
        const QString path = scratch.path(item.root, item.path);
        if (item.kind == Kind::Folder) {
            QVERIFY2(QFileInfo(path).isDir(), qPrintable(path));
        } else {
            QVERIFY2(QFileInfo(path).isFile(), qPrintable(path));
            // Null content skips the comparison. An empty string does not: it asks for an empty
            // file.
            if (item.content)
                QCOMPARE(fixtures::readAll(path), QByteArray(item.content));
        }
    }
    for (const Place& place : test.absent)
        QVERIFY2(!isPresent(scratch.path(place.root, place.path)), place.path);

    if (test.settingsReadable) {
        const QSettings current(scratch.newSettings(), QSettings::IniFormat);
        // The receipt must be there exactly when the run succeeded. A failed run that left one
        // would keep the next start from trying again, while a run with nothing to move still has
        // to record it.
        QCOMPARE(current.value(kMigrationReceiptKey).toBool(), ok);
        for (auto it = test.settingsAfter.cbegin(); it != test.settingsAfter.cend(); ++it)
            QCOMPARE(current.value(it.key()), it.value());
    }
}

// Migrates once, changes both the former and the new data, and migrates again. The receipt from
// the first run must make the second leave everything as it is.
void IdentityMigrationTest::secondRunReadsOnlyTheReceipt()
{
    Scratch scratch;
    writeSettings(scratch.oldSettings(), kLegacySettings);
    for (const Item& item : kLegacyInstall)
        QVERIFY(scratch.build(item));
    // Made private before the first run, so the check below shows that the copy keeps the mode and
    // does not fall back to one that others can read.
    QVERIFY(::chmod(QFile::encodeName(scratch.path(Root::OldData, "vault-device.json")).constData(), 0600) == 0);
    QVERIFY(migrateIdentity(kLegacySettingsDomain, false));
    // A private file stays private in its new place.
    QCOMPARE(QFileInfo(scratch.path(Root::NewData, "vault-device.json")).permissions()
                 & (QFile::ReadGroup | QFile::ReadOther),
             QFile::Permissions());

    // Later changes to the former identity are no longer picked up, and the
    // new data is left as the application made it.
    writeSettings(scratch.oldSettings(), {{"late/key", 1}});
    QVERIFY(scratch.build({Root::OldData, "late.txt", Kind::File, "late"}));
    // A link makes the copy of a legacy root fail, so a second run that tried to copy this root
    // again would report an error.
    QVERIFY(scratch.build({Root::OldConfig, "bad", Kind::Link, "/"}));
    QVERIFY(fixtures::writeAll(scratch.path(Root::NewData, "vault-device.json"), "rotated"));
    QString error;
    QVERIFY(migrateIdentity(kLegacySettingsDomain, false, &error));
    QCOMPARE(error, QString());
    QVERIFY(!isPresent(scratch.path(Root::NewData, "late.txt")));
    QCOMPARE(fixtures::readAll(scratch.path(Root::NewData, "vault-device.json")), QByteArray("rotated"));
    const QSettings current(scratch.newSettings(), QSettings::IniFormat);
    QVERIFY(!current.contains("late/key"));
}

// With the second argument true, the identity is still set but nothing is moved, even though a
// complete legacy installation is waiting.
void IdentityMigrationTest::isolatedRunTouchesNothing()
{
    Scratch scratch;
    writeSettings(scratch.oldSettings(), kLegacySettings);
    for (const Item& item : kLegacyInstall)
        QVERIFY(scratch.build(item));
    const auto before = legacySnapshot(scratch);

    QVERIFY(migrateIdentity(kLegacySettingsDomain, true));
    QCOMPARE(QCoreApplication::organizationName(), QString(kOrganizationName));
    QCOMPARE(QCoreApplication::organizationDomain(), QString(kOrganizationDomain));
    // The new roots, the new settings file and the migration lock all live below these two
    // folders, so their absence shows that none of them was created.
    QVERIFY(!isPresent(scratch.dataHome() + "/Calderwick"));
    QVERIFY(!isPresent(scratch.configHome() + "/Calderwick"));
    QCOMPARE(legacySnapshot(scratch), before);
}

void IdentityMigrationTest::failedRunIsRetriedLater()
{
    Scratch scratch;
    writeSettings(scratch.oldSettings(), kLegacySettings);
    for (const Item& item : kLegacyInstall)
        QVERIFY(scratch.build(item));
    // The link is in the config root, which comes after the data root, so the first run stops with
    // one root published and the other not.
    QVERIFY(scratch.build({Root::OldConfig, "themes/current", Kind::Link, "/etc"}));
    QString error;
    QVERIFY(!migrateIdentity(kLegacySettingsDomain, false, &error));
    QCOMPARE(error, QString(kLinksMessage));

    // The data root published by the failed run counts as in use; the rest
    // is completed once the cause is gone.
    QVERIFY(fixtures::writeAll(scratch.path(Root::NewData, "since.txt"), "new"));
    // Removes the link but leaves its folder behind empty, so the later check for that folder also
    // covers the copying of empty folders.
    QVERIFY(QFile::remove(scratch.path(Root::OldConfig, "themes/current")));
    QVERIFY(migrateIdentity(kLegacySettingsDomain, false, &error));
    QCOMPARE(fixtures::readAll(scratch.path(Root::NewData, "since.txt")), QByteArray("new"));
    QCOMPARE(fixtures::readAll(scratch.path(Root::NewConfig, "layout.json")), QByteArray("{\"panes\":2}"));
    QVERIFY(QFileInfo(scratch.path(Root::NewConfig, "themes")).isDir());
    const QSettings current(scratch.newSettings(), QSettings::IniFormat);
    QCOMPARE(current.value("filename/format"), kLegacySettings.value("filename/format"));
    // The receipt appears only now, after the run that completed the rest.
    QVERIFY(current.value(kMigrationReceiptKey).toBool());
}

void IdentityMigrationTest::legacyDataChangedDuringCopy_data()
{
    // The empty change is the control row: the same files and observer without interference must
    // migrate, so the failures in the other rows come from the change alone.
    QTest::addColumn<QString>("change");
    QTest::newRow("none") << "";
    QTest::newRow("grown") << "append";
    QTest::newRow("same size and time, other bytes") << "rewrite";
    QTest::newRow("replaced by a link") << "link";
    QTest::newRow("removed") << "remove";
}

// Calls the copy of a single root directly, without settings, lock or identity, and uses its
// observer to alter one legacy file in the middle of the copy.
void IdentityMigrationTest::legacyDataChangedDuringCopy()
{
    QFETCH(QString, change);
    QTemporaryDir dir;
    const QString former = dir.filePath("old/root");
    const QString target = dir.filePath("new/root");
    QVERIFY(QDir().mkpath(former + "/b"));
    for (const char* name : {"a.json", "b/middle.bin", "c.json"})
        QVERIFY(fixtures::writeAll(former + '/' + name, QByteArray(4096, 'x') + name));

    // Acts on the middle file and lets the others pass. A QVERIFY in here marks the test as failed
    // but returns from the lambda alone, so the migration carries on.
    auto observer = [&](const QString& source) {
        if (!source.endsWith("middle.bin"))
            return;
        const QByteArray native = QFile::encodeName(source);
        // Read before the file is touched, because the rewrite case needs the former times to put
        // back.
        struct stat info {};
        ::lstat(native.constData(), &info);
        if (change == "append") {
            QFile file(source);
            QVERIFY(file.open(QIODevice::Append));
            file.write("!");
        } else if (change == "rewrite") {
            QFile file(source);
            // Opened without truncation, so one byte is replaced and the length stays: 4096 filler
            // bytes plus the 12 of the name make 4108 before and after.
            QVERIFY(file.open(QIODevice::ReadWrite));
            file.write("y");
            // Closing writes out the buffered byte. If that happened after the times were put
            // back, it would set a new modification time and give the change away.
            file.close();
            // Size and modification time now match the former ones. What still differs is the
            // content and the change time, which utimensat cannot set back.
            const timespec times[2] = {info.st_atim, info.st_mtim};
            QVERIFY(::utimensat(AT_FDCWD, native.constData(), times, AT_SYMLINK_NOFOLLOW) == 0);
        } else if (change == "link") {
            QVERIFY(QFile::remove(source));
            // The target is a regular file, so following the link would read without an error and
            // copy the wrong bytes.
            QVERIFY(QFile::link(former + "/a.json", source));
        } else if (change == "remove") {
            QVERIFY(QFile::remove(source));
        }
    };

    QString error;
    const bool ok = migrateDataRoot(former, target, &error, observer);
    if (change.isEmpty()) {
        QVERIFY2(ok, qPrintable(error));
        QCOMPARE(fixtures::readAll(target + "/b/middle.bin"), QByteArray(4096, 'x') + "b/middle.bin");
        // The published root must be alone in its parent, which shows that the staging folder
        // became the root and was not left beside it.
        QCOMPARE(QDir(dir.filePath("new")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{"root"});
        return;
    }
    QVERIFY(!ok);
    QCOMPARE(error, QString("Legacy data changed during migration."));
    QVERIFY(!isPresent(target));
    // A single changed file discards the whole root, including files copied before it. A parent
    // that was never created lists as empty too.
    QCOMPARE(QDir(dir.filePath("new")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList());
}

void IdentityMigrationTest::entryLimit()
{
    QTemporaryDir dir;
    const QString former = dir.filePath("old");
    // One folder and the files in it: exactly the limit.
    QVERIFY(QDir().mkpath(former + "/bulk"));
    // Counting starts at 1 to leave room for the folder itself. With a limit of 100 this makes 99
    // files, which together with the folder are 100 entries.
    for (int i = 1; i < kMaxLegacyEntries; ++i) {
        const QByteArray name = QFile::encodeName(former + QString("/bulk/%1").arg(i));
        // O_EXCL turns a name that already exists into a failure, so the number of entries cannot
        // fall short unnoticed.
        const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        QVERIFY(fd >= 0);
        ::close(fd);
    }
    QString error;
    QVERIFY2(migrateDataRoot(former, dir.filePath("at-limit"), &error), qPrintable(error));
    QCOMPARE(QDir(dir.filePath("at-limit/bulk")).entryList(QDir::Files).size(), kMaxLegacyEntries - 1);

    // One entry over the limit. It lies in the root and not in the bulk folder, so the limit has
    // to count the whole tree and not one folder.
    QVERIFY(fixtures::writeAll(former + "/one-more", ""));
    QVERIFY(!migrateDataRoot(former, dir.filePath("over-limit"), &error));
    QCOMPARE(error, QString(kLinksMessage));
    QVERIFY(!isPresent(dir.filePath("over-limit")));
    // Both targets lie directly in this folder, so staging from either run would show up here.
    QCOMPARE(QDir(dir.path()).entryList({".calderwick-migration-*"}, QDir::AllEntries | QDir::Hidden),
             QStringList());
}

void IdentityMigrationTest::publicationIsDurable_data()
{
    QTest::addColumn<bool>("folderSyncFails");
    QTest::newRow("durable") << false;
    QTest::newRow("folder sync fails") << true;
}

// Records the durable steps of one migration in order, and in the second row makes the sync of the
// parent folder fail after the root already has its name.
void IdentityMigrationTest::publicationIsDurable()
{
    QFETCH(bool, folderSyncFails);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString former = dir.filePath("old");
    QVERIFY(QDir().mkpath(former + "/sub"));
    QVERIFY(fixtures::writeAll(former + "/settings.ini", "a=1\n"));
    QVERIFY(fixtures::writeAll(former + "/sub/data", "bytes"));

    // Set up before the migration so that its first step is recorded.
    fixtures::DurableRecorder recorder(dir.path());
    if (folderSyncFails)
        recorder.failAt("folder-sync .", EIO);
    QString error;
    const bool migrated = migrateDataRoot(former, dir.filePath("new"), &error);
    // The staged tree is synced before it takes the new root's name, the
    // folder holding that name after it.
    const QStringList steps = recorder.steps();
    // At least three and not exactly three, because a run whose folder sync fails may take further
    // steps to withdraw the root.
    QVERIFY2(steps.size() >= 3, qPrintable(steps.join(", ")));
    QVERIFY2(steps[0].startsWith("data-sync new from .calderwick-migration-"), qPrintable(steps[0]));
    QVERIFY2(steps[1].startsWith("rename new from .calderwick-migration-"), qPrintable(steps[1]));
    QCOMPARE(steps[2], QStringLiteral("folder-sync ."));
    QCOMPARE(QDir(dir.path()).entryList({".calderwick-migration-*"}, QDir::AllEntries | QDir::Hidden),
             QStringList());
    if (folderSyncFails) {
        QVERIFY(!migrated);
        QCOMPARE(error, QStringLiteral("Cannot publish migrated data."));
        // The rename had already succeeded by then, so the new root must have been taken away
        // again. Left in place, it would count as in use at the next run and its data would not be
        // copied again.
        QVERIFY(!isPresent(dir.filePath("new")));
        return;
    }
    QVERIFY2(migrated, qPrintable(error));
    // A successful publication takes these three steps and no more.
    QCOMPARE(steps.size(), 3);
    QCOMPARE(fixtures::readAll(dir.filePath("new/sub/data")), QByteArray("bytes"));
}

// A migration killed half way leaves its staging beside the new root; the
// next one removes it before anything else, also when the root it was
// filling is in use by then and nothing is copied. This run's staging stays.
void IdentityMigrationTest::deadRunsStagingGoesFirst()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // A short-lived real process supplies an id that was in use and no longer is. Waiting for it
    // to finish also reaps it, so the id does not linger as a zombie that still looks alive.
    QProcess gone;
    gone.start(QStringLiteral("true"), QStringList());
    QVERIFY(gone.waitForStarted(10000));
    // Must be read before waiting for the end, because QProcess reports 0 once the process has
    // finished.
    const qint64 deadPid = gone.processId();
    QVERIFY(gone.waitForFinished(10000));
    const QString dead = dir.filePath(QStringLiteral(".calderwick-migration-%1-1234-x9Y8z7").arg(deadPid));
    // Named for the running process, with the same ending as the dead one, so the two names differ
    // in the owner.
    const QString live = dir.filePath(".calderwick-migration-" + platform::stagingOwner() + "-x9Y8z7");
    QVERIFY(QDir().mkpath(dead + "/sub") && fixtures::writeAll(dead + "/sub/settings.ini", "a=1\n"));
    // As the dead migration recorded its staging, beside the roots.
    platform::StagedEntry staged;
    staged.place = platform::StagingPlace::DataRoots;
    staged.folder = dir.path();
    staged.name = QFile::encodeName(QFileInfo(dead).fileName());
    // The record has to carry the identity of the folder that really exists, so this comes after
    // the folder is made.
    QVERIFY(::lstat(QFile::encodeName(dead).constData(), &staged.identity) == 0);
    // The owner given here is the same process id and "-1234" that stand in the dead folder's name
    // above.
    platform::recordStagedEntryAs(QStringLiteral("%1-1234").arg(deadPid), staged);
    QVERIFY(QDir().mkpath(live) && fixtures::writeAll(live + "/settings.ini", "a=2\n"));
    QVERIFY(QDir().mkpath(dir.filePath("old")) && fixtures::writeAll(dir.filePath("old/settings.ini"), "a=3\n"));
    // A filled new root means there is nothing to copy, so the dead staging must go even on a run
    // that publishes nothing.
    QVERIFY(QDir().mkpath(dir.filePath("new")) && fixtures::writeAll(dir.filePath("new/settings.ini"), "a=4\n"));

    QString error;
    QVERIFY2(migrateDataRoot(dir.filePath("old"), dir.filePath("new"), &error), qPrintable(error));

    QVERIFY(!isPresent(dead));
    QCOMPARE(fixtures::readAll(live + "/settings.ini"), QByteArray("a=2\n"));
    // Still the root's own value and not the "a=3" of the legacy data, so the clean-up did not
    // lead to a copy over a root in use.
    QCOMPARE(fixtures::readAll(dir.filePath("new/settings.ini")), QByteArray("a=4\n"));
}

void IdentityMigrationTest::linkSwappedOverStaging_data()
{
    QTest::addColumn<QString>("moment");
    QTest::newRow("while copying") << "copy";
    QTest::newRow("before publication") << "publish";
}

// Somebody who can write the folder beside the new root puts a link to a
// folder elsewhere at the staging folder's name: nothing lands in that
// folder, and the new root is never that link.
void IdentityMigrationTest::linkSwappedOverStaging()
{
    QFETCH(QString, moment);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString former = dir.filePath("old");
    const QString target = dir.filePath("new");
    const QString elsewhere = dir.filePath("elsewhere");
    QVERIFY(QDir().mkpath(former + "/sub") && QDir().mkpath(elsewhere));
    for (const char* name : {"a.ini", "sub/b.bin", "sub/c.bin"})
        QVERIFY(fixtures::writeAll(former + '/' + name, QByteArray("legacy ") + name));
    QVERIFY(fixtures::writeAll(elsewhere + "/own.txt", "kept"));
    const QStringList before = fixtures::treeState(elsewhere);
    // Looks the name up at the moment of the swap, since it is not known beforehand. An empty
    // string means no staging exists yet.
    const auto staging = [&] {
        const QStringList found =
            QDir(dir.path()).entryList({".calderwick-migration-*"}, QDir::AllEntries | QDir::Hidden | QDir::System);
        return found.isEmpty() ? QString() : dir.filePath(found.first());
    };
    // Stays false while a swap fails, so a later call tries again. Once one succeeds there is no
    // second, which would otherwise find the link under the staging name.
    bool swapped = false;
    const auto swap = [&] {
        if (!swapped)
            swapped = fixtures::swapInLink(staging(), elsewhere);
    };
    const platform::DurableObserver previous = platform::setDurableObserver([&](const platform::DurableEvent& event) {
        // Syncing the staged tree is the step right before it is renamed to the new root, so this
        // is the last moment at which the staging name still matters.
        if (moment == "publish" && event.step == platform::DurableStep::DataSync)
            swap();
        return 0;
    });
    QString error;
    const bool migrated = migrateDataRoot(former, target, &error, [&](const QString&) {
        if (moment == "copy")
            swap();
    });
    // Put back before the first check. A failing check returns from the test, and the observer
    // would then be left holding references to variables that are gone.
    platform::setDurableObserver(previous);

    // Without this the test could pass with no swap made, proving nothing.
    QVERIFY(swapped);
    QCOMPARE(fixtures::treeState(elsewhere), before);
    const platform::FileIdentity root = platform::fileIdentity(target);
    // Either result is accepted. A success must have published the real copy as a real folder, and
    // a failure must leave nothing at the root's name.
    if (migrated) {
        QVERIFY(!root.symlink);
        QCOMPARE(fixtures::readAll(target + "/sub/c.bin"), QByteArray("legacy sub/c.bin"));
    } else {
        QCOMPARE(error, QStringLiteral("Cannot publish migrated data."));
        QVERIFY(!root.valid);
    }
}

// The functions defined after this line run as well, because Qt Test finds them through the class
// declaration.
QTEST_GUILESS_MAIN(IdentityMigrationTest)
// A FIFO at the migration lock's name: there from the start, put there as
// the lock is made (the first open of its name), or as a lock a dead run
// left is read (the second). The migration is refused at once as another
// migration's, never waiting for a writer to the FIFO: a watchdog lets a
// waiting migration go (by opening both ends of the FIFO) once a generous
// bound has passed, and the row fails.
void IdentityMigrationTest::fifoAtTheMigrationLock_data()
{
    QTest::addColumn<int>("occurrence");  // 0: there before the migration begins
    QTest::newRow("there from the start") << 0;
    QTest::newRow("put there as the lock is made") << 1;
    QTest::newRow("put there as a found lock is read") << 2;
}

// Runs the whole migration on a thread of its own, since an open that waits on a FIFO would
// otherwise hang the test with no way to report it.
void IdentityMigrationTest::fifoAtTheMigrationLock()
{
    QFETCH(int, occurrence);
    Scratch scratch;
    QVERIFY(scratch.dir.isValid());
    writeSettings(scratch.oldSettings(), kLegacySettings);
    for (const Item& item : kLegacyInstall)
        QVERIFY2(scratch.build(item), item.path);
    const QByteArray lock = QFile::encodeName(scratch.migrationLock());
    // The migration would create this folder itself, but the FIFO or the leftover lock has to be
    // put there first.
    QVERIFY(QDir().mkpath(QFileInfo(scratch.migrationLock()).path()));
    // Kept under the same scratch folder as the lock, because a rename does not work across file
    // systems.
    const QByteArray fifo = QFile::encodeName(scratch.configHome() + "/waiting-fifo");
    QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
    if (occurrence == 0)
        QCOMPARE(::rename(fifo.constData(), lock.constData()), 0);
    if (occurrence == 2)
        QVERIFY(fixtures::writeAll(scratch.migrationLock(), QByteArray()));  // a run killed as it made its lock
    // Shared and copied into the hook instead of referenced, because the hook is called from the
    // migration's thread.
    auto opens = std::make_shared<std::atomic<int>>(0);
    if (occurrence > 0) {
        sablecrest::platform::setUserFileOpenHook([=](int, const char* path) {
            // The count goes up only for opens of the lock's own name, because the right side is
            // skipped for other paths. For occurrence 2, the first open gives 1 and returns, the
            // second gives 2 and swaps, and later ones return again.
            if (QFile::encodeName(QDir::cleanPath(QFile::decodeName(path))) != lock || ++*opens != occurrence)
                return;
            // The exchange replaces a lock file that exists in one step, so its name is never free
            // in between. When no lock exists yet, it fails with ENOENT and a plain rename puts
            // the FIFO there.
            if (::renameat2(AT_FDCWD, fifo.constData(), AT_FDCWD, lock.constData(), RENAME_EXCHANGE) != 0
                && (errno != ENOENT || ::rename(fifo.constData(), lock.constData()) != 0))
                qWarning() << "swap failed:" << std::strerror(errno);
        });
    }

    struct Outcome {
        bool ok;
        QString error;
    };
    // Owned jointly with the thread, which is detached and could still be running when this
    // function leaves.
    auto done = std::make_shared<std::promise<Outcome>>();
    std::future<Outcome> result = done->get_future();
    // Detached so that nothing here has to join a thread that may be stuck. The future from
    // std::async would block in its destructor instead.
    std::thread([done] {
        QString error;
        const bool ok = migrateIdentity(kLegacySettingsDomain, false, &error);
        done->set_value({ok, error});
    }).detach();
    constexpr std::chrono::seconds bound{60};
    const bool waited = result.wait_for(bound) != std::future_status::ready;
    if (waited) {
        // On Linux, opening a FIFO for reading and writing succeeds without a partner and serves
        // as both ends, which wakes an open that is waiting for the other side.
        const int ends = ::open(lock.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (ends >= 0)
            ::close(ends);
        // Ends the process instead of failing the test, because returning would delete the scratch
        // folders under a migration that is still running.
        if (result.wait_for(bound) != std::future_status::ready)
            qFatal("the migration still waits on the FIFO after it was let go");
    }
    const Outcome outcome = result.get();
    // Removed before the checks, because a failing one returns at once and the hook would stay
    // active for later tests.
    sablecrest::platform::setUserFileOpenHook({});
    // Shows that the swap point was really reached. With occurrence 0 no hook is set and the count
    // stays 0, so the check holds by itself.
    QVERIFY2(opens->load() >= occurrence, "the lock's name was not opened through the one open");
    QVERIFY2(!waited, "the migration waited on the FIFO");
    QVERIFY(!outcome.ok);
    QCOMPARE(outcome.error, QStringLiteral("Another identity migration is active."));
    // The lock comes before the roots, so a refused migration must not have published any data.
    QVERIFY(!isPresent(scratch.root(Root::NewData)));
}

#include "tst_identity_migration.moc"
