#pragma once

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace quorvel::SpeakerAttribution {

/// One piece of one speaker's speech, parsed from a "Speaker N: " labelled text.
struct Unit {
    int speaker = 0;
    QString text;

    bool operator==(const Unit &) const = default;
};

struct PrefixResult {
    int speaker = 0;
    QString remainder;
};

/// Reads a leading "Speaker N:" label; without one the previous speaker and the whole paragraph.
PrefixResult parseSpeakerPrefix(const QString &paragraph, int previousSpeaker);
/// Groups of at most `maxWords` white-space separated words, each joined with one space.
QStringList chunkWords(const QString &text, int maxWords);
/// Labelled paragraphs as units of at most `maxWords` words; unlabelled paragraphs keep the speaker.
QList<Unit> units(const QString &labeledText, int maxWords);
/// Case- and accent-folded text with every run of non-alphanumerics turned into one space.
QString normalized(const QString &text);
QSet<QString> normalizedWordSet(const QString &text);
/// The first self-introduced name ("I'm Maria", "Maria here") whose folded form is in `allowed`.
std::optional<QString> introducedName(const QString &text, const QSet<QString> &allowed);
/// Renders the units with each speaker's introduced name (when it occurs in `source`) as label.
QString relabel(const QList<Unit> &units, const QString &source);
/// Number of distinct speaker numbers above 0 among the labelled paragraphs.
int speakerIDs(const QString &labeledText);

} // namespace quorvel::SpeakerAttribution
