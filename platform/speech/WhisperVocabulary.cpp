#include "platform/speech/WhisperVocabulary.h"

#include "platform/inference/InferenceError.h"
#include "platform/inference/WeightCache.h"
#include "platform/llm/LanguageModelError.h"

#include <QDir>

namespace quorvel::speech {

using inference::InferenceError;
using inference::InferenceErrorCode;

WhisperVocabulary::WhisperVocabulary(llm::Tokenizer tokenizer)
    : m_tokenizer(std::move(tokenizer))
{
}

std::shared_ptr<const WhisperVocabulary> WhisperVocabulary::load(const QString &folder, const WhisperConfig &config)
{
    return fromTokenizer(readTokenizer(folder), config);
}

llm::Tokenizer WhisperVocabulary::readTokenizer(const QString &folder)
{
    try {
        // A compact copy in our own cache (the model folder may be the hub tool's): parsing the
        // JSON of a 51,865-token vocabulary took most of a second launch's load of the small models.
        const auto copy = inference::WeightCache::fileFor(
            QDir(folder).filePath(QStringLiteral("tokenizer.json")).toStdString(), "qvcopy");
        return llm::Tokenizer::fromFolderThroughCopy(folder, QString::fromStdString(copy.string()));
    } catch (const llm::LanguageModelException &error) {
        throw InferenceError(InferenceErrorCode::invalidConfig,
                             QStringLiteral("the tokenizer cannot be read: %1").arg(QString::fromUtf8(error.what())));
    }
}

std::shared_ptr<const WhisperVocabulary> WhisperVocabulary::fromTokenizer(llm::Tokenizer tokenizer,
                                                                          const WhisperConfig &config)
{
    auto v = std::shared_ptr<WhisperVocabulary>(new WhisperVocabulary(std::move(tokenizer)));
    const llm::Tokenizer &t = v->m_tokenizer;
    v->vocabularySize = config.vocabSize;
    auto required = [&](const char *name) {
        const auto id = t.tokenToId(QLatin1String(name));
        if (!id || *id < 0 || *id >= config.vocabSize)
            throw InferenceError(InferenceErrorCode::invalidConfig,
                                 QStringLiteral("the tokenizer lacks %1 in the model's vocabulary").arg(QLatin1String(name)));
        return *id;
    };
    auto optional = [&](const char *name) -> std::optional<int32_t> {
        const auto id = t.tokenToId(QLatin1String(name));
        if (!id || *id < 0 || *id >= config.vocabSize)
            return std::nullopt;
        return *id;
    };
    v->endOfText = config.endToken.value_or(required("<|endoftext|>"));
    v->startOfTranscript = config.startToken.value_or(required("<|startoftranscript|>"));
    v->translate = optional("<|translate|>");
    v->transcribe = optional("<|transcribe|>");
    v->startOfLm = optional("<|startoflm|>");
    v->startOfPrevious = optional("<|startofprev|>");
    v->noSpeech = optional("<|nospeech|>");
    if (!v->noSpeech)
        v->noSpeech = optional("<|nocaptions|>");
    v->noTimestamps = config.noTimestampsToken.value_or(required("<|notimestamps|>"));
    v->timestampBegin = v->noTimestamps + 1;
    if (v->endOfText >= config.vocabSize || v->startOfTranscript >= config.vocabSize
        || v->timestampBegin >= config.vocabSize)
        throw InferenceError(InferenceErrorCode::invalidConfig, QStringLiteral("special tokens lie outside the vocabulary"));
    if (const auto first = optional("<|0.00|>"); first && *first != v->timestampBegin)
        throw InferenceError(InferenceErrorCode::invalidConfig,
                             QStringLiteral("the timestamp tokens do not follow <|notimestamps|>"));

    for (const auto &[name, id] : config.languageTokens) {
        const QString token = QString::fromStdString(name);
        if (token.startsWith(QLatin1String("<|")) && token.endsWith(QLatin1String("|>")))
            v->languages[token.mid(2, token.size() - 4)] = id;
    }
    if (v->languages.empty() && v->translate) {
        // No generation config: the language tokens lie between <|startoftranscript|> and <|translate|>.
        for (int32_t id = v->startOfTranscript + 1; id < *v->translate; ++id) {
            const QString token = t.idToToken(id);
            if (token.startsWith(QLatin1String("<|")) && token.endsWith(QLatin1String("|>")))
                v->languages[token.mid(2, token.size() - 4)] = id;
        }
    }
    // The reference rule: the English-only vocabularies are one token shorter.
    v->multilingual = config.multilingual.value_or(config.vocabSize >= 51865 && v->transcribe && v->translate);
    if (v->multilingual && (!v->transcribe || !v->translate || v->languages.empty()))
        throw InferenceError(InferenceErrorCode::invalidConfig,
                             QStringLiteral("a multilingual model needs language and task tokens"));
    return v;
}

std::vector<int32_t> WhisperVocabulary::startSequence(const QString &language, DecodingOptions::Task task) const
{
    std::vector<int32_t> sequence{startOfTranscript};
    if (!multilingual)
        return sequence;
    const auto it = languages.find(language);
    sequence.push_back(it != languages.end() ? it->second : languages.begin()->second);
    sequence.push_back(task == DecodingOptions::Task::translate ? *translate : *transcribe);
    return sequence;
}

QString WhisperVocabulary::languageOf(int32_t token) const
{
    for (const auto &[code, id] : languages)
        if (id == token)
            return code;
    return {};
}

std::vector<int32_t> WhisperVocabulary::encodeText(const QString &text) const
{
    // The whole text is literal: special-token markers in it stay text.
    return m_tokenizer.encode(text, {llm::Tokenizer::TextRange{0, text.size()}});
}

QList<int> WhisperVocabulary::encode(const QString &text) const
{
    const auto ids = encodeText(text);
    return QList<int>(ids.begin(), ids.end());
}

QString WhisperVocabulary::decodeText(const std::vector<int32_t> &tokens) const
{
    std::vector<int32_t> text;
    for (int32_t t : tokens)
        if (t >= 0 && t < endOfText)
            text.push_back(t);
    return m_tokenizer.decode(text, true);
}

QString WhisperVocabulary::decode(const QList<int> &tokens, bool skipSpecialTokens) const
{
    QString out;
    std::vector<int32_t> run;
    auto flush = [&] {
        if (!run.empty())
            out += m_tokenizer.decode(run, false);
        run.clear();
    };
    for (int token : tokens) {
        if (token < 0 || token >= vocabularySize)
            continue;
        if (token < endOfText) {
            run.push_back(token);
            continue;
        }
        flush();
        if (skipSpecialTokens)
            continue;
        if (token >= timestampBegin)
            out += QStringLiteral("<|%1|>").arg(double(token - timestampBegin) * 0.02, 0, 'f', 2);
        else
            out += m_tokenizer.idToToken(token);
    }
    flush();
    return out;
}

std::optional<int> WhisperVocabulary::tokenId(const QString &token) const
{
    const auto id = m_tokenizer.tokenToId(token);
    if (!id || *id >= vocabularySize)
        return std::nullopt;
    return *id;
}

} // namespace quorvel::speech
