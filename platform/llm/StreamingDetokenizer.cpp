#include "platform/llm/StreamingDetokenizer.h"

namespace quorvel::llm {

namespace {

/// Length of the UTF-8 sequence that starts with `lead`, 0 for a byte that cannot start one.
int sequenceLength(uchar lead)
{
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;
}

/// Whether `byte` may follow at position `index` of a sequence that starts with `lead`
/// (the tighter ranges rule out overlong forms, surrogates and values above U+10FFFF).
bool continues(uchar lead, int index, uchar byte)
{
    if (index == 1) {
        if (lead == 0xE0)
            return byte >= 0xA0 && byte <= 0xBF;
        if (lead == 0xED)
            return byte >= 0x80 && byte <= 0x9F;
        if (lead == 0xF0)
            return byte >= 0x90 && byte <= 0xBF;
        if (lead == 0xF4)
            return byte >= 0x80 && byte <= 0x8F;
    }
    return byte >= 0x80 && byte <= 0xBF;
}

} // namespace

StreamingDetokenizer::StreamingDetokenizer(Tokenizer tokenizer, bool skipSpecialTokens)
    : m_tokenizer(std::move(tokenizer))
    , m_skipSpecial(skipSpecialTokens)
{ }

QString StreamingDetokenizer::append(int32_t token)
{
    if (m_skipSpecial && m_tokenizer.isSpecial(token))
        return {};
    m_pending.append(m_tokenizer.tokenBytes(token));

    QString out;
    qsizetype complete = 0; // bytes of m_pending already turned into `out`
    qsizetype i = 0;
    const auto *bytes = reinterpret_cast<const uchar *>(m_pending.constData());
    const qsizetype size = m_pending.size();
    while (i < size) {
        const int length = sequenceLength(bytes[i]);
        if (length == 0) {
            out.append(utf8ToString(QByteArrayView(m_pending).sliced(complete, i - complete)));
            out.append(QChar::ReplacementCharacter);
            complete = ++i;
            continue;
        }
        int have = 1;
        bool broken = false;
        while (have < length && i + have < size) {
            if (!continues(bytes[i], have, bytes[i + have])) {
                broken = true;
                break;
            }
            ++have;
        }
        if (broken) {
            out.append(utf8ToString(QByteArrayView(m_pending).sliced(complete, i - complete)));
            out.append(QChar::ReplacementCharacter);
            i += have;
            complete = i;
            continue;
        }
        if (have < length)
            break; // the character's remaining bytes come with a later token
        i += length;
    }
    out.append(utf8ToString(QByteArrayView(m_pending).sliced(complete, i - complete)));
    m_pending.remove(0, i);
    return out;
}

QString StreamingDetokenizer::flush()
{
    if (m_pending.isEmpty())
        return {};
    m_pending.clear();
    return QString(QChar::ReplacementCharacter);
}

} // namespace quorvel::llm
