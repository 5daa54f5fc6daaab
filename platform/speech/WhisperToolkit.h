#pragma once

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <mutex>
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
    bool verbose = true; ///< log each decoded segment at the information level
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
    float probability = 0; ///< mean probability of the word's tokens
};

struct WhisperSegment {
    QString text;
    std::optional<QList<WordTiming>> words;
    int id = 0;
    float start = 0; ///< seconds from the start of the audio
    float end = 0;
    QList<int> tokens; ///< the decoded tokens (timestamps included)
    float temperature = 0; ///< of the decoding that was kept
    float avgLogprob = 0;
    float compressionRatio = 0;
    float noSpeechProb = 0;
};

struct WhisperResult {
    QString text;
    QList<WhisperSegment> segments;
    QString language; ///< the language decoded (given or detected)
};

/// Called from the recogniser's own threads, after each decoded window, with every segment so far.
using SegmentCallback = std::function<void(const QList<WhisperSegment> &)>;

/// The recogniser's tokenizer (byte-level BPE with Whisper's special tokens).
class WhisperTokenizer
{
public:
    virtual ~WhisperTokenizer() = default;
    /// Special-token text (e.g. "<|en|>") is encoded as plain text, never as the marker.
    virtual QList<int> encode(const QString &text) const = 0;
    /// Timestamp and special tokens appear as "<|…|>" unless `skipSpecialTokens`.
    virtual QString decode(const QList<int> &tokens, bool skipSpecialTokens = false) const = 0;
    virtual std::optional<int> tokenId(const QString &token) const = 0;
};

class WhisperRecognizer
{
public:
    virtual ~WhisperRecognizer() = default;
    /// The folder the model was loaded from, when known.
    virtual std::optional<QString> modelFolder() const = 0;
    /// Throws CancellationError when `stop` fires before or during the decode.
    virtual QCoro::Task<QList<WhisperResult>> transcribe(std::vector<float> samples, DecodingOptions options,
                                                         std::stop_token stop = {}) = 0;
    /// The tokenizer (prompt tokens are made with it); none when the recogniser has none.
    virtual std::shared_ptr<const WhisperTokenizer> tokenizer() const { return {}; }

    /// The segment-discovery callback, read and replaced from any thread; a transcription uses the
    /// callback installed when it started.
    SegmentCallback segmentCallback() const
    {
        std::lock_guard lock(m_callbackMutex);
        return m_segmentCallback;
    }
    void setSegmentCallback(SegmentCallback callback)
    {
        std::lock_guard lock(m_callbackMutex);
        m_segmentCallback = std::move(callback);
    }

private:
    mutable std::mutex m_callbackMutex;
    SegmentCallback m_segmentCallback;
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
