#include "SharedCore/engines/WhisperTranscriber.h"

#include "SharedCore/engines/DictationPipelineError.h"
#include "SharedCore/engines/EnginesLogging.h"
#include "platform/speech/LinuxWhisperToolkit.h"
#include "support/Async.h"
#include "support/Unicode.h"

#include <QFileInfo>

namespace quorvel {

namespace {
// White space other than line breaks: tabs and space separators.
bool isBlankNotNewline(QChar c)
{
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

QString trimmedKeepingNewlines(const QString &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isBlankNotNewline(text[begin]))
        ++begin;
    while (end > begin && isBlankNotNewline(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}
} // namespace

WhisperTranscriber::WhisperTranscriber(std::shared_ptr<speech::WhisperToolkit> toolkit)
    : WhisperTranscriber(std::move(toolkit), VostrimaneSettings::shared())
{ }

WhisperTranscriber::WhisperTranscriber(std::shared_ptr<speech::WhisperToolkit> toolkit, VostrimaneSettings &settings)
    : m_toolkit(std::move(toolkit))
    , m_settings(settings)
{ }

bool WhisperTranscriber::isCompleteBundle(const QString &folder)
{
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        return false;
    // The checkpoint layout this system's recogniser runs counts as well as the compiled one.
    if (speech::LinuxWhisperToolkit::isCompleteModelFolder(folder))
        return true;
    for (const char *component : {"MelSpectrogram", "AudioEncoder", "TextDecoder"}) {
        const QString base = folder + u'/' + QLatin1String(component);
        if (!QFileInfo::exists(base + QStringLiteral(".mlmodelc")) &&
            !QFileInfo::exists(base + QStringLiteral(".mlpackage")))
            return false;
    }
    return true;
}

speech::DecodingOptions WhisperTranscriber::decodingOptions(bool wordTimestamps)
{
    speech::DecodingOptions options; // the defaults are this engine's settings
    options.wordTimestamps = wordTimestamps;
    return options;
}

void WhisperTranscriber::rememberFolder(const QString &identifier, const QString &folder)
{
    auto map = m_settings.cachedWhisperModelPath();
    map.insert(identifier, folder);
    m_settings.setCachedWhisperModelPath(map);
}

QCoro::Task<void> WhisperTranscriber::load(std::stop_token stop)
{
    const WhisperModel variant = m_settings.whisperModel();
    if (m_recognizer && m_loadedModel == variant)
        co_return;
    if (m_recognizer) {
        m_recognizer.reset();
        m_loadedModel.reset();
    }
    const QString identifier = rawValue(variant);
    const QString name = displayName(variant);
    if (m_progressReporter)
        m_progressReporter(QStringLiteral("Loading Whisper ") + name + QStringLiteral("…"));
    qCInfo(lcWhisperTranscriber, "Loading Whisper model %s.", qUtf8Printable(identifier));

    const QString stored = m_settings.cachedWhisperModelPath().value(identifier);
    if (!stored.isEmpty() && isCompleteBundle(stored)) {
        qCInfo(lcWhisperTranscriber, "Loading Whisper from cached folder %s — fully offline.", qUtf8Printable(stored));
        std::exception_ptr failure;
        try {
            speech::WhisperConfiguration configuration;
            configuration.modelFolder = stored;
            m_recognizer = co_await m_toolkit->create(configuration, stop);
            checkCancellation(stop);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            if (isCancellationError(failure) || stop.stop_requested())
                throw CancellationError();
            qCCritical(lcWhisperTranscriber,
                       "Cached Whisper bundle at %s failed to load (%s); retrying from model identifier.",
                       qUtf8Printable(stored), qUtf8Printable(describeError(failure)));
            auto map = m_settings.cachedWhisperModelPath();
            map.remove(identifier);
            m_settings.setCachedWhisperModelPath(map);
            m_recognizer.reset();
        }
    }

    if (!m_recognizer) {
        if (m_onDownloadWillStart)
            m_onDownloadWillStart();
        const QStringList candidates = co_await candidateIdentifiers(variant);
        const FallbackResult loaded = co_await loadWithIdentifierFallback(candidates, name, stop);
        m_recognizer = loaded.recognizer;
        if (const auto folder = m_recognizer->modelFolder()) {
            rememberFolder(identifier, *folder);
            rememberFolder(loaded.identifier, *folder);
        }
    }
    m_loadedModel = variant;
    qCInfo(lcWhisperTranscriber, "Whisper ready (%s).", qUtf8Printable(identifier));
}

QCoro::Task<QStringList> WhisperTranscriber::candidateIdentifiers(WhisperModel model)
{
    QStringList candidates = modelIdentifierCandidates(model);
    const QString identifier = rawValue(model);
    std::exception_ptr failure;
    QStringList listed;
    QStringList patterns(identifier + u'*'); // no braced list inside co_await: g++ 12 rejects it
    try {
        listed = co_await m_toolkit->fetchAvailableModels(m_toolkit->modelRepository(), patterns);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        qCDebug(lcWhisperTranscriber, "Could not fetch remote Whisper model aliases for %s: %s",
                qUtf8Printable(identifier), qUtf8Printable(describeError(failure)));
        co_return candidates;
    }
    for (const QString &name : std::as_const(listed)) {
        if (!candidates.contains(name))
            candidates.append(name);
    }
    co_return candidates;
}

QCoro::Task<WhisperTranscriber::FallbackResult>
WhisperTranscriber::loadWithIdentifierFallback(QStringList candidates, QString displayName, std::stop_token stop)
{
    QStringList failures;
    std::exception_ptr lastFailure;
    for (qsizetype index = 0; index < candidates.size(); ++index) {
        const QString &identifier = candidates[index];
        qCInfo(lcWhisperTranscriber, "Loading Whisper %s using identifier %s.", qUtf8Printable(displayName),
               qUtf8Printable(identifier));
        std::shared_ptr<speech::WhisperRecognizer> recognizer;
        std::exception_ptr failure;
        try {
            speech::WhisperConfiguration configuration;
            configuration.model = identifier;
            recognizer = co_await m_toolkit->create(configuration, stop);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure && isCancellationError(failure))
            throw CancellationError();
        if (!failure && stop.stop_requested())
            throw CancellationError(); // the recogniser made meanwhile is not kept
        if (!failure) {
            if (index > 0)
                qCInfo(lcWhisperTranscriber, "Whisper identifier fallback succeeded: %s.", qUtf8Printable(identifier));
            co_return FallbackResult{identifier, recognizer};
        }
        lastFailure = failure;
        const QString description = describeError(failure);
        failures.append(identifier + QStringLiteral(": ") + description);
        qCCritical(lcWhisperTranscriber, "Whisper identifier %s failed: %s", qUtf8Printable(identifier),
                   qUtf8Printable(description));
    }
    throw DictationPipelineFailure::whisperModelUnavailable(displayName, candidates,
                                                            failures.join(QStringLiteral(" | ")), lastFailure);
}

QCoro::Task<void> WhisperTranscriber::unload()
{
    if (m_recognizer)
        qCInfo(lcWhisperTranscriber, "Whisper recogniser unloaded for an engine switch.");
    m_recognizer.reset();
    m_loadedModel.reset();
    co_return;
}

QCoro::Task<QList<speech::WhisperResult>>
WhisperTranscriber::recognize(std::shared_ptr<speech::WhisperRecognizer> recognizer, std::vector<float> samples,
                              bool wordTimestamps)
{
    QList<speech::WhisperResult> results;
    std::exception_ptr failure;
    try {
        results = co_await recognizer->transcribe(std::move(samples), decodingOptions(wordTimestamps));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        throw DictationPipelineFailure(DictationPipelineError::transcriptionFailed, failure);
    co_return results;
}

QCoro::Task<QString> WhisperTranscriber::transcribe(std::vector<float> samples)
{
    const auto recognizer = m_recognizer;
    if (!recognizer)
        throw DictationPipelineFailure::transcriberUnavailable(QStringLiteral("Whisper"));
    const QList<speech::WhisperResult> results = co_await recognize(recognizer, std::move(samples), false);
    co_return results.isEmpty() ? QString() : unicode::trimmed(results.first().text);
}

QCoro::Task<TimedTranscript> WhisperTranscriber::transcribeTimed(std::vector<float> samples)
{
    const auto recognizer = m_recognizer;
    if (!recognizer)
        throw DictationPipelineFailure::transcriberUnavailable(QStringLiteral("Whisper"));
    if (samples.empty())
        co_return TimedTranscript{QString(), QList<TimedWord>{}};
    const QList<speech::WhisperResult> results = co_await recognize(recognizer, std::move(samples), true);

    QStringList texts;
    bool anyTimings = false;
    QList<TimedWord> words;
    for (const auto &result : std::as_const(results)) {
        texts.append(result.text);
        for (const auto &segment : result.segments) {
            if (!segment.words)
                continue;
            anyTimings = true;
            for (const auto &timing : *segment.words) {
                const QString text = trimmedKeepingNewlines(timing.word);
                if (!text.isEmpty())
                    words.append({text, double(timing.start), double(timing.end)});
            }
        }
    }
    TimedTranscript transcript{unicode::trimmed(texts.join(u' ')), std::nullopt};
    if (anyTimings)
        transcript.words = std::move(words);
    co_return transcript;
}

} // namespace quorvel
