#pragma once

#include <QString>

#include <optional>

namespace quorvel {

/// The memory of the last autocorrection, so that a backspace right after it restores what the
/// user typed instead of deleting a character. The window decides; the caller edits.
class AutocorrectRevertWindow
{
public:
    struct Armed {
        QString original;
        QString replacement;
        QString anchor;
        bool operator==(const Armed &) const = default;
    };

    struct Outcome {
        enum class Kind { revert, deleteOne };
        Kind kind = Kind::deleteOne;
        QString original;
        QString replacement;
        static Outcome revert(QString original, QString replacement)
        {
            return {Kind::revert, std::move(original), std::move(replacement)};
        }
        static Outcome deleteOne() { return {}; }
        bool operator==(const Outcome &) const = default;
    };

    bool isArmed() const { return m_armed.has_value(); }
    const std::optional<Armed> &armed() const { return m_armed; }

    void applied(const QString &original, const QString &replacement, const QString &anchor);
    void characterTyped() { m_armed.reset(); }
    void terminatorTyped() { m_armed.reset(); }
    void close() { m_armed.reset(); }
    void caretMoved(const std::optional<QString> &anchor);
    Outcome backspaceTapped(const std::optional<QString> &anchor);

    bool operator==(const AutocorrectRevertWindow &) const = default;

private:
    std::optional<Armed> m_armed;
};

} // namespace quorvel
