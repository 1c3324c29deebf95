#include "shell/dialog_tab_keys.h"

#include <QKeyEvent>
#include <QQuickItem>
#include <QQuickWindow>

namespace {

bool insidePopup(const QQuickItem* item)
{
    for (; item; item = item->parentItem()) {
        if (item->inherits("QQuickPopupItem"))
            return true;
    }
    return false;
}

}  // namespace

DialogTabKeys::DialogTabKeys(QObject* parent) : QObject(parent) {}

bool DialogTabKeys::eventFilter(QObject* watched, QEvent* event)
{
    // The press as the window receives it, before any item sees it.
    if (event->type() != QEvent::KeyPress)
        return false;
    auto* window = qobject_cast<QQuickWindow*>(watched);
    if (!window)
        return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    if ((key->key() != Qt::Key_Tab && key->key() != Qt::Key_Backtab) || !(key->modifiers() & Qt::ControlModifier))
        return false;
    QQuickItem* focused = window->activeFocusItem();
    if (!focused || !insidePopup(focused))
        return false;
    // Shift+Tab comes as Backtab, or as Tab with Shift held.
    const bool forward = key->key() == Qt::Key_Tab && !(key->modifiers() & Qt::ShiftModifier);
    QQuickItem* next = focused->nextItemInFocusChain(forward);
    if (next && next != focused)
        next->forceActiveFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    event->accept();
    return true;
}
