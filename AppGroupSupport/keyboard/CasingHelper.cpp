#include "AppGroupSupport/keyboard/CasingHelper.h"

#include "AppGroupSupport/keyboard/KeyboardText.h"

#include <vector>

namespace quorvel::CasingHelper {

namespace {

bool isLower(char32_t c)
{
    return QChar::isLower(c) || (QChar::toLower(c) == c && QChar::toUpper(c) != c);
}

bool isUpper(char32_t c)
{
    return QChar::isUpper(c) || (QChar::toUpper(c) == c && QChar::toLower(c) != c);
}

} // namespace

Shape shape(const QString &text)
{
    std::vector<char32_t> letters;
    for (const char32_t c : KeyboardText::scalars(text)) {
        if (QChar::isLetter(c))
            letters.push_back(c);
    }
    if (letters.empty())
        return Shape::lowercase;
    bool allLower = true;
    bool allUpper = true;
    for (const char32_t c : letters) {
        allLower = allLower && isLower(c);
        allUpper = allUpper && isUpper(c);
    }
    if (allLower)
        return Shape::lowercase;
    if (letters.size() > 1 && allUpper)
        return Shape::allCaps;
    if (isUpper(letters.front())) {
        bool restLower = true;
        for (std::size_t i = 1; i < letters.size(); ++i)
            restLower = restLower && isLower(letters[i]);
        if (restLower)
            return Shape::titleCase;
    }
    return Shape::mixedInterior;
}

QString upperFirst(const QString &word)
{
    if (word.isEmpty())
        return word;
    const qsizetype firstLength = word.at(0).isHighSurrogate() && word.size() > 1 ? 2 : 1;
    return word.left(firstLength).toUpper() + word.mid(firstLength);
}

std::optional<QString> apply(const QString &typed, const QString &word)
{
    if (word.isEmpty())
        return word;
    switch (shape(typed)) {
    case Shape::lowercase:
        return word;
    case Shape::titleCase:
        return upperFirst(word);
    case Shape::allCaps:
        return word.toUpper();
    case Shape::mixedInterior:
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace quorvel::CasingHelper
