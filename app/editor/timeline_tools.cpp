#include "editor/timeline_tools.h"

#include <QEvent>
#include <QKeyEvent>
#include <QMutexLocker>
#include <QQuickItem>
#include <QQuickWindow>

CdgFrameProvider::CdgFrameProvider()
    : QQuickImageProvider(QQuickImageProvider::Image)
{
}

QImage CdgFrameProvider::requestImage(const QString&, QSize* size, const QSize&)
{
    QMutexLocker lock(&m_mutex);
    if (size)
        *size = m_frame.size();
    return m_frame;
}

void CdgFrameProvider::setFrame(const QImage& frame)
{
    QMutexLocker lock(&m_mutex);
    m_frame = frame;
}

namespace {

// Whether held Space pans where the keyboard focus is `focus`: on a timeline
// (an item that carries the hand tool's mark, or one inside it), or on
// nothing that takes keys. A focused control (a text field, a button, a tab,
// a check box, a choice) keeps Space for itself.
bool spacePansAt(const QQuickItem* focus)
{
    if (!focus)
        return true;
    if (focus->flags().testFlag(QQuickItem::ItemAcceptsInputMethod))
        return false;
    for (const QQuickItem* at = focus; at; at = at->parentItem()) {
        if (at->property("handToolArea").toBool())
            return true;
    }
    return !focus->activeFocusOnTab();
}

}  // namespace

TimelineHandTool::TimelineHandTool(QQuickWindow* window, QObject* parent)
    : QObject(parent),
      m_window(window)
{
}

bool TimelineHandTool::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    if (type == QEvent::ApplicationDeactivate || (type == QEvent::FocusOut && watched == m_window))
        m_window->setProperty("timelinePanHeld", false);
    if (watched != m_window)
        return false;
    if (type != QEvent::KeyPress && type != QEvent::KeyRelease && type != QEvent::ShortcutOverride)
        return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() != Qt::Key_Space)
        return false;
    const bool held = m_window->property("timelinePanHeld").toBool();
    if (type == QEvent::KeyRelease && held) {
        if (!key->isAutoRepeat())
            m_window->setProperty("timelinePanHeld", false);
        return true;
    }
    if (!m_window->property("navigationAllowed").toBool() || m_window->property("workspaceIndex").toInt() != 0 ||
        !spacePansAt(m_window->activeFocusItem()))
        return false;
    event->accept();
    if (type == QEvent::KeyPress)
        m_window->setProperty("timelinePanHeld", true);
    return true;
}
