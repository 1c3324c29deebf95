#include "shell/window_screen_fit.h"

#include <QEvent>
#include <QScreen>
#include <QWindow>

#include <cmath>

namespace {

// Qt shows a length of pixels as the points nearest to it at the screen's
// ratio of pixels to points, so a length in points stands for anything from
// the fewest to the most pixels that round to it.
int fewestPixels(int points, qreal ratio)
{
    return int(std::ceil((points - 0.5) * ratio - 1e-6));
}

int mostPixels(int points, qreal ratio)
{
    return int(std::ceil((points + 0.5) * ratio - 1e-6)) - 1;
}

// The most points whose pixels, as Qt rounds them, are no more than `pixels`.
int pointsWithin(int pixels, qreal ratio)
{
    int points = int(std::floor(pixels / ratio + 1e-6));
    while (points > 0 && qRound(points * ratio) > pixels)
        --points;
    return points;
}

}  // namespace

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
    const Qt::WindowStates shownStates = Qt::WindowMaximized | Qt::WindowFullScreen;
    // The window manager's own word that the window is maximised.
    if (type == QEvent::WindowStateChange && event->spontaneous() && (m_window->windowStates() & shownStates))
        m_maximizing = false;
    // It declined: asked again, once, now that the least size fits the
    // room the window's frame leaves.
    if (m_maximizing && m_shown && !(m_window->windowStates() & shownStates)) {
        m_maximizing = false;
        m_window->showMaximized();
    }
    return false;
}

void WindowScreenFit::showMaximized()
{
    if (!m_window)
        return;
    m_maximizing = true;
    m_window->showMaximized();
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
    const QSize room = this->room();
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
    // Along a side where the window runs out of the area, it starts where
    // the area starts: nearly as large as the area, it then lies within it
    // however its place in points is rounded to pixels.
    const auto along = [](int start, int length, int areaStart, int areaLength) {
        return start < areaStart || start + length > areaStart + areaLength ? areaStart : start;
    };
    const QPoint inside(along(framed.x(), framed.width(), available.x(), available.width()),
                        along(framed.y(), framed.height(), available.y(), available.height()));
    if (inside != framed.topLeft())
        m_window->setFramePosition(inside);
}

QSize WindowScreenFit::room() const
{
    // Counted in pixels: at a ratio such as 1.5 the points of the screen's
    // area are rounded from its pixels, and a least size of as many points
    // could take a pixel more than the screen has.
    const QScreen* screen = m_window->screen();
    const qreal ratio = screen->devicePixelRatio();
    const QSize available = screen->availableSize();
    const QMargins frame = m_window->frameMargins();
    const int width = fewestPixels(available.width(), ratio) - mostPixels(frame.left(), ratio)
                      - mostPixels(frame.right(), ratio);
    const int height = fewestPixels(available.height(), ratio) - mostPixels(frame.top(), ratio)
                       - mostPixels(frame.bottom(), ratio);
    return QSize(pointsWithin(width, ratio), pointsWithin(height, ratio));
}
