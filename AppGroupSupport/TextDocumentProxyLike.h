#pragma once

#include <QString>

#include <optional>

namespace quorvel {

/// The text being edited in a host text field, as the keyboard engine sees it.
class TextDocumentProxyLike
{
public:
    virtual ~TextDocumentProxyLike() = default;
    /// The text before the insertion point; may be absent.
    virtual std::optional<QString> textBeforeCursor() const = 0;
    virtual void insert(const QString &text) = 0;
    virtual void deleteCharacterBeforeCursor() = 0;
};

} // namespace quorvel
