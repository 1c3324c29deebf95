#pragma once

// Keeps the software renderer from drawing a view outside the views that
// clip it. The renderer works out each node's clip when the node is added
// or changed, starting from the state it kept for the node's parent. Where
// a clipping view (a list, a text box that scrolls) lies wholly outside an
// enclosing one (a page scrolled away from it), the kept clip is empty, and
// the renderer takes an empty clip for no clip at all: a view inside that
// is added or changed then clips to its own bounds only, and is drawn over
// whatever stands there (the footer below a scrolled page, a dialog's
// buttons). Once every frame's changes are in the scene, the mend finds the
// clips that leave nothing to draw, as the renderer works them out from the
// top, and has the renderer work each such subtree out again from its clip,
// where the clips around it meet, before the frame is drawn. Nothing in
// those subtrees is drawn, and the rest of the scene keeps the renderer's
// partial updates (each frame repaints only what changed). Other
// renderers clip every node as their parents do, and are left alone.

#include <QQuickItem>

class QQuickWindow;
class QRegion;
class QSGNode;
class QTransform;

class SceneClipMend : public QQuickItem {
public:
    // Owned by the window's content item; draws nothing and takes no input.
    explicit SceneClipMend(QQuickWindow* window);

protected:
    QSGNode* updatePaintNode(QSGNode* node, UpdatePaintNodeData* data) override;

private:
    void mend();
    // Marks each clip below `node` that leaves nothing to draw, given the
    // window transform and the clip (when `clipped`) that `node` is under.
    void mendBelow(QSGNode* node, const QTransform& transform, const QRegion& clip, bool clipped);

    // The item's own node, through which the scene's top is reached; null
    // until the item is first in a frame and after the scene is released.
    QSGNode* m_node = nullptr;
};
