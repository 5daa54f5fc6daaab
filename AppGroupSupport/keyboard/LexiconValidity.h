#pragma once

#include <QSet>
#include <QString>

namespace quorvel {

class DAWGDictionary;

namespace LexiconValidity {

/// True for a word of the user's own lexicon (lower-case words) or of the word graph.
bool isIngestable(const QString &word, const DAWGDictionary *dawg, const QSet<QString> &userLexicon);

} // namespace LexiconValidity
} // namespace quorvel
