import QtQuick
import QtQuick.Controls

ApplicationWindow {
    id: window
    objectName: "main"
    title: "Quorvel"
    width: 900
    height: 680
    minimumWidth: 800
    minimumHeight: 560
    visible: true
}
