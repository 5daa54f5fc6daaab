#pragma once

#include "AppGroupSupport/keyboard/BigramLanguageModel.h"
#include "AppGroupSupport/keyboard/DAWGDictionary.h"
#include "AppGroupSupport/keyboard/LayoutKeyModel.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace quorvel {

/// One proposed correction, re-cased like the typed word.
struct CorrectionCandidate {
    QString word;
    float score = 0.0f;
    bool operator==(const CorrectionCandidate &) const = default;
};

/// The keyboard's word corrector and completer: candidates from the word graph within a small edit
/// distance (plus caller-supplied words), each scored by how well the typed letters fit it on the
/// key layout plus how likely it is after the previous word. Knows nothing until warmed up.
/// Every operation runs under one lock, one at a time (the installed objects never change while a
/// request reads them).
class NoisyChannelEngine
{
public:
    NoisyChannelEngine();
    NoisyChannelEngine(const NoisyChannelEngine &) = delete;
    NoisyChannelEngine &operator=(const NoisyChannelEngine &) = delete;

    static NoisyChannelEngine &shared();

    static constexpr float alpha = 1.0f;
    static constexpr float gapPenalty = -2.0f;
    static constexpr float deltaMinSameLength = 0.5f;
    static constexpr float deltaMinDiffLength = 2.5f;
    static constexpr int maxCandidates = 200;
    static constexpr float minAbsoluteCorrectionScore = -10.0f;
    static constexpr float extraCandidateLMPrior = -4.0f;
    static constexpr float staticSubstitutionScore = 999.0f;

    bool isReady() const;
    /// Installs the word graph, then the language model and key model. Throws Error<DAWGError>
    /// (nothing changes) or Error<BigramLMError> (the new word graph stays, nothing else changes).
    void warmUp(KeyboardBlob dawgData, KeyboardBlob lmData, const LayoutKeyModel &keyModel);
    std::shared_ptr<const DAWGDictionary> loadedDAWG() const;

    /// The language-model id of the last finished word of `context`.
    std::optional<std::uint16_t> priorWordID(const std::optional<QString> &context) const;
    /// At most three corrections, best first.
    std::vector<CorrectionCandidate> correct(const QString &observed, std::optional<std::uint16_t> priorWordID,
                                             const QSet<QString> &exemptions, bool isPassword,
                                             const QStringList &extraCandidates) const;
    /// At most three completions of `prefix`, best first, re-cased like it.
    QStringList complete(const QString &prefix, std::optional<std::uint16_t> priorWordID) const;

    struct BlobLocations {
        std::optional<QString> dawg;
        std::optional<QString> bigram;
    };
    static BlobLocations defaultBlobURLs();
    /// The shipped word graph / language model; absent, silently, when missing or unreadable.
    static std::shared_ptr<const DAWGDictionary> shippedDAWG();
    static std::shared_ptr<const BigramLanguageModel> shippedLM();

    /// The language-model id of a frequency rank: rank − 1 clamped to 0…65535.
    static std::uint16_t languageModelID(std::uint32_t rank);

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<const DAWGDictionary> m_dawg;
    std::shared_ptr<const BigramLanguageModel> m_lm;
    std::optional<LayoutKeyModel> m_keyModel;
    bool m_ready = false;
};

} // namespace quorvel
