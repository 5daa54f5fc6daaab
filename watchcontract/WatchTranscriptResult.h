#pragma once

#include "watchcontract/WatchTranscriptStage.h"

#include <QDateTime>
#include <QJsonObject>

#include <optional>

namespace quorvel {

/// The result of a watch request as the phone side answers it.
struct WatchTranscriptResult {
    QString requestID;
    std::optional<QString> transcript;
    std::optional<QString> errorMessage;
    QDateTime finalisedAt;
    bool copiedToClipboard = false;
    std::optional<WatchTranscriptStage> stageRaw;
    std::optional<bool> refinementPendingRaw;
    std::optional<bool> deferredRaw;
    std::optional<bool> wasRefinedRaw;

    static inline const QString noSpeechMessage =
        QStringLiteral("Didn't catch anything — check the mic isn't covered, then try again.");
    static inline const QString deferredTranscriptionMessage =
        QStringLiteral("Saved — Quorvel will finish transcribing when you next open the app.");

    /// Always records the two plain flags; the stage and the refined flag only when given.
    static WatchTranscriptResult make(const QString &requestID, std::optional<QString> transcript,
                                      std::optional<QString> errorMessage, const QDateTime &finalisedAt,
                                      bool copiedToClipboard, std::optional<WatchTranscriptStage> stage = {},
                                      bool refinementPending = false, bool deferred = false,
                                      std::optional<bool> wasRefined = {});

    /// The stage; `final` when none was recorded.
    WatchTranscriptStage stage() const { return stageRaw.value_or(WatchTranscriptStage::final_); }
    /// A transcript that is not blank.
    bool hasUsableTranscript() const;

    QJsonObject toJson() const;
    /// Throws json::DecodingError; an unknown "stageRaw" is an error.
    static WatchTranscriptResult fromJson(const QJsonObject &object);

    friend bool operator==(const WatchTranscriptResult &, const WatchTranscriptResult &) = default;
};

} // namespace quorvel
