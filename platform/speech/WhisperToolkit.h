#pragma once

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

/// The Whisper recogniser: created from a model identifier (downloaded into its own model cache
/// when missing) or a local model folder, it transcribes 16 kHz mono samples into results made of
/// segments with optional word timings. Only what the Whisper transcriber relies on is here.
namespace quorvel::speech {

struct WhisperConfiguration {
    enum class LogLevel { debug, info, error, none };
    std::optional<QString> model; ///< a model identifier, or
    std::optional<QString> modelFolder; ///< a local model folder (never both)
    bool verbose = true;
    LogLevel logLevel = LogLevel::info;
    bool prewarm = true;
    bool load = true;
    bool download = true;
    bool useBackgroundDownloadSession = false;
};

struct DecodingOptions {
    enum class Task { transcribe, translate };
    Task task = Task::transcribe;
    std::optional<QString> language;
    float temperature = 0;
    float temperatureIncrementOnFallback = 0.2f;
    int temperatureFallbackCount = 5;
    int sampleLength = 224;
    int topK = 5;
    bool usePrefillPrompt = true;
    std::optional<bool> detectLanguage;
    bool skipSpecialTokens = false;
    bool withoutTimestamps = false;
    bool wordTimestamps = false;
    std::optional<float> maxInitialTimestamp;
    std::optional<float> maxWindowSeek;
    QList<float> clipTimestamps;
    float windowClipTime = 1.0f;
    std::optional<QList<int>> promptTokens;
    std::optional<QList<int>> prefixTokens;
    bool suppressBlank = false;
    std::optional<QList<int>> suppressTokens;
    std::optional<float> compressionRatioThreshold = 2.4f;
    std::optional<float> logProbThreshold = -1.0f;
    std::optional<float> firstTokenLogProbThreshold = -1.5f;
    std::optional<float> noSpeechThreshold = 0.6f;
    std::optional<int> concurrentWorkerCount;
    std::optional<int> chunkingStrategy;
};

struct WordTiming {
    QString word;
    float start = 0; ///< seconds
    float end = 0;
};

struct WhisperSegment {
    QString text;
    std::optional<QList<WordTiming>> words;
};

struct WhisperResult {
    QString text;
    QList<WhisperSegment> segments;
};

class WhisperRecognizer
{
public:
    virtual ~WhisperRecognizer() = default;
    /// The folder the model was loaded from, when known.
    virtual std::optional<QString> modelFolder() const = 0;
    virtual QCoro::Task<QList<WhisperResult>> transcribe(std::vector<float> samples, DecodingOptions options) = 0;
};

class WhisperToolkit
{
public:
    virtual ~WhisperToolkit() = default;
    /// Creates and loads a recogniser (downloading the model when the configuration allows it).
    virtual QCoro::Task<std::shared_ptr<WhisperRecognizer>> create(WhisperConfiguration configuration,
                                                                   std::stop_token stop) = 0;
    /// The id of the Whisper model repository on the model hub.
    virtual QString modelRepository() const = 0;
    /// The model identifiers in `repository` matching any of the glob patterns.
    virtual QCoro::Task<QStringList> fetchAvailableModels(QString repository, QStringList globs) = 0;
};

} // namespace quorvel::speech
