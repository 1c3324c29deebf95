#include "shell/window_screen_fit.h"

#include <QEvent>
#include <QScreen>
#include <QWindow>

#include <algorithm>

WindowScreenFit::WindowScreenFit(QWindow* window)
    : QObject(window), m_window(window), m_asked(window->minimumSize())
{
    connect(window, &QWindow::screenChanged, this, [this](QScreen* screen) {
        followScreen(screen);
        fit(true);
    });
    // The frame is known once the window is on screen, and may change as
    // the window manager takes it.
    window->installEventFilter(this);
    followScreen(window->screen());
    fit(true);
}

bool WindowScreenFit::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    if (watched != m_window || (type != QEvent::Expose && type != QEvent::Move && type != QEvent::WindowStateChange))
        return false;
    // The frame the window shows in first may also leave the window too
    // large for the screen, and so may a frame the window manager sets or
    // changes later (a title bar it adds once the window is on screen), or
    // the place the window returns to from full screen or maximised.
    const bool first = type == QEvent::Expose && !m_shown && m_window->isExposed();
    const QMargins frame = m_window->frameMargins();
    const bool reframed = m_shown && frame != m_frame;
    const bool restored = type == QEvent::WindowStateChange && m_window->windowStates() == Qt::WindowNoState;
    m_shown = m_shown || first;
    m_frame = frame;
    fit(first || reframed || restored);
    return false;
}

void WindowScreenFit::followScreen(QScreen* screen)
{
    disconnect(m_screenConnection);
    if (screen)
        m_screenConnection = connect(screen, &QScreen::availableGeometryChanged, this, [this] { fit(true); });
}

void WindowScreenFit::fit(bool shrink)
{
    if (!m_window || !m_window->screen())
        return;
    const QSize room = m_window->screen()->availableSize().shrunkBy(m_window->frameMargins());
    const QSize least = m_asked.boundedTo(room).expandedTo(QSize(1, 1));
    if (m_window->minimumSize() != least)
        m_window->setMinimumSize(least);
    // On a screen too small for the least size asked, a window made before
    // its least size followed the screen, or moved there, may be larger
    // than the screen holds: it shrinks to the room. A window manager that
    // saw the larger least size may also have declined to maximise the
    // window and placed it partly off the screen: it comes within the
    // screen's available area, its frame included. Later the user's sizes
    // and places stand, and where the screen holds the least size asked
    // they are left to the window system.
    const bool shortScreen = least != m_asked;
    if (!shrink || !shortScreen || m_window->windowStates() != Qt::WindowNoState)
        return;
    const QSize size = m_window->size().boundedTo(room).expandedTo(least);
    if (size != m_window->size())
        m_window->resize(size);
    const QRect available = m_window->screen()->availableGeometry();
    const QMargins frame = m_window->frameMargins();
    const QRect framed(m_window->position() - QPoint(frame.left(), frame.top()), size.grownBy(frame));
    const QPoint inside(std::clamp(framed.x(), available.x(), std::max(available.x(), available.right() + 1 - framed.width())),
                        std::clamp(framed.y(), available.y(), std::max(available.y(), available.bottom() + 1 - framed.height())));
    if (inside != framed.topLeft())
        m_window->setFramePosition(inside);
}
