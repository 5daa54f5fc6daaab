#pragma once

#include "SharedCore/engines/PinnedModelDownloader.h"
#include "SharedCore/engines/SpeechTranscriber.h"
#include "SharedCore/model/ModelManifest.h"
#include "platform/speech/SpeechToolkit.h"

#include <functional>
#include <memory>
#include <optional>

namespace quorvel {

/// The default speech engine: Parakeet TDT 0.6B v3 on the speech toolkit. It fetches the model set
/// at its pinned revision with the verifying downloader,
/// loads it, warms it up with one second of silence, and turns samples into trimmed text or into a
/// word-timed transcript built from the toolkit's token timings.
/// Its state belongs to the thread it was created on; calls re-enter only at awaits.
class ParakeetTranscriber : public SpeechTranscriber
{
public:
    /// Status text and an optional fraction in 0...1; may be called from any thread.
    using ProgressReporter = std::function<void(const QString &, std::optional<double>)>;

    /// Where the pinned set comes from: the manifest and how its requests are made. By default
    /// the set the Linux speech toolkit runs (the compiled CoreML set cannot run here).
    struct PinnedSource {
        ModelManifest manifest = ModelManifest::parakeetSafetensors();
        std::optional<PinnedModelDownloader::Session> session;
    };

    explicit ParakeetTranscriber(std::shared_ptr<speech::SpeechToolkit> toolkit);
    ParakeetTranscriber(std::shared_ptr<speech::SpeechToolkit> toolkit, PinnedSource source);

    void setProgressReporter(ProgressReporter reporter);

    bool isLoaded() const override { return m_asrModels && m_asrManager; }
    QCoro::Task<void> load(std::stop_token stop = {}) override { return loadModels(stop); }
    QCoro::Task<void> loadModels(std::stop_token stop = {});
    QCoro::Task<void> unload() override;
    QCoro::Task<QString> transcribe(std::vector<float> samples) override;
    /// As transcribe(); a stop request ends it early with CancellationError.
    QCoro::Task<QString> transcribe(std::vector<float> samples, std::stop_token stop);
    QCoro::Task<TimedTranscript> transcribeTimed(std::vector<float> samples) override;

    /// One recognition of a second of silence; failures are logged, never thrown.
    QCoro::Task<void> prewarm(std::shared_ptr<speech::ParakeetRecognizer> recognizer);

    int decoderLayers() const { return m_decoderLayers; }

    /// Fetches the pinned set, verified, into the toolkit's model folder unless it is complete there;
    /// a failure is logged and thrown (the toolkit's own download is never used in its place).
    static QCoro::Task<void> prefetchPinnedModels(speech::SpeechToolkit &toolkit, const PinnedSource &source,
                                                  ProgressReporter reporter, std::stop_token stop);
    /// Maps one report of the toolkit's own download onto one reporter call.
    static void progressText(const speech::ToolkitDownloadProgress &report, const ProgressReporter &reporter);
    /// Joins sub-word tokens ("▁Hel", "lo") into timed words.
    static QList<TimedWord> timedWords(const QList<speech::TokenTiming> &timings);

private:
    /// One recognition for both transcribe paths; none for no samples. `kind` names the path in
    /// the failure log; a cancellation after a stop request is rethrown as it came, not logged as a
    /// failure.
    QCoro::Task<std::optional<speech::RecognitionResult>> recognize(std::vector<float> samples, const char *kind,
                                                                   std::stop_token stop);

    std::shared_ptr<speech::SpeechToolkit> m_toolkit;
    PinnedSource m_source;
    std::shared_ptr<speech::ParakeetModels> m_asrModels;
    std::shared_ptr<speech::ParakeetRecognizer> m_asrManager;
    ProgressReporter m_progressReporter;
    int m_decoderLayers = 2;
};

} // namespace quorvel
