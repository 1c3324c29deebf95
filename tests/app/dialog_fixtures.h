// Helpers for the tests that answer the window's file dialogs. Without a
// desktop of its own (the offscreen platform, a bare X server) the platform
// dialogs are Qt Widgets' QFileDialog, which these helpers drive as a user
// does: keys into its name field, clicks on its list and buttons. Test
// programs that use them link Qt Widgets, so Qt Test's main makes the
// QApplication the dialogs need.
#pragma once

#include <QAbstractItemView>
#include <algorithm>
#include <QApplication>
#include <QComboBox>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QListView>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QStringList>
#include <QTest>
#include <QUrl>
#include <QWindow>

namespace fixtures {

// The file dialog on screen, or null.
inline QFileDialog* shownFileDialog()
{
    if (auto* modal = qobject_cast<QFileDialog*>(QApplication::activeModalWidget()); modal && modal->isVisible())
        return modal;
    const QList<QWidget*> windows = QApplication::topLevelWidgets();
    for (QWidget* window : windows) {
        auto* dialog = qobject_cast<QFileDialog*>(window);
        if (dialog && dialog->isVisible())
            return dialog;
    }
    return nullptr;
}

// Waits for a file dialog to show; null when none comes.
inline QFileDialog* waitForFileDialog(int timeout = 20000)
{
    QFileDialog* dialog = nullptr;
    if (!QTest::qWaitFor([&dialog] { return (dialog = shownFileDialog()) != nullptr; }, timeout))
        return nullptr;
    return dialog;
}

// Waits until no file dialog shows.
inline bool waitForNoFileDialog(int timeout = 20000)
{
    return QTest::qWaitFor([] { return shownFileDialog() == nullptr; }, timeout);
}

inline QLineEdit* nameField(QFileDialog* dialog)
{
    return dialog ? dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")) : nullptr;
}

// The view of the dialog's files that shows: its list, or in the detail
// mode its tree (they share one selection).
inline QAbstractItemView* fileList(QFileDialog* dialog)
{
    if (!dialog)
        return nullptr;
    if (auto* list = dialog->findChild<QListView*>(QStringLiteral("listView")); list && list->isVisible())
        return list;
    return dialog->findChild<QAbstractItemView*>(QStringLiteral("treeView"));
}

// The button that accepts: "Save", "Open" or "Choose".
inline QPushButton* acceptButton(QFileDialog* dialog)
{
    auto* box = dialog ? dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox")) : nullptr;
    if (!box)
        return nullptr;
    for (QAbstractButton* button : box->buttons()) {
        if (box->buttonRole(button) == QDialogButtonBox::AcceptRole)
            return qobject_cast<QPushButton*>(button);
    }
    return nullptr;
}

inline QPushButton* cancelButton(QFileDialog* dialog)
{
    auto* box = dialog ? dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox")) : nullptr;
    return box ? box->button(QDialogButtonBox::Cancel) : nullptr;
}

// The folder the dialog shows.
inline QString shownFolder(QFileDialog* dialog)
{
    return dialog ? QDir::cleanPath(dialog->directory().absolutePath()) : QString();
}

// Runs `step` (a key or click that may answer the dialog). Once the dialog
// has closed, the window it belonged to is made active again, as a desktop's
// window manager does: the offscreen platform leaves no window active.
template <typename Step>
void answering(QFileDialog* dialog, Step step)
{
    QPointer<QWindow> owner = dialog && dialog->windowHandle() ? dialog->windowHandle()->transientParent() : nullptr;
    QPointer<QFileDialog> guard(dialog);
    step();
    if (owner && (!guard || !guard->isVisible())) {
        owner->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(owner));
    }
}

// Types `text` over what the name field holds, key by key.
inline void typeName(QFileDialog* dialog, const QString& text)
{
    QLineEdit* field = nameField(dialog);
    QVERIFY(field);
    // Typed into the active dialog, as a user types: the dialog leaves a
    // focused field's text as it is.
    if (!dialog->isActiveWindow()) {
        dialog->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(dialog));
    }
    field->setFocus(Qt::OtherFocusReason);
    QTRY_VERIFY(field->hasFocus());
    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(field, Qt::Key_Delete);
    QTest::keyClicks(field, text);
    QCOMPARE(field->text(), text);
}

// A key as the window system hands it on: to the list of completions while
// that shows (it passes keys on to the name field), else to the dialog's
// focused widget.
inline void pressKey(QFileDialog* dialog, Qt::Key key)
{
    QVERIFY(dialog && dialog->windowHandle());
    QTest::keyClick(dialog->windowHandle(), key);
}

// The list of completions under the dialog's name field, or null.
inline QWidget* completionList(QFileDialog* dialog)
{
    QLineEdit* field = nameField(dialog);
    return field && field->completer() ? field->completer()->popup() : nullptr;
}

// The widgets of Qt Widgets shown as windows of their own (dialogs, popups,
// warnings), by class.
inline QStringList shownWidgetWindows()
{
    QStringList shown;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->isVisible())
            shown.append(QString::fromLatin1(window->metaObject()->className()));
    }
    return shown;
}

// A click at `position` in `window` as a desktop delivers it: while a popup
// of Qt Widgets shows, it holds the pointer and takes the click, which only
// closes it; otherwise the window takes it.
inline void clickAsDelivered(QWindow* window, QPoint position)
{
    QWidget* popup = QApplication::activePopupWidget();
    if (popup && popup->windowHandle()) {
        QWindow* holder = popup->windowHandle();
        QTest::mouseClick(holder, Qt::LeftButton, Qt::NoModifier, holder->mapFromGlobal(window->mapToGlobal(position)));
        return;
    }
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, position);
}

inline void pressEnter(QFileDialog* dialog)
{
    QLineEdit* field = nameField(dialog);
    QVERIFY(field);
    answering(dialog, [field] { QTest::keyClick(field, Qt::Key_Return); });
}

// Escape, as the user dismisses the dialog.
inline void pressEscape(QFileDialog* dialog)
{
    QLineEdit* field = nameField(dialog);
    QVERIFY(field);
    answering(dialog, [field] { QTest::keyClick(field, Qt::Key_Escape); });
}

inline void clickAccept(QFileDialog* dialog)
{
    QPushButton* button = acceptButton(dialog);
    QVERIFY(button);
    answering(dialog, [button] { QTest::mouseClick(button, Qt::LeftButton); });
}

inline void clickCancel(QFileDialog* dialog)
{
    QPushButton* button = cancelButton(dialog);
    QVERIFY(button);
    answering(dialog, [button] { QTest::mouseClick(button, Qt::LeftButton); });
}

// The dialog's "Files of type" box, or null.
inline QComboBox* filterBox(QFileDialog* dialog)
{
    return dialog ? dialog->findChild<QComboBox*>(QStringLiteral("fileTypeCombo")) : nullptr;
}

// The filters the "Files of type" box offers, in its order.
inline QStringList offeredFilters(QFileDialog* dialog)
{
    QStringList texts;
    if (QComboBox* filters = filterBox(dialog)) {
        for (int index = 0; index < filters->count(); ++index)
            texts.append(filters->itemText(index));
    }
    return texts;
}

// Picks the filter at `index` from the dialog's filter box.
inline void chooseFilter(QFileDialog* dialog, int index)
{
    QComboBox* filters = filterBox(dialog);
    QVERIFY(filters);
    filters->setFocus(Qt::OtherFocusReason);
    for (int step = filters->currentIndex(); step < index; ++step)
        QTest::keyClick(filters, Qt::Key_Down);
    QCOMPARE(filters->currentIndex(), index);
}

// Answers the dialog with the file or folder at `path`, typed in full into
// the name field, with a click on its accepting button.
inline void answerWith(QFileDialog* dialog, const QString& path)
{
    typeName(dialog, path);
    clickAccept(dialog);
}

// Waits for the next file dialog and answers it with `path`.
inline void answerNextDialog(const QString& path)
{
    QFileDialog* dialog = waitForFileDialog();
    QVERIFY(dialog);
    answerWith(dialog, path);
    QVERIFY(waitForNoFileDialog());
}

// The row of the list showing `name`, once the list has read its folder
// and put its files in order; invalid when that does not come.
inline QModelIndex listedRow(QFileDialog* dialog, const QString& name)
{
    QAbstractItemView* list = fileList(dialog);
    if (!list)
        return {};
    QModelIndex found;
    const bool listed = QTest::qWaitFor(
        [&] {
            found = QModelIndex();
            const QModelIndex root = list->rootIndex();
            QStringList files;
            for (int row = 0; row < list->model()->rowCount(root); ++row) {
                const QModelIndex index = list->model()->index(row, 0, root);
                if (index.data().toString() == name)
                    found = index;
                if (!list->model()->hasChildren(index))
                    files.append(index.data().toString());
            }
            QStringList sorted = files;
            sorted.sort(Qt::CaseInsensitive);
            return found.isValid() && files == sorted;
        },
        20000);
    return listed ? found : QModelIndex();
}

// Clicks the row showing `name` in the dialog's list, with `modifiers`.
inline void clickRow(QFileDialog* dialog, const QString& name, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QAbstractItemView* list = fileList(dialog);
    QVERIFY(list);
    const QModelIndex index = listedRow(dialog, name);
    QVERIFY2(index.isValid(), qPrintable(name));
    list->scrollTo(index);
    const QRect rect = list->visualRect(index);
    QVERIFY(!rect.isEmpty());
    QTest::mouseClick(list->viewport(), Qt::LeftButton, modifiers, rect.center());
}

// The names the list shows as selected, in the list's order.
inline QStringList selectedRows(QFileDialog* dialog)
{
    QAbstractItemView* list = fileList(dialog);
    QStringList names;
    if (!list)
        return names;
    QModelIndexList rows = list->selectionModel()->selectedIndexes();
    std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    for (const QModelIndex& row : rows) {
        if (row.column() == 0)
            names.append(row.data().toString());
    }
    return names;
}

// Cases that start from a new program run in a child process: the parent
// starts this test program again for the current function and row, with
// `kChildCase` set, and takes its verdict; the child runs the case.
inline constexpr char kChildCase[] = "SABLECREST_CHILD_CASE";

inline bool inChildCase()
{
    return qEnvironmentVariableIsSet(kChildCase);
}

inline void runRowInChild()
{
    const QString function = QString::fromLatin1(QTest::currentTestFunction());
    const QString row = QString::fromUtf8(QTest::currentDataTag());
    const QString selected = row.isEmpty() ? function : function + QLatin1Char(':') + row;
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kChildCase), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {selected});
    QVERIFY2(child.waitForStarted(), qPrintable(child.errorString()));
    const bool finished = child.waitForFinished(280000);
    if (!finished) {
        child.kill();
        child.waitForFinished();
    }
    const QString output = QString::fromLocal8Bit(child.readAll());
    const QString ran = QStringLiteral("::%1(%2)").arg(function, row);
    QStringList failures;
    bool passed = false;
    for (const QString& line : output.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("PASS")) && line.endsWith(ran))
            passed = true;
        else if (line.startsWith(QLatin1String("FAIL!")) || line.startsWith(QLatin1String("QFATAL"))
                 || line.startsWith(QLatin1String("   ")))
            failures.append(line);
    }
    if (finished && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0 && passed)
        return;
    // The child's whole log goes to standard error, its failures to the verdict.
    fputs(qPrintable(output), stderr);
    QFAIL(qPrintable(QStringLiteral("%1 %2 in its own process\n%3")
                         .arg(selected, finished ? QStringLiteral("failed") : QStringLiteral("did not end"),
                              failures.join(QLatin1Char('\n')))));
}

}  // namespace fixtures
