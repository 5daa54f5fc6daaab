#include "SharedCore/history/VocabularyRewriteCache.h"

#include <QMutexLocker>

namespace quorvel {

VocabularyRewriteCache &VocabularyRewriteCache::shared()
{
    static VocabularyRewriteCache *cache = new VocabularyRewriteCache;
    return *cache;
}

std::optional<QRegularExpression> VocabularyRewriteCache::regex(const QString &term)
{
    {
        QMutexLocker lock(&m_lock);
        const auto found = m_regexes.constFind(term);
        if (found != m_regexes.cend())
            return *found;
    }
    // Compiled outside the lock; two threads may compile the same term and the later store wins.
    QRegularExpression expression(QStringLiteral("(?<![\\p{L}\\p{N}_])") + QRegularExpression::escape(term) +
                                      QStringLiteral("(?![\\p{L}\\p{N}_])"),
                                  QRegularExpression::CaseInsensitiveOption |
                                      QRegularExpression::UseUnicodePropertiesOption);
    if (!expression.isValid())
        return std::nullopt;
    expression.optimize();
    QMutexLocker lock(&m_lock);
    m_regexes.insert(term, expression);
    return expression;
}

void VocabularyRewriteCache::removeAll()
{
    QMutexLocker lock(&m_lock);
    if (!m_regexes.isEmpty())
        m_regexes.clear();
}

qsizetype VocabularyRewriteCache::count() const
{
    QMutexLocker lock(&m_lock);
    return m_regexes.size();
}

QString VocabularyRewriteCache::replaceLiterally(const QString &text, const QRegularExpression &expression,
                                                 const QString &replacement)
{
    // QString::replace(QRegularExpression, ...) reads "\1" in the replacement as a back-reference;
    // vocabulary terms are text, so the result is assembled by hand.
    QString result;
    qsizetype last = 0;
    bool matched = false;
    auto matches = expression.globalMatch(text);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        result += QStringView(text).mid(last, match.capturedStart() - last);
        result += replacement;
        last = match.capturedEnd();
        matched = true;
    }
    if (!matched)
        return text;
    result += QStringView(text).mid(last);
    return result;
}

} // namespace quorvel
