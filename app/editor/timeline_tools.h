#pragma once

// Two small bridges between the timelines and the window: the image provider
// that hands QML the current CD+G picture, and the Space-bar hand tool that
// pans the waveform timelines while it is held.

#include <QImage>
#include <QMutex>
#include <QObject>
#include <QQuickImageProvider>

class QQuickWindow;

class CdgFrameProvider : public QQuickImageProvider {
public:
    CdgFrameProvider();

    // Every id answers with the current frame at its own size.
    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
    void setFrame(const QImage& frame);

private:
    QMutex m_mutex;
    QImage m_frame;
};

class TimelineHandTool : public QObject {
    Q_OBJECT

public:
    TimelineHandTool(QQuickWindow* window, QObject* parent);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QQuickWindow* m_window;
};
