// Helpers for the tests that drive the main window: a recorder that turns QML
// warnings into failures, lookup of named items (popups included), clicks and
// the folder screenshots go to.
#pragma once

#include <QDir>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStringList>
#include <QTest>

namespace fixtures {

// Warnings naming a file of the module (binding errors, undefined references,
// type errors) since the last clear; the test that caused them fails.
inline QStringList& qmlWarnings()
{
    static QStringList warnings;
    return warnings;
}

inline QtMessageHandler& previousMessageHandler()
{
    static QtMessageHandler handler = nullptr;
    return handler;
}

inline void recordQmlWarnings(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type != QtDebugMsg && type != QtInfoMsg && message.contains(QLatin1String("qrc:")))
        qmlWarnings().append(message);
    if (previousMessageHandler())
        previousMessageHandler()(type, context, message);
}

inline void installQmlWarningRecorder()
{
    previousMessageHandler() = qInstallMessageHandler(recordQmlWarnings);
}

// The named object of the window; popups keep their content under the
// window's content item rather than under the root.
inline QObject* findInWindow(QQuickWindow* window, const char* name)
{
    if (QObject* found = window->findChild<QObject*>(QLatin1String(name)))
        return found;
    return window->contentItem()->findChild<QObject*>(QLatin1String(name));
}

inline QQuickItem* itemInWindow(QQuickWindow* window, const char* name)
{
    return qobject_cast<QQuickItem*>(findInWindow(window, name));
}

// A left click at the item's centre; fails the test when there is no item.
inline void clickItem(QQuickWindow* window, QQuickItem* target)
{
    QVERIFY(target);
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
}

// Beside the test's scratch home, so screenshots outlive the test's folders.
inline QString screenshotFolder()
{
    const QString folder = QDir(QDir::homePath()).absoluteFilePath(QStringLiteral("../screens"));
    QDir().mkpath(folder);
    return QDir(folder).canonicalPath();
}

}  // namespace fixtures
