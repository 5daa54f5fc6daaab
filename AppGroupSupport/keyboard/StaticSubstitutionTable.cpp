#include "AppGroupSupport/keyboard/StaticSubstitutionTable.h"

#include "AppGroupSupport/keyboard/CasingHelper.h"

#include <QHash>

namespace quorvel::StaticSubstitutionTable {

namespace {

const QHash<QString, QString> &table()
{
    static const QHash<QString, QString> rows = [] {
        static const char *const pairs[][2] = {
            {"i", "I"},
            {"im", "I'm"},
            {"ill", "I'll"},
            {"ive", "I've"},
            {"dont", "don't"},
            {"cant", "can't"},
            {"wont", "won't"},
            {"didnt", "didn't"},
            {"doesnt", "doesn't"},
            {"isnt", "isn't"},
            {"arent", "aren't"},
            {"wasnt", "wasn't"},
            {"werent", "weren't"},
            {"havent", "haven't"},
            {"hasnt", "hasn't"},
            {"hadnt", "hadn't"},
            {"wouldnt", "wouldn't"},
            {"couldnt", "couldn't"},
            {"shouldnt", "shouldn't"},
            {"mustnt", "mustn't"},
            {"neednt", "needn't"},
            {"youre", "you're"},
            {"theyre", "they're"},
            {"thats", "that's"},
            {"whats", "what's"},
            {"hows", "how's"},
            {"whos", "who's"},
            {"theres", "there's"},
            {"heres", "here's"},
            {"youll", "you'll"},
            {"theyll", "they'll"},
            {"youve", "you've"},
            {"theyve", "they've"},
            {"weve", "we've"},
            {"youd", "you'd"},
            {"theyd", "they'd"},
            {"hed", "he'd"},
            {"lets", "let's"},
            {"wanna", "want to"},
            {"gonna", "going to"},
            {"gotta", "got to"},
        };
        QHash<QString, QString> map;
        for (const auto &pair : pairs)
            map.insert(QString::fromLatin1(pair[0]), QString::fromLatin1(pair[1]));
        return map;
    }();
    return rows;
}

} // namespace

std::optional<QString> substitute(const QString &typed, const QSet<QString> &exemptions)
{
    const QString lowered = typed.toLower();
    if (exemptions.contains(lowered))
        return std::nullopt;
    const auto found = table().constFind(lowered);
    if (found == table().cend())
        return std::nullopt;
    if (CasingHelper::shape(typed) == CasingHelper::Shape::titleCase)
        return CasingHelper::upperFirst(*found);
    return *found;
}

} // namespace quorvel::StaticSubstitutionTable
