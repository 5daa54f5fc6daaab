#pragma once

#include <QCoroTask>
#include <QList>
#include <QString>

#include <functional>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <vector>

/// The speech toolkit that runs the Parakeet TDT recogniser: its model cache, its own download of
/// the model set, loading, and recognition of 16 kHz mono samples with per-token timings.
/// Only what the Parakeet transcriber relies on is here.
namespace quorvel::speech {

/// One progress report of the toolkit's own model download.
struct ToolkitDownloadProgress {
    enum class Phase { listing, downloading, compiling };
    double fractionCompleted = 0;
    Phase phase = Phase::listing;
    int completedFiles = 0; ///< downloading
    int totalFiles = 0; ///< downloading
    QString modelName; ///< compiling
};
using ToolkitProgressHandler = std::function<void(const ToolkitDownloadProgress &)>;

/// One recognised sub-word token with its time span in seconds.
struct TokenTiming {
    QString token;
    int tokenId = 0;
    double start = 0;
    double end = 0;
    float confidence = 0;
};

struct RecognitionResult {
    QString text;
    std::optional<QList<TokenTiming>> tokenTimings;
};

/// A loaded Parakeet model set; opaque to its users.
class ParakeetModels
{
public:
    virtual ~ParakeetModels() = default;
};

/// The decoder's recurrent state; a fresh one keeps each recognition independent.
struct DecoderState {
    int layers = 0;
    std::shared_ptr<void> data; ///< the toolkit's own state
};

/// The recogniser object: a model set is loaded into it, then it recognises samples.
class ParakeetRecognizer
{
public:
    virtual ~ParakeetRecognizer() = default;
    virtual QCoro::Task<void> loadModels(std::shared_ptr<ParakeetModels> models) = 0;
    virtual int decoderLayerCount() const = 0;
    /// Recognises `samples` (16 kHz mono), updating `state`; `language` is a hint or none. A stop
    /// request ends it early with CancellationError.
    virtual QCoro::Task<RecognitionResult> recognize(std::vector<float> samples, DecoderState &state,
                                                     std::optional<QString> language, std::stop_token stop) = 0;
};

/// A model copy found damaged (it failed its check or its load) and set aside; `what()` says which
/// copy and what became of it. Made inside a handler, it also carries the failure being handled
/// then (what went wrong after the copy was set aside).
class DamagedModelError : public std::runtime_error, public std::nested_exception
{
public:
    using std::runtime_error::runtime_error;
};

class SpeechToolkit
{
public:
    virtual ~SpeechToolkit() = default;
    /// The toolkit's name, for log lines.
    virtual QString name() const = 0;
    /// The folder of the model cache that holds the Parakeet v3 set.
    virtual QString parakeetModelFolder() const = 0;
    /// Whether `folder` holds every file the toolkit needs for the v3 set.
    virtual bool modelsExist(const QString &folder) const = 0;
    /// The model hub's base address, without a trailing slash.
    virtual QString modelHubBaseURL() const = 0;
    /// Downloads the v3 set into the model cache (nothing when it is complete) and returns its folder.
    virtual QCoro::Task<QString> downloadParakeetModels(ToolkitProgressHandler progress, std::stop_token stop) = 0;
    virtual QCoro::Task<std::shared_ptr<ParakeetModels>> loadParakeetModels(QString folder, std::stop_token stop) = 0;
    /// Checks a set that Quorvel did not download itself before its first use; throws
    /// DamagedModelError when a file of it is not what it claims to be (the set is then not offered
    /// again). `progress` gets the fraction checked.
    virtual QCoro::Task<void> verifyParakeetModels(QString folder, std::function<void(double)> progress,
                                                   std::stop_token stop)
    {
        (void)folder;
        (void)progress;
        (void)stop;
        co_return;
    }
    /// The set in `folder` failed to load as damaged: Quorvel's own copy is removed (to be downloaded
    /// again), another tool's is left alone and not offered again. False when it cannot be set aside.
    virtual bool setAsideParakeetModels(const QString &folder)
    {
        (void)folder;
        return false;
    }
    /// A sentence naming a set found on this machine that an earlier check or load set aside (so it
    /// is not offered), when there is one.
    virtual std::optional<QString> setAsideParakeetCopy() const { return std::nullopt; }
    /// A recogniser with the toolkit's default recognition settings.
    virtual std::shared_ptr<ParakeetRecognizer> makeRecognizer() = 0;
    virtual DecoderState makeDecoderState(int layers) = 0;
};

} // namespace quorvel::speech
