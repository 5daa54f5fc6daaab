#include "app/WindowFrame.h"

#include <QStringList>

#include <algorithm>

namespace quorvel {

QString WindowFrame::defaultsKey()
{
    return QStringLiteral("VostrimaneMainWindow");
}

QString WindowFrame::decorationsKey()
{
    return QStringLiteral("VostrimaneMainWindowDecorations");
}

QString WindowFrame::decorationsToString(const QMargins &d)
{
    return QStringLiteral("%1 %2 %3 %4").arg(d.left()).arg(d.top()).arg(d.right()).arg(d.bottom());
}

std::optional<QMargins> WindowFrame::decorationsFromString(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (parts.size() != 4)
        return std::nullopt;
    int values[4];
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        values[i] = parts.at(i).toInt(&ok);
        if (!ok || values[i] < 0 || values[i] > 500)
            return std::nullopt;
    }
    return QMargins(values[0], values[1], values[2], values[3]);
}

QString WindowFrame::toString() const
{
    QString text =
        QStringLiteral("%1 %2 %3 %4").arg(geometry.x()).arg(geometry.y()).arg(geometry.width()).arg(geometry.height());
    if (maximized)
        text += QStringLiteral(" maximized");
    return text;
}

std::optional<WindowFrame> WindowFrame::fromString(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (parts.size() != 4 && !(parts.size() == 5 && parts.at(4) == u"maximized"))
        return std::nullopt;
    int values[4];
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        values[i] = parts.at(i).toInt(&ok);
        if (!ok || std::abs(values[i]) > 100000)
            return std::nullopt;
    }
    if (values[2] <= 0 || values[3] <= 0)
        return std::nullopt;
    return WindowFrame{QRect(values[0], values[1], values[2], values[3]), parts.size() == 5};
}

QRect WindowFrame::placed(const QRect &saved, const QList<QRect> &screens, const QSize &minimum,
                          const QMargins &decorations)
{
    if (screens.isEmpty())
        return saved;
    // The whole frame goes on a screen: the title bar with its drag and buttons above all.
    const QRect outer = saved.marginsAdded(decorations);
    QRect screen = screens.first();
    qint64 bestArea = 0;
    for (const QRect &candidate : screens) {
        const QRect overlap = candidate.intersected(outer);
        const qint64 area = overlap.isValid() ? qint64(overlap.width()) * overlap.height() : 0;
        if (area > bestArea) {
            bestArea = area;
            screen = candidate;
        }
    }
    const int extraWidth = decorations.left() + decorations.right();
    const int extraHeight = decorations.top() + decorations.bottom();
    const int width = std::min(std::max(saved.width(), minimum.width()), screen.width() - extraWidth);
    const int height = std::min(std::max(saved.height(), minimum.height()), screen.height() - extraHeight);
    QRect frame(outer.topLeft(), QSize(width + extraWidth, height + extraHeight));
    if (bestArea == 0)
        frame.moveCenter(screen.center());
    frame.moveLeft(std::clamp(frame.left(), screen.left(), screen.right() - frame.width() + 1));
    frame.moveTop(std::clamp(frame.top(), screen.top(), screen.bottom() - frame.height() + 1));
    return frame.marginsRemoved(decorations);
}

} // namespace quorvel
