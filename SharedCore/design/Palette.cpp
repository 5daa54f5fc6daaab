#include "SharedCore/design/Palette.h"

#include "SharedCore/design/Appearance.h"

#include <QQmlEngine>

namespace quorvel::design {

Palette::Palette()
{
    connect(Appearance::shared(), &Appearance::darkChanged, this, &Palette::changed);
}

Palette *Palette::create(QQmlEngine *, QJSEngine *)
{
    static Palette *instance = new Palette();
    QQmlEngine::setObjectOwnership(instance, QQmlEngine::CppOwnership);
    return instance;
}

QColor Palette::get(PaletteColor color) const
{
    return paletteColor(color, Appearance::shared()->dark());
}

QColor Palette::readable(PaletteColor color) const
{
    return readableTextColor(color, Appearance::shared()->dark());
}

bool Palette::dark() const
{
    return Appearance::shared()->dark();
}

QColor Palette::asText(const QColor &tint, bool dark) const
{
    return readableTextColor(tint, dark);
}

QColor Palette::underWhite(const QColor &fill) const
{
    return fillUnderWhiteText(fill);
}

QColor Palette::secondaryLabel() const
{
    return desktopColor(DesktopColor::secondaryLabel, Appearance::shared()->dark());
}

QColor Palette::accentFill() const
{
    return desktopColor(DesktopColor::accentFill, Appearance::shared()->dark());
}

QColor Palette::alpha(const QColor &color, double opacity) const
{
    QColor result = color;
    result.setAlphaF(float(color.alphaF() * opacity));
    return result;
}

} // namespace quorvel::design
