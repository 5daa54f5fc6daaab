import QtQuick

// Keeps the keyboard's place in view: whenever the focused control lies inside `flickable`'s
// content, the flickable scrolls just enough to show it (with a small margin). One per scroll area.
Item {
    id: root
    property Flickable flickable
    property real margin: 16
    visible: false

    function ensureVisible(item) {
        const flick = root.flickable
        if (!item || !flick || !flick.visible || !flick.contentItem)
            return
        let p = item
        while (p && p !== flick.contentItem)
            p = p.parent
        if (!p)
            return
        const top = item.mapToItem(flick.contentItem, 0, 0).y
        const bottom = top + Math.min(item.height, flick.height - 2 * root.margin)
        const maxY = Math.max(0, flick.contentHeight - flick.height)
        if (top - root.margin < flick.contentY)
            flick.contentY = Math.max(0, top - root.margin)
        else if (bottom + root.margin > flick.contentY + flick.height)
            flick.contentY = Math.min(maxY, bottom + root.margin - flick.height)
    }

    Window.onActiveFocusItemChanged: root.ensureVisible(Window.activeFocusItem)
}
