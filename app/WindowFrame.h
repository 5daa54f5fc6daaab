#pragma once

#include <QList>
#include <QMargins>
#include <QRect>
#include <QSize>
#include <QString>

#include <optional>

namespace quorvel {

/// The main window's frame as it is remembered between launches ("x y width height", and
/// " maximized" when it was), and where a remembered frame may go on the screens there are now.
struct WindowFrame {
    QRect geometry;
    bool maximized = false;

    bool operator==(const WindowFrame &) const = default;

    /// The standard defaults key the frame is kept under (the window's autosave name).
    static QString defaultsKey();
    /// The key the window manager's decorations around the frame are kept under ("left top right
    /// bottom"), so that the next launch places the whole frame before the window is shown.
    static QString decorationsKey();
    static QString decorationsToString(const QMargins &decorations);
    /// None for text that is not four small non-negative numbers.
    static std::optional<QMargins> decorationsFromString(const QString &text);
    QString toString() const;
    /// None for text that is not a frame (damaged or from elsewhere), or one of no size.
    static std::optional<WindowFrame> fromString(const QString &text);

    /// The window area `saved` moved and shrunk so that it and its `decorations` (title bar and
    /// borders) lie on the screen they overlap most (`screens` are the screens' available areas,
    /// the primary first), never below `minimum` where the screen has room; centred on the primary
    /// screen when they overlap none.
    static QRect placed(const QRect &saved, const QList<QRect> &screens, const QSize &minimum,
                        const QMargins &decorations = {});
};

} // namespace quorvel
