#pragma once

#include <QObject>
#include <QPointF>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace quorvel::design {

/// The shared controls' geometry and label rules for QML, so views and tests use one implementation.
/// Optional arguments arrive as undefined/null from QML.
class DesignRules : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    static DesignRules *create(QQmlEngine *, QJSEngine *);

    Q_INVOKABLE double waveformBarWidth(double width) const;
    Q_INVOKABLE QVariantList waveformBarHeights(double width, double height, double level) const;
    Q_INVOKABLE double haloScale(double breath, bool reduceMotion, double audioLevel) const;
    Q_INVOKABLE double haloOpacity(double breath, bool reduceMotion, double audioLevel) const;
    Q_INVOKABLE double recordDrawingSide(double size) const;
    Q_INVOKABLE QPointF liquidDiscCentre(int index, double secondsSinceReferenceDate) const;
    Q_INVOKABLE double secondsSinceReferenceDate() const;
    Q_INVOKABLE QString documentCardAccessibilityLabel(const QVariant &styleName, const QVariant &speakerCount) const;
    Q_INVOKABLE bool documentCardShowsHeader(const QVariant &styleName, const QVariant &speakerCount) const;
    Q_INVOKABLE QString pickerCardAccessibilityLabel(const QString &title, const QString &tradeoff, const QString &cost,
                                                     bool recommended) const;

private:
    DesignRules() = default;
};

} // namespace quorvel::design
