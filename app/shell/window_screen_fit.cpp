#include "shell/window_screen_fit.h"

#include <QEvent>
#include <QScreen>
#include <QWindow>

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
    if (watched != m_window || (event->type() != QEvent::Expose && event->type() != QEvent::Move))
        return false;
    // The frame the window shows in first may also leave the window too
    // large for the screen.
    const bool first = event->type() == QEvent::Expose && !m_shown && m_window->isExposed();
    m_shown = m_shown || first;
    fit(first);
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
    // than the screen holds: it shrinks to the room. Later the user's sizes
    // stand, and where the screen holds the least size asked the size is
    // left to the window system.
    const bool shortScreen = least != m_asked;
    if (shrink && shortScreen && m_window->windowStates() == Qt::WindowNoState
        && (m_window->width() > room.width() || m_window->height() > room.height()))
        m_window->resize(m_window->size().boundedTo(room).expandedTo(least));
}
