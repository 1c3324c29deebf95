#pragma once

// The least size of the main window within its screen. The window asks for
// a least size (800 x 640 points) that a screen at a large scale may not
// hold: 1600 x 1000 pixels at twice the scale offer 800 x 500 points. The
// least size is what the window asks, within the room its screen offers
// (the screen's available area less the window's frame), so that the window
// at its least size, title bar included, never runs off the screen. It
// follows the window to another screen and the screen's changes.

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

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void followScreen(QScreen* screen);
    // Sets the least size; with `shrink`, also brings the window within
    // the room.
    void fit(bool shrink);

    QPointer<QWindow> m_window;
    QSize m_asked;
    bool m_shown = false;
    // The frame the window was last fitted with.
    QMargins m_frame;
    QMetaObject::Connection m_screenConnection;
};
