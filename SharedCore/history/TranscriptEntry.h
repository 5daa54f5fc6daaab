#pragma once

#include "SharedCore/history/TranscriptOrigin.h"
#include "SharedCore/model/RefinementStyle.h"

#include <QDateTime>
#include <QJsonObject>
#include <QStringList>
#include <QUuid>

#include <optional>

namespace quorvel {

/// One result of the transcript history: the raw and the delivered text of a dictation, long
/// session or refinement request, with its style, the user's marks and facts about the recording.
struct TranscriptEntry {
    QUuid id;
    QDateTime date;
    QString rawTranscript;
    QString refinedText;
    RefinementStyle style = RefinementStyle::polished;
    bool isFavorite = false;
    QStringList tags;
    std::optional<TranscriptOrigin> origin;
    std::optional<qint64> durationSeconds;
    std::optional<QString> sourceRequestID;
    std::optional<qint64> speakerCount;
    std::optional<QString> labeledRawText;
    /// True when `refinedText` is the user's correction of a transcript that no style rewrote
    /// (written to JSON only when true).
    bool refinedByUser = false;

    QJsonObject toJson() const;
    /// Throws json::DecodingError for a missing required key, a wrong type, an unknown style or origin.
    static TranscriptEntry fromJson(const QJsonObject &object);

    /// Texts compare as canonically equivalent Unicode, like the platform's string equality.
    friend bool operator==(const TranscriptEntry &a, const TranscriptEntry &b);
};

} // namespace quorvel
