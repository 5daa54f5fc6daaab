#include "platform/input/Pasteboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace quorvel {

std::shared_ptr<Pasteboard> QtPasteboard::shared()
{
    static std::shared_ptr<Pasteboard> instance = std::make_shared<QtPasteboard>();
    return instance;
}

QList<Pasteboard::Representation> QtPasteboard::contents(bool *complete)
{
    if (complete)
        *complete = true;
    QList<Representation> out;
    const QMimeData *data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    if (!data)
        return out;
    for (const QString &format : data->formats()) {
        const QByteArray bytes = data->data(format);
        if (bytes.isNull() && complete)
            *complete = false;
        else
            out.append({format, bytes});
    }
    return out;
}

void QtPasteboard::setText(const QString &text)
{
    QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
}

bool QtPasteboard::setPrimaryText(const QString &text)
{
    if (!QGuiApplication::clipboard()->supportsSelection())
        return false;
    QGuiApplication::clipboard()->setText(text, QClipboard::Selection);
    return true;
}

QString QtPasteboard::text()
{
    return QGuiApplication::clipboard()->text(QClipboard::Clipboard);
}

} // namespace quorvel
