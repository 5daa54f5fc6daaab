#pragma once

#include "SharedCore/design/DesignTokens.h"

#include <QColor>
#include <QObject>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace quorvel::design {

/// The palette for QML as `QuorvelColor.ember` and so on (QtQuick.Controls already has a `Color`): every colour
/// resolves against the current appearance and announces itself again when the desktop switches between light and dark.
class Palette : public QObject
{
    Q_OBJECT
    QML_NAMED_ELEMENT(QuorvelColor)
    QML_SINGLETON
    Q_PROPERTY(QColor ember READ ember NOTIFY changed)
    Q_PROPERTY(QColor gold READ gold NOTIFY changed)
    Q_PROPERTY(QColor paper READ paper NOTIFY changed)
    Q_PROPERTY(QColor glassFill READ glassFill NOTIFY changed)
    Q_PROPERTY(QColor hairline READ hairline NOTIFY changed)
    Q_PROPERTY(QColor textPrimary READ textPrimary NOTIFY changed)
    Q_PROPERTY(QColor muted READ muted NOTIFY changed)
    Q_PROPERTY(QColor textSecondary READ textSecondary NOTIFY changed)
    Q_PROPERTY(QColor privacyGreen READ privacyGreen NOTIFY changed)
    Q_PROPERTY(QColor neutralTone READ neutralTone NOTIFY changed)
    Q_PROPERTY(QColor warningTone READ warningTone NOTIFY changed)
    Q_PROPERTY(QColor shadow READ shadow CONSTANT)
    Q_PROPERTY(QColor secondaryLabel READ secondaryLabel NOTIFY changed)
    Q_PROPERTY(QColor accentFill READ accentFill NOTIFY changed)
    Q_PROPERTY(QColor goldText READ goldText NOTIFY changed)
    Q_PROPERTY(QColor emberText READ emberText NOTIFY changed)
    Q_PROPERTY(QColor privacyGreenText READ privacyGreenText NOTIFY changed)
    Q_PROPERTY(QColor warningText READ warningText NOTIFY changed)
    /// The appearance the colours are for; a binding that calls asText passes it along, so that it
    /// is evaluated again when the desktop switches between light and dark.
    Q_PROPERTY(bool dark READ dark NOTIFY changed)
    Q_PROPERTY(double windowFieldIntensity READ windowFieldIntensity CONSTANT)
    Q_PROPERTY(double selectedCardTint READ selectedCardTint CONSTANT)

public:
    static Palette *create(QQmlEngine *, QJSEngine *);

    QColor ember() const { return get(PaletteColor::ember); }
    QColor gold() const { return get(PaletteColor::gold); }
    QColor paper() const { return get(PaletteColor::paper); }
    QColor glassFill() const { return get(PaletteColor::glassFill); }
    QColor hairline() const { return get(PaletteColor::hairline); }
    QColor textPrimary() const { return get(PaletteColor::textPrimary); }
    // The two text tones are drawn readable: their lightness moved until they reach 4.5:1.
    QColor muted() const { return readable(PaletteColor::muted); }
    QColor textSecondary() const { return readable(PaletteColor::textSecondary); }
    QColor privacyGreen() const { return get(PaletteColor::privacyGreen); }
    QColor neutralTone() const { return get(PaletteColor::neutralTone); }
    QColor warningTone() const { return get(PaletteColor::warningTone); }
    QColor shadow() const { return QuorvelLayout::Elevation::shadowColor(); }
    QColor secondaryLabel() const;
    QColor accentFill() const;
    /// Tints used as the colour of text (chips, badges, tags, links), moved to 4.5:1.
    QColor goldText() const { return readable(PaletteColor::gold); }
    QColor emberText() const { return readable(PaletteColor::ember); }
    QColor privacyGreenText() const { return readable(PaletteColor::privacyGreen); }
    QColor warningText() const { return readable(PaletteColor::warningTone); }

    bool dark() const;
    double windowFieldIntensity() const { return design::windowFieldIntensity; }
    double selectedCardTint() const { return design::selectedCardTint; }

    /// A tint as the colour of text on the screens' surfaces in the appearance `dark`
    /// (readableTextColor): `QuorvelColor.asText(tint, QuorvelColor.dark)`.
    Q_INVOKABLE QColor asText(const QColor &tint, bool dark) const;
    /// A fill colour darkened until white text on it is readable (fillUnderWhiteText).
    Q_INVOKABLE QColor underWhite(const QColor &fill) const;
    /// The same colour at another opacity (multiplied into its own alpha).
    Q_INVOKABLE QColor alpha(const QColor &color, double opacity) const;

Q_SIGNALS:
    void changed();

private:
    Palette();
    QColor get(PaletteColor color) const;
    QColor readable(PaletteColor color) const;
};

/// Layout tokens for QML (`QuorvelLayout.radiusLarge`, ...).
class LayoutTokens : public QObject
{
    Q_OBJECT
    QML_NAMED_ELEMENT(QuorvelLayout)
    QML_SINGLETON
    Q_PROPERTY(double radiusSmall MEMBER m_radiusSmall CONSTANT)
    Q_PROPERTY(double radiusMedium MEMBER m_radiusMedium CONSTANT)
    Q_PROPERTY(double radiusLarge MEMBER m_radiusLarge CONSTANT)
    Q_PROPERTY(double radiusPill MEMBER m_radiusPill CONSTANT)
    Q_PROPERTY(double spacingXSmall MEMBER m_spacingXSmall CONSTANT)
    Q_PROPERTY(double spacingSmall MEMBER m_spacingSmall CONSTANT)
    Q_PROPERTY(double spacingMedium MEMBER m_spacingMedium CONSTANT)
    Q_PROPERTY(double spacingLarge MEMBER m_spacingLarge CONSTANT)
    Q_PROPERTY(double shadowRadius MEMBER m_shadowRadius CONSTANT)
    Q_PROPERTY(double shadowX MEMBER m_shadowX CONSTANT)
    Q_PROPERTY(double shadowY MEMBER m_shadowY CONSTANT)

public:
    using QObject::QObject;

private:
    double m_radiusSmall = QuorvelLayout::Radius::small;
    double m_radiusMedium = QuorvelLayout::Radius::medium;
    double m_radiusLarge = QuorvelLayout::Radius::large;
    double m_radiusPill = QuorvelLayout::Radius::pill;
    double m_spacingXSmall = QuorvelLayout::Spacing::xsmall;
    double m_spacingSmall = QuorvelLayout::Spacing::small;
    double m_spacingMedium = QuorvelLayout::Spacing::medium;
    double m_spacingLarge = QuorvelLayout::Spacing::large;
    double m_shadowRadius = QuorvelLayout::Elevation::shadowRadius;
    double m_shadowX = QuorvelLayout::Elevation::shadowX;
    double m_shadowY = QuorvelLayout::Elevation::shadowY;
};

} // namespace quorvel::design
