#pragma once

#include <QAccessible>
#include <QPointer>
#include <QQuickItem>
#include <QSignalSpy>
#include <QStringList>

namespace quorvel::testing {

/// Runs the accessible action of every enabled control on screen under `root`, as a screen reader
/// does (a switch or check box is toggled, anything else pressed), and names the controls whose
/// action did not do what a click does: emit `clicked` or `toggled` (`activated` for the drawn
/// controls). Actions change the screen: call it last.
inline QStringList controlsWhoseActionDoesNothing(QQuickItem *root)
{
    // On screen: visible all the way up to `root` (a removed delegate has lost its parent).
    const auto shown = [root](QQuickItem *item) {
        for (QQuickItem *i = item; i; i = i->parentItem()) {
            if (!i->isVisible() || i->opacity() == 0)
                return false;
            if (i == root)
                return true;
        }
        return false;
    };
    QList<QPointer<QQuickItem>> items;
    const std::function<void(QQuickItem *)> collect = [&](QQuickItem *item) {
        items << item;
        for (QQuickItem *child : item->childItems())
            collect(child);
    };
    collect(root);

    QStringList idle;
    for (const QPointer<QQuickItem> &item : items) {
        // A press before may have hidden, disabled or removed it.
        if (!item || !shown(item) || !item->isEnabled())
            continue;
        const bool button = item->inherits("QQuickAbstractButton");
        const bool drawn = !button && item->metaObject()->indexOfSignal("activated()") >= 0;
        if (!button && !drawn)
            continue;
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(item);
        QAccessibleActionInterface *actions = iface ? iface->actionInterface() : nullptr;
        const QString name = iface ? iface->text(QAccessible::Name) : QString();
        const QString label = QStringLiteral("%1 “%2”").arg(item->objectName(), name);
        if (!actions) {
            idle << label + QStringLiteral(" (no actions)");
            continue;
        }
        const bool checkable = button && item->property("checkable").toBool();
        const QString action = checkable && actions->actionNames().contains(QAccessibleActionInterface::toggleAction())
                                   ? QAccessibleActionInterface::toggleAction()
                                   : QAccessibleActionInterface::pressAction();
        std::unique_ptr<QSignalSpy> clicked, toggled;
        if (button) {
            clicked = std::make_unique<QSignalSpy>(item.data(), SIGNAL(clicked()));
            toggled = std::make_unique<QSignalSpy>(item.data(), SIGNAL(toggled()));
        } else {
            clicked = std::make_unique<QSignalSpy>(item.data(), SIGNAL(activated()));
        }
        actions->doAction(action);
        if (clicked->count() + (toggled ? toggled->count() : 0) == 0)
            idle << label;
    }
    return idle;
}

} // namespace quorvel::testing
