#include "shell/scene_clip_mend.h"

#include <QQuickWindow>
#include <QRegion>
#include <QSGNode>
#include <QSGRendererInterface>
#include <QTransform>

SceneClipMend::SceneClipMend(QQuickWindow* window) : QQuickItem(window->contentItem())
{
    setFlag(ItemHasContents);
    // On the thread that draws, while the rest of the program waits for it.
    connect(window, &QQuickWindow::afterSynchronizing, this, &SceneClipMend::mend, Qt::DirectConnection);
    connect(window, &QQuickWindow::sceneGraphInvalidated, this, [this] { m_node = nullptr; }, Qt::DirectConnection);
}

QSGNode* SceneClipMend::updatePaintNode(QSGNode* node, UpdatePaintNodeData*)
{
    // A node that draws nothing: the way up to the top of the scene.
    if (!node)
        node = new QSGNode;
    m_node = node;
    return node;
}

void SceneClipMend::mend()
{
    QQuickWindow* shown = window();
    if (!m_node || !shown || !shown->rendererInterface()
        || shown->rendererInterface()->graphicsApi() != QSGRendererInterface::Software)
        return;
    QSGNode* top = m_node;
    while (top->parent())
        top = top->parent();
    if (top->type() != QSGNode::RootNodeType)
        return;
    mendBelow(top, QTransform(), QRegion(), false);
}

void SceneClipMend::mendBelow(QSGNode* node, const QTransform& transform, const QRegion& clip, bool clipped)
{
    for (QSGNode* child = node->firstChild(); child; child = child->nextSibling()) {
        // A hidden subtree is drawn nowhere, and is worked out again from the
        // state above it when it shows.
        if (child->isSubtreeBlocked())
            continue;
        switch (child->type()) {
        case QSGNode::TransformNodeType:
            mendBelow(child, static_cast<QSGTransformNode*>(child)->matrix().toTransform() * transform, clip, clipped);
            break;
        case QSGNode::ClipNodeType: {
            // The clip as the renderer works it out from the top: the node's
            // rectangle in the window, met with the clips around it.
            QRegion inner = transform.map(QRegion(static_cast<QSGClipNode*>(child)->clipRect().toRect()));
            if (clipped)
                inner &= clip;
            if (inner.isEmpty())
                // Nothing below is drawn; the renderer keeps an empty clip
                // for the nodes below, which it takes for none when it
                // starts from one of them, so the whole subtree is worked
                // out again from this node, where the clips around it meet.
                child->markDirty(QSGNode::DirtyForceUpdate);
            else
                mendBelow(child, transform, inner, true);
            break;
        }
        default:
            mendBelow(child, transform, clip, clipped);
            break;
        }
    }
}
