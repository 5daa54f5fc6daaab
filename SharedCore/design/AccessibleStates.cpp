#include "SharedCore/design/AccessibleStates.h"

#include <QAccessible>
#include <QQuickItem>
#include <QtQuick/private/qaccessiblequickitem_p.h>
#include <QtQuick/private/qquickaccessibleattached_p.h>

namespace quorvel::design {

namespace {

// Qt Quick's own interface, with the item's enabled state added.
class EnabledAwareQuickItem : public QAccessibleQuickItem
{
public:
    using QAccessibleQuickItem::QAccessibleQuickItem;

    QAccessible::State state() const override
    {
        QAccessible::State st = QAccessibleQuickItem::state();
        if (!item()->isEnabled())
            st.disabled = true;
        return st;
    }
};

QAccessibleInterface *enabledAwareFactory(const QString &, QObject *object)
{
    auto *item = qobject_cast<QQuickItem *>(object);
    // Only the items Qt Quick itself puts on the bus (those with Accessible properties); any other
    // object is left to the factories after this one.
    if (!item)
        return nullptr;
    // (Their Accessible object is their child.)
    if (!item->findChild<QQuickAccessibleAttached *>(QString(), Qt::FindDirectChildrenOnly))
        return nullptr;
    // Announce the change as well, so that a screen reader's cached state follows.
    QObject::connect(item, &QQuickItem::enabledChanged, item, [item] {
        QAccessible::State changed;
        changed.disabled = true;
        QAccessibleStateChangeEvent event(item, changed);
        QAccessible::updateAccessibility(&event);
    });
    return new EnabledAwareQuickItem(item);
}

} // namespace

void installAccessibleStates()
{
    static const bool installed = [] {
        QAccessible::installFactory(enabledAwareFactory);
        return true;
    }();
    Q_UNUSED(installed);
}

} // namespace quorvel::design
