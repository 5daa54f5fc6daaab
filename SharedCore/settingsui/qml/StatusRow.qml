import QtQuick
import Quorvel.Design
import Quorvel.SettingsUI

// A status line: a green check when all is well, an orange warning otherwise, a title and an
// optional caption. `status` is { good, title, caption }.
Row {
    id: root
    property var status: ({ good: true, title: "", caption: "" })
    property string goodSymbol: "checkmark.circle.fill"
    property string badSymbol: "exclamationmark.triangle.fill"
    width: parent ? parent.width : 400
    spacing: 10

    SymbolIcon {
        name: root.status.neutral ? "info.circle" : root.status.good ? root.goodSymbol : root.badSymbol
        size: 16
        color: root.status.neutral ? QuorvelColor.secondaryLabel : root.status.good ? QuorvelColor.privacyGreen : QuorvelColor.warningTone
    }
    Column {
        width: root.width - 26
        spacing: 2
        Text {
            width: parent.width
            wrapMode: Text.Wrap
            text: root.status.title
            color: QuorvelColor.textPrimary
            font: QuorvelFont.style("callout")
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Caption {
            visible: (root.status.caption || "").length > 0
            text: root.status.caption || ""
        }
    }
}
