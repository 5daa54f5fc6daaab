#pragma once

#include "platform/llm/Tokenizer.h"

#include <QByteArray>
#include <QString>

namespace quorvel::llm {

/// Turns generated tokens into text pieces one token at a time, holding back the bytes of a
/// character that is not complete yet, so that every piece is whole UTF-8 characters. Bytes that
/// can never form a character come out as U+FFFD.
class StreamingDetokenizer
{
public:
    explicit StreamingDetokenizer(Tokenizer tokenizer, bool skipSpecialTokens = true);

    /// The text that this token completes (may be empty).
    QString append(int32_t token);
    /// Whatever is still held back, as replacement characters; empties the buffer.
    QString flush();
    bool hasPendingBytes() const { return !m_pending.isEmpty(); }

private:
    Tokenizer m_tokenizer;
    bool m_skipSpecial;
    QByteArray m_pending;
};

} // namespace quorvel::llm
