#pragma once

// The least size of the main window within its screen. The window asks for
// a least size (800 x 640 points) that a screen at a large scale may not
// hold: 1600 x 1000 pixels at twice the scale offer 800 x 500 points. The
// least size is what the window asks, within the room its screen offers
// (the screen's available area less the window's frame, in whole pixels),
// so that the window at its least size, title bar included, never runs off
// the screen. It follows the window to another screen and the screen's
// changes.
//
// A window manager may decline to maximise a window whose least size it
// cannot hold, and the least size fits only once the window's frame is
// known: a window shown maximised through showMaximized() that the window
// manager declines asks for that state once more when its least size fits.

#include <QMargins>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QSize>

class QScreen;
class QWindow;

class WindowScreenFit : public QObject {
public:
    // Takes the window's least size as the one it asks for.
    explicit WindowScreenFit(QWindow* window);

    // Shows the window maximised, and asks for that state again should the
    // window manager decline it before the window's least size fits.
    void showMaximized();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void followScreen(QScreen* screen);
    // Sets the least size; with `shrink`, also brings the window within
    // the room.
    void fit(bool shrink);
    // The room the screen offers the window, in points whose pixels fit it.
    QSize room() const;

    QPointer<QWindow> m_window;
    QSize m_asked;
    bool m_shown = false;
    // The window was shown maximised and the window manager has not yet
    // said that it is.
    bool m_maximizing = false;
    // The frame the window was last fitted with.
    QMargins m_frame;
    QMetaObject::Connection m_screenConnection;
};
