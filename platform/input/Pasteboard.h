#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>

namespace quorvel {

/// The clipboard as the paste path uses it. Text placed here stays available to other windows
/// (this application answers their requests) until something else takes the clipboard.
class Pasteboard
{
public:
    struct Representation {
        QString type; ///< a MIME type
        QByteArray data;
        bool operator==(const Representation &) const = default;
    };

    virtual ~Pasteboard() = default;
    /// Every representation on the clipboard now, in the order it offers them; `complete` false
    /// when one of them could not be read.
    virtual QList<Representation> contents(bool *complete) = 0;
    /// Clears the clipboard and puts `text` on it as plain text.
    virtual void setText(const QString &text) = 0;
    /// Offers `text` as the PRIMARY selection too, which Shift+Insert pastes in xterm and rxvt.
    /// False where the session has no such selection.
    virtual bool setPrimaryText(const QString &text)
    {
        Q_UNUSED(text);
        return false;
    }
    virtual QString text() = 0;
};

/// The CLIPBOARD selection through QClipboard (a QGuiApplication must exist).
class QtPasteboard : public Pasteboard
{
public:
    static std::shared_ptr<Pasteboard> shared();
    QList<Representation> contents(bool *complete) override;
    void setText(const QString &text) override;
    bool setPrimaryText(const QString &text) override;
    QString text() override;
};

} // namespace quorvel
