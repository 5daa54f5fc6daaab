#include "SharedCore/design/DesignRules.h"

#include "SharedCore/design/DesignTokens.h"

#include <QDateTime>
#include <QQmlEngine>

namespace quorvel::design {

namespace {
std::optional<QString> optionalString(const QVariant &value)
{
    if (!value.isValid() || value.isNull())
        return std::nullopt;
    return value.toString();
}

std::optional<int> optionalInt(const QVariant &value)
{
    if (!value.isValid() || value.isNull())
        return std::nullopt;
    bool ok = false;
    const int number = value.toInt(&ok);
    return ok ? std::optional<int>(number) : std::nullopt;
}
} // namespace

DesignRules *DesignRules::create(QQmlEngine *, QJSEngine *)
{
    static DesignRules *instance = new DesignRules();
    QQmlEngine::setObjectOwnership(instance, QQmlEngine::CppOwnership);
    return instance;
}

double DesignRules::waveformBarWidth(double width) const
{
    return waveformBars(width, 18, 0).barWidth;
}

QVariantList DesignRules::waveformBarHeights(double width, double height, double level) const
{
    QVariantList heights;
    for (double h : waveformBars(width, height, level).heights)
        heights << h;
    return heights;
}

double DesignRules::haloScale(double breath, bool reduceMotion, double audioLevel) const
{
    return recordHalo(breath, reduceMotion, audioLevel).scale;
}

double DesignRules::haloOpacity(double breath, bool reduceMotion, double audioLevel) const
{
    return recordHalo(breath, reduceMotion, audioLevel).opacity;
}

double DesignRules::recordDrawingSide(double size) const
{
    return design::recordDrawingSide(size);
}

QPointF DesignRules::liquidDiscCentre(int index, double t) const
{
    return design::liquidDiscCentre(index, t);
}

double DesignRules::secondsSinceReferenceDate() const
{
    static const qint64 reference = QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
    return double(QDateTime::currentMSecsSinceEpoch() - reference) / 1000.0;
}

QString DesignRules::documentCardAccessibilityLabel(const QVariant &styleName, const QVariant &speakerCount) const
{
    return design::documentCardAccessibilityLabel(optionalString(styleName), optionalInt(speakerCount));
}

bool DesignRules::documentCardShowsHeader(const QVariant &styleName, const QVariant &speakerCount) const
{
    return design::documentCardShowsHeader(optionalString(styleName), optionalInt(speakerCount));
}

QString DesignRules::pickerCardAccessibilityLabel(const QString &title, const QString &tradeoff, const QString &cost,
                                                  bool recommended) const
{
    return design::pickerCardAccessibilityLabel(title, tradeoff, cost, recommended);
}

} // namespace quorvel::design
