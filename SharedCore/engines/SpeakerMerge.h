#pragma once

#include "SharedCore/engines/SpeakerSegment.h"
#include "SharedCore/engines/TimedWord.h"

#include <QList>
#include <QSet>
#include <QString>

#include <optional>

namespace quorvel::SpeakerMerge {

/// A run of consecutive words of one speaker; speakers are numbered from 1 in order of first word.
struct SpeakerTurn {
    int speaker = 0;
    QString text;
    double start = 0;
    double end = 0;

    bool operator==(const SpeakerTurn &) const = default;
};

/// One labelled piece of the merged transcript.
struct Unit {
    int speaker = 0;
    QString text;

    bool operator==(const Unit &) const = default;
};

struct MergeResult {
    QList<Unit> units;
    int speakerCount = 0;
};

/// Lays the words over the diarizer's segments: one unit per turn, or a single unit when the
/// recording has effectively one speaker.
MergeResult merge(const QList<TimedWord> &words, const QList<SpeakerSegment> &segments);
/// The segment holding the word's midpoint (half-open), else the nearest one; none without segments.
std::optional<QString> speakerAt(const QList<SpeakerSegment> &segments, double start, double end);
QList<SpeakerTurn> turns(const QList<TimedWord> &words, const QList<SpeakerSegment> &segments);
SpeakerTurn makeTurn(int speaker, const QList<TimedWord> &words);
/// True unless at least two speakers each have two turns and a real share of the speech.
bool isEffectivelySingleSpeaker(const QList<SpeakerTurn> &turns);
QString renderLabeledText(const QList<Unit> &units, int speakerCount);
QSet<QString> speakerLabels(const QList<Unit> &units, int speakerCount);

} // namespace quorvel::SpeakerMerge
