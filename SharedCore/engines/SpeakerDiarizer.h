#pragma once

#include "SharedCore/engines/PinnedModelDownloader.h"
#include "SharedCore/engines/SpeakerSegment.h"
#include "SharedCore/model/ModelManifest.h"
#include "platform/speech/DiarizerToolkit.h"

#include <functional>
#include <memory>
#include <optional>

namespace quorvel {

/// Splits a whole recording into timed speaker turns with the speech toolkit's offline diarizer.
/// Before the toolkit loads its models it makes sure they are on disk at the pinned revision,
/// fetched with the verifying downloader. Its state belongs to the thread it was created on; calls
/// re-enter only at awaits (two overlapping loads may both fetch).
class SpeakerDiarizer
{
public:
    /// Status text and an optional fraction in 0...1; may be called from any thread.
    using ProgressReporter = std::function<void(const QString &, std::optional<double>)>;

    /// One pinned repository and the subfolder of the diarizer's folder it is downloaded into
    /// (empty: the folder itself).
    struct PinnedPart {
        QString subfolder;
        ModelManifest manifest;
    };
    /// Where the pinned models come from: the repositories and how their requests are made. By
    /// default the checkpoints the Linux diarizer runs (the compiled CoreML set cannot run here).
    struct PinnedSource {
        QList<PinnedPart> parts = {{QStringLiteral("segmentation"), ModelManifest::diarizerSegmentation()},
                                   {QStringLiteral("embedding"), ModelManifest::diarizerEmbedding()}};
        std::optional<PinnedModelDownloader::Session> session;
    };

    explicit SpeakerDiarizer(std::shared_ptr<speech::DiarizerToolkit> toolkit);
    SpeakerDiarizer(std::shared_ptr<speech::DiarizerToolkit> toolkit, PinnedSource source);

    void setProgressReporter(ProgressReporter reporter) { m_progressReporter = std::move(reporter); }
    bool isLoaded() const { return bool(m_manager); }

    /// Fetches the models when one is missing, then loads the toolkit's diarizer once.
    QCoro::Task<void> ensureLoaded(std::stop_token stop = {});
    /// Downloads and verifies the pinned model files into the toolkit's model cache.
    QCoro::Task<void> prefetchPinnedModels(std::stop_token stop = {});
    /// The toolkit's segments as they come: not merged, dropped or sorted.
    QCoro::Task<QList<SpeakerSegment>> diarize(std::vector<float> samples, std::stop_token stop = {});
    void unload();

    static QString progressText(std::optional<double> fraction);

private:
    QString modelFolder() const;
    /// Links each part that is missing to the hub tools' cache when that holds it at its pin.
    void adoptHubCache() const;

    std::shared_ptr<speech::DiarizerToolkit> m_toolkit;
    PinnedSource m_source;
    std::shared_ptr<speech::OfflineDiarizer> m_manager;
    ProgressReporter m_progressReporter;
};

} // namespace quorvel
