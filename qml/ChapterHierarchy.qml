import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The chapter structure of a file as an indented tree: the ID3 chapter and
// contents records with their links (cycles, duplicate IDs, shared and
// missing references, protected records marked) and, given a structure check
// report, the container findings around them. It only reads what it is
// given; clicking a record node reports the record's index.
ColumnLayout {
    id: graph

    // Anything with `chapters`, `filePath` and `tagVersionLabel`.
    required property var document
    property int selectedRecord: -1
    property int graphHeight: 260
    property var structureReport: ({})
    readonly property var nodes: build(document ? document.chapters : [], document ? document.filePath : "",
                                       document ? document.tagVersionLabel : "", structureReport)

    readonly property int nodeLimit: 2048
    readonly property int stackLimit: 2048
    readonly property int depthCap: 12

    signal recordSelected(int index)

    objectName: "chapterStructureGraph"
    spacing: 6

    function seconds(value) {
        return Number(value || 0).toFixed(3)
    }

    function text(value) {
        return value === undefined || value === null ? "" : String(value)
    }

    // The node list for `records` of the file at `path`, under the metadata
    // node named by `tag`, with the container findings of `report` (if any).
    function build(records, path, tag, report) {
        const list = []
        const recordList = records || []
        const checked = report || ({})
        const add = (label, depth, index, parent, problem) => {
            list.push({ label: label, depth: depth, index: index, parent: parent, problem: problem === true })
            return list.length - 1
        }
        add(text(path) !== "" ? text(path) : "No file", 0, -1, -1, false)

        const hasContainer = checked.container !== undefined && checked.container !== null
        let containerNode = -1
        if (hasContainer) {
            const container = checked.container || ({})
            const layout = checked.containerLayout || ({})
            const timeline = checked.chapterTimeline
            const samples = checked.chapterSamples
            const conflict = timeline && timeline.conflictIndex !== undefined && timeline.conflictIndex !== null
                             ? Number(timeline.conflictIndex) : -1
            containerNode = add("Container: " + (text(container.format) || "Unknown") + " · " + text(container.status),
                                1, -1, 0, container.status !== "passed" || layout.status === "failed")

            const models = layout.chapterModels || []
            if (models.length > 0) {
                const locations = add("Chapter locations · " + models.length + " representation(s)", 2, -1,
                                      containerNode, false)
                for (let m = 0; m < models.length; ++m) {
                    const model = models[m] || ({})
                    const kind = model.kind === "nero-chpl" ? "Chapter list"
                               : model.kind === "quicktime-track-reference" ? "Chapter track reference"
                               : text(model.kind)
                    const modelNode = add(kind + " · " + text(model.path) + " · " + text(model.status)
                                          + (text(model.detail) !== "" ? " · " + text(model.detail) : ""),
                                          3, -1, locations, model.status !== "parsed" && model.status !== "references-only")
                    const entries = model.chapters || []
                    for (let e = 0; e < entries.length; ++e) {
                        const entry = entries[e] || ({})
                        add("Chapter: " + (text(entry.title) || "Untitled") + " · "
                            + seconds(Number(entry.start100ns || 0) / 10000000) + " s", 4, -1, modelNode,
                            model.kind === "nero-chpl" && e === conflict)
                    }
                    const tracks = model.trackIds || []
                    for (let t = 0; t < tracks.length; ++t)
                        add("Referenced chapter track ID " + text(tracks[t]), 4, -1, modelNode, false)
                }
            }

            if (timeline) {
                const timelineNode = add("Demuxed chapter timeline · " + text(timeline.status)
                                         + (timeline.status === "failed" ? " · " + text(timeline.detail) : ""),
                                         2, -1, containerNode, timeline.status !== "passed")
                const entries = timeline.entries || []
                for (let e = 0; e < entries.length; ++e) {
                    const entry = entries[e] || ({})
                    add("Chapter: " + (text(entry.title) || "Untitled") + " · " + seconds(entry.startTime) + "–"
                        + seconds(entry.endTime) + " s", 3, -1, timelineNode, e === conflict)
                }
            }

            const sampleList = samples && samples.status !== "absent" ? (samples.samples || []) : []
            if (samples && samples.status !== "absent") {
                const samplesNode = add("Referenced text samples · " + text(samples.status) + " · " + text(samples.detail),
                                        2, -1, containerNode, samples.status !== "passed")
                for (let s = 0; s < sampleList.length; ++s) {
                    const sample = sampleList[s] || ({})
                    add("Chapter " + (Number(sample.index) + 1) + ": " + (text(sample.title) || "Damaged text") + " · "
                        + seconds(sample.startTime) + " s · byte " + text(sample.offset) + " + " + text(sample.size)
                        + (text(sample.detail) !== "" ? " · " + text(sample.detail) : ""),
                        3, -1, samplesNode, sample.status !== "passed")
                }
            }

            const atoms = layout.nodes || []
            if (text(layout.scope) !== "" && atoms.length > 0) {
                const layoutNode = add("Atom layout · " + text(layout.status)
                                       + (layout.status !== "passed" ? " · " + text(layout.detail) : ""),
                                       2, -1, containerNode, layout.status !== "passed")
                const table = samples ? samples.sampleTable : undefined
                let tableAtom = undefined
                if (table && table.stszOffset !== undefined) {
                    for (let a = 0; a < atoms.length; ++a) {
                        const atom = atoms[a] || ({})
                        if (atom.type === "stsz" && Number(atom.offset) === Number(table.stszOffset)) {
                            tableAtom = atom.parent
                            break
                        }
                    }
                }
                // The node of each atom placed so far, by the atom's id.
                const placed = ({})
                for (let a = 0; a < atoms.length; ++a) {
                    const atom = atoms[a] || ({})
                    const parentKey = String(atom.parent)
                    const under = Number(atom.parent) >= 0 && placed[parentKey] !== undefined ? placed[parentKey]
                                                                                               : layoutNode
                    const depth = Number(atom.depth) || 0
                    const atomNode = add((text(atom.label) || text(atom.type))
                                         + (text(atom.detail) !== "" ? " · " + text(atom.detail) : ""),
                                         3 + depth, -1, under, atom.problem === true)
                    if (placed[String(atom.id)] === undefined)
                        placed[String(atom.id)] = atomNode
                    if (tableAtom !== undefined && tableAtom !== null && Number(atom.id) === Number(tableAtom)) {
                        tableAtom = undefined
                        const mapNode = add("Chapter sample map · " + text(samples.status) + " · stts + stsc + stsz + "
                                            + (text(table.chunkOffsetType) || "chunk offsets") + " → mdat",
                                            4 + depth, -1, atomNode, samples.status !== "passed")
                        for (let s = 0; s < sampleList.length; ++s) {
                            const sample = sampleList[s] || ({})
                            add("Chapter " + (Number(sample.index) + 1) + ": " + (text(sample.title) || "Damaged text")
                                + " · " + seconds(sample.startTime) + " s → mdat byte " + text(sample.offset) + " + "
                                + text(sample.size) + " · " + text(sample.status)
                                + (text(sample.detail) !== "" ? " · " + text(sample.detail) : ""),
                                5 + depth, -1, mapNode, false)
                        }
                    }
                }
            }

            const streams = checked.streams || []
            for (let s = 0; s < streams.length; ++s) {
                const stream = streams[s] || ({})
                add("Stream " + text(stream.index) + ": " + (stream.chapterTrack === true ? "chapter text track"
                                                                                         : text(stream.type))
                    + " · " + text(stream.codec), 2, -1, containerNode, false)
            }
            const decode = checked.audioDecode || ({})
            add("Audio decode · " + text(decode.status), 2, -1, containerNode, decode.status !== "passed")
        }

        const metadataDepth = hasContainer ? 2 : 1
        const metadataNode = add((text(tag) || "Metadata") + " · chapter structure", metadataDepth, -1,
                                 hasContainer ? containerNode : 0, text(checked.chapterWarning) !== "")

        // Records by identifier, and the identifiers some contents record lists.
        const carriers = ({})
        const listed = ({})
        for (let i = 0; i < recordList.length; ++i) {
            const record = recordList[i] || ({})
            const id = text(record.elementId)
            if (id !== "") {
                if (!Object.prototype.hasOwnProperty.call(carriers, id))
                    carriers[id] = []
                carriers[id].push(i)
            }
            const children = record.children || []
            for (let c = 0; c < children.length; ++c)
                listed[text(children[c])] = true
        }
        const shown = new Array(recordList.length).fill(false)

        const walk = root => {
            const stack = [{ index: root, depth: metadataDepth + 1, parent: metadataNode, path: [] }]
            while (stack.length > 0 && list.length < nodeLimit) {
                const entry = stack.pop()
                const record = recordList[entry.index] || ({})
                const id = text(record.elementId)
                const cycle = entry.path.indexOf(entry.index) >= 0
                const shared = !cycle && shown[entry.index]
                const isProtected = record.readOnly === true
                const duplicate = id !== "" && carriers[id].length > 1
                let label = (record.kind === "toc" ? "Contents: " : "Chapter: ")
                            + (text(record.title) || id || "Unreadable record")
                if (isProtected)
                    label = "Protected · " + (text(record.reason) || label)
                else if (cycle)
                    label += " · Cycle"
                else if (duplicate)
                    label += " · Duplicate ID " + id
                else if (shared)
                    label += " · Shared reference"
                const node = add(label, entry.depth, entry.index, entry.parent, isProtected || cycle || duplicate)
                shown[entry.index] = true
                if (cycle || shared || isProtected)
                    continue
                const children = record.children || []
                const path = entry.path.concat([entry.index])
                for (let c = children.length - 1; c >= 0 && list.length < nodeLimit; --c) {
                    const child = text(children[c])
                    const holders = Object.prototype.hasOwnProperty.call(carriers, child) ? carriers[child] : null
                    if (!holders) {
                        add("Missing reference: " + child, entry.depth + 1, -1, node, true)
                        continue
                    }
                    for (let h = holders.length - 1; h >= 0 && stack.length < stackLimit; --h)
                        stack.push({ index: holders[h], depth: entry.depth + 1, parent: node, path: path })
                }
            }
        }

        for (let i = 0; i < recordList.length && list.length < nodeLimit; ++i) {
            const record = recordList[i] || ({})
            if (record.topLevel === true || !listed[text(record.elementId)] || record.readOnly === true)
                walk(i)
        }
        for (let i = 0; i < recordList.length && list.length < nodeLimit; ++i) {
            if (!shown[i])
                walk(i)
        }
        if (list.length >= nodeLimit)
            add("Graph display limit reached; all records remain preserved.", 1, -1, 0, true)
        return list
    }

    // Scrolls the first node whose label begins with `prefix` to the top,
    // and the views around the tree to it; the keys go on from there.
    function showBranch(prefix) {
        for (let i = 0; i < nodes.length; ++i) {
            if (String(nodes[i].label).startsWith(prefix)) {
                hierarchy.currentIndex = i
                hierarchy.positionViewAtIndex(i, ListView.Beginning)
                revealRow(i)
                return
            }
        }
    }

    // Brings the node at `index` into sight in every view that scrolls it.
    function revealRow(index) {
        const row = hierarchy.itemAtIndex(index)
        if (row)
            follow.show(row)
    }

    // Makes the node at `index` (kept within the list) the keyboard's row,
    // in sight.
    function moveTo(index) {
        if (hierarchy.count === 0)
            return
        const at = Math.max(0, Math.min(index, hierarchy.count - 1))
        hierarchy.currentIndex = at
        hierarchy.positionViewAtIndex(at, ListView.Contain)
        revealRow(at)
    }

    // Moves the tree by its height and the keyboard's row with it, to the
    // node standing where the row stood; at an end, to the end's node.
    function movePage(direction) {
        const view = hierarchy
        const row = view.currentItem
        const last = view.originY + Math.max(0, view.contentHeight - view.height)
        const y = Math.max(view.originY, Math.min(view.contentY + direction * view.height, last))
        if (!row || Math.abs(y - view.contentY) < 1) {
            moveTo(direction > 0 ? view.count - 1 : 0)
            return
        }
        const offset = Math.max(0, Math.min(row.y - view.contentY, view.height - 1))
        view.contentY = y
        // The rows of the page turned to, made now rather than at the next frame.
        view.forceLayout()
        let index = view.indexAt(view.width / 2, y + offset)
        if (index < 0)
            index = direction > 0 ? view.count - 1 : 0
        else if (index === view.currentIndex)
            index += direction
        moveTo(index)
    }

    // Whether `event` picks the keyboard's row, a record.
    function picksRecord(event) {
        const node = nodes[hierarchy.currentIndex]
        return node !== undefined && node.index >= 0 && event.modifiers === Qt.NoModifier
               && (event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter)
    }

    readonly property FocusFollow follow: FocusFollow {}

    Label {
        Layout.fillWidth: true
        text: graph.structureReport && graph.structureReport.container !== undefined
              ? "File → container → chapter locations / text samples / demuxed timeline / full atom layout → metadata"
              : "File → metadata → contents → chapters"
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.secondary
        font.pixelSize: Theme.fontSize(12)
    }

    // Tab reaches the tree as one stop; its keys move a ring from node to
    // node, and Space or Enter picks the record under it.
    ListView {
        id: hierarchy
        objectName: "chapterHierarchy"
        Layout.fillWidth: true
        Layout.preferredHeight: Math.max(120, graph.graphHeight)
        Layout.minimumHeight: 120
        clip: true
        model: graph.nodes
        boundsBehavior: Flickable.StopAtBounds
        activeFocusOnTab: true
        keyNavigationEnabled: false
        Accessible.name: "Chapter hierarchy"
        ScrollBar.vertical: EdgeScrollBar { id: hierarchyBar }

        onActiveFocusChanged: {
            if (activeFocus)
                graph.moveTo(currentIndex)
        }
        Keys.onShortcutOverride: event => event.accepted = graph.picksRecord(event)
        Keys.onPressed: event => {
            if (graph.picksRecord(event)) {
                graph.recordSelected(graph.nodes[currentIndex].index)
                event.accepted = true
                return
            }
            switch (event.key) {
            case Qt.Key_Up: graph.moveTo(currentIndex - 1); break
            case Qt.Key_Down: graph.moveTo(currentIndex + 1); break
            case Qt.Key_PageUp: graph.movePage(-1); break
            case Qt.Key_PageDown: graph.movePage(1); break
            case Qt.Key_Home: graph.moveTo(0); break
            case Qt.Key_End: graph.moveTo(count - 1); break
            default: return
            }
            event.accepted = true
        }

        delegate: Item {
            id: row

            required property var modelData
            required property int index

            readonly property int indent: Math.min(modelData.depth, graph.depthCap) * 18

            width: ListView.view.width - hierarchyBar.room
            // A finding is read whole: a long one wraps onto more lines.
            height: Math.max(Theme.controlHeight(36),
                             Math.ceil(nodeText.implicitHeight) + nodeButton.topPadding + nodeButton.bottomPadding)

            Rectangle {
                visible: row.modelData.parent >= 0
                x: row.indent - 9
                y: 0
                width: 1
                height: 18
                color: Theme.border
            }
            Rectangle {
                visible: row.modelData.parent >= 0
                x: row.indent - 9
                y: 18
                width: 9
                height: 1
                color: Theme.border
            }

            Button {
                id: nodeButton
                x: row.indent
                width: Math.max(40, row.width - row.indent)
                height: row.height
                flat: true
                // The tree, not each node, takes the keyboard.
                focusPolicy: Qt.NoFocus
                enabled: row.modelData.index >= 0
                text: row.modelData.label
                hoverEnabled: true
                ToolTip.visible: hovered
                ToolTip.text: row.modelData.label
                ToolTip.delay: 600
                Accessible.name: row.modelData.label
                Accessible.description: "Hierarchy level " + row.modelData.depth
                onClicked: {
                    hierarchy.currentIndex = row.index
                    graph.recordSelected(row.modelData.index)
                }

                contentItem: Label {
                    id: nodeText
                    text: nodeButton.text
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    verticalAlignment: Text.AlignVCenter
                    color: row.modelData.problem ? Theme.warning : Theme.text
                    font.pixelSize: Theme.fontSize(13)
                }
                background: Rectangle {
                    radius: 6
                    color: row.modelData.index >= 0 && row.modelData.index === graph.selectedRecord ? Theme.selection
                           : nodeButton.hovered ? Theme.entry : "transparent"
                }

                FocusRing {
                    objectName: "chapterHierarchyRing"
                    view: nodeButton
                    radius: 6
                    shown: row.ListView.isCurrentItem && hierarchy.activeFocus
                }
            }
        }
    }
}
