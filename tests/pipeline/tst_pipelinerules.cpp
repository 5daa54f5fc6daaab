#include "SharedCore/engines/DictationPipelineError.h"
#include "SharedCore/engines/PinnedModelDownloader.h"
#include "SharedCore/history/VocabularyRewriteCache.h"
#include "SharedCore/history/VocabularyTerm.h"
#include "SharedCore/pipeline/AudioGain.h"
#include "SharedCore/pipeline/ModelRuntimeLimits.h"
#include "SharedCore/pipeline/PipelineText.h"
#include "SharedCore/pipeline/ResourceCheck.h"
#include "SharedCore/pipeline/VocabularyApplication.h"
#include "platform/llm/LanguageModelRuntime.h"

#include <QNetworkReply>
#include <QTemporaryDir>
#include <QTest>

using namespace quorvel;
using namespace quorvel::pipeline;

Q_DECLARE_METATYPE(std::optional<RefinementStyle>)
Q_DECLARE_METATYPE(std::optional<LLMModel>)
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(std::optional<double>)

namespace {

VocabularyTerm term(const QString &text, const QStringList &aliases = {}, bool builtIn = false)
{
    VocabularyTerm t;
    t.term = text;
    t.aliases = aliases;
    t.isBuiltIn = builtIn;
    return t;
}

QString repeated(const QString &word, int count)
{
    QStringList words;
    for (int i = 0; i < count; ++i)
        words << word;
    return words.join(QLatin1Char(' '));
}

} // namespace

class TestPipelineRules : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void gainNormalization_data()
    {
        QTest::addColumn<float>("peak");
        QTest::addColumn<float>("target");
        QTest::addColumn<float>("maxGain");
        QTest::addColumn<float>("gain");
        QTest::addRow("near silence even for the retry") << 0.004f << 0.85f << 25.0f << 1.0f;
        QTest::addRow("boost capped at 10") << 0.02f << 0.5f << 10.0f << 10.0f;
        QTest::addRow("retry reaches the target") << 0.02f << 0.85f << 25.0f << 25.0f;
        QTest::addRow("gain under 1.05 is not worth it") << 0.49f << 0.5f << 10.0f << 1.0f;
        QTest::addRow("peak exactly at the target") << 0.5f << 0.5f << 10.0f << 1.0f;
        QTest::addRow("loud take") << 0.9f << 0.5f << 10.0f << 1.0f;
        QTest::addRow("negative peak counts") << -0.1f << 0.5f << 10.0f << 5.0f;
    }
    void gainNormalization()
    {
        QFETCH(float, peak);
        QFETCH(float, target);
        QFETCH(float, maxGain);
        QFETCH(float, gain);
        const std::vector<float> samples{0.0f, peak / 2, peak, -peak / 4};
        const GainResult result = applyGainNormalization(samples, QStringLiteral("test"), target, maxGain);
        QCOMPARE(result.gain, gain);
        QCOMPARE(result.samples.size(), samples.size());
        for (size_t i = 0; i < samples.size(); ++i)
            QVERIFY(qAbs(result.samples[i] - samples[i] * gain) < 1e-5f);
        // Never louder than the target, so no clipping.
        if (gain > 1.0f)
            QVERIFY(qAbs(result.samples[2]) <= target + 1e-5f);
    }

    void gainOfEmptyAndBrokenTakes()
    {
        QCOMPARE(applyGainNormalization({}, lowVoiceBoost).gain, 1.0f);
        // A broken buffer must not crash or change length.
        const std::vector<float> broken{std::numeric_limits<float>::quiet_NaN(), 0.01f};
        QCOMPARE(applyGainNormalization(broken, lowVoiceRetry).samples.size(), size_t(2));
    }

    void blankMarkers_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("stripped");
        QTest::addRow("spaced marker") << QStringLiteral("  [BLANK_AUDIO]  ") << QString();
        QTest::addRow("lower case") << QStringLiteral("[no_speech]") << QString();
        QTest::addRow("only markers") << QStringLiteral("[BLANK_AUDIO] [NO_SPEECH]\n[BLANK_AUDIO]") << QString();
        QTest::addRow("between words") << QStringLiteral("Hello [BLANK_AUDIO] world") << QStringLiteral("Hello world");
        QTest::addRow("other brackets stay") << QStringLiteral("[laughs] ok") << QStringLiteral("[laughs] ok");
        QTest::addRow("right to left") << QStringLiteral("שלום [BLANK_AUDIO] עולם") << QStringLiteral("שלום עולם");
        QTest::addRow("empty") << QString() << QString();
    }
    void blankMarkers()
    {
        QFETCH(QString, text);
        QFETCH(QString, stripped);
        QCOMPARE(stripBlankMarkers(text), stripped);
    }

    void specialTokens()
    {
        QVERIFY(specialTokenPattern());
        QString text = QStringLiteral("<|startoftranscript|>Hello<|endoftext|> a|b");
        text.replace(*specialTokenPattern(), QString());
        QCOMPARE(text, QStringLiteral("Hello a|b"));
    }

    void vocabulary_data()
    {
        QTest::addColumn<QList<VocabularyTerm>>("vocabulary");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        const QList<VocabularyTerm> cities{term(QStringLiteral("New York"), {QStringLiteral("new york")}),
                                           term(QStringLiteral("NYC"), {QStringLiteral("new york city")})};
        QTest::addRow("longest alias first")
            << cities << QStringLiteral("we flew to new york city") << QStringLiteral("we flew to NYC");
        QTest::addRow("shorter alias still applies")
            << cities << QStringLiteral("new york, then NEW YORK CITY") << QStringLiteral("New York, then NYC");
        const QList<VocabularyTerm> js{term(QStringLiteral("JavaScript"), {QStringLiteral("js")})};
        QTest::addRow("alias as a word") << js << QStringLiteral("I like js.") << QStringLiteral("I like JavaScript.");
        QTest::addRow("letters block") << js << QStringLiteral("jsx files") << QStringLiteral("jsx files");
        QTest::addRow("underscore blocks") << js << QStringLiteral("my_js") << QStringLiteral("my_js");
        QTest::addRow("digits block") << js << QStringLiteral("js2 and 2js") << QStringLiteral("js2 and 2js");
        QTest::addRow("other scripts block") << js << QStringLiteral("яjs jsя") << QStringLiteral("яjs jsя");
        QTest::addRow("casing forced") << QList<VocabularyTerm>{term(QStringLiteral("iPhone"))}
                                       << QStringLiteral("my IPHONE broke") << QStringLiteral("my iPhone broke");
        QTest::addRow("surname casing") << QList<VocabularyTerm>{term(QStringLiteral("McAllister"))}
                                        << QStringLiteral("mcallister met MCALLISTER")
                                        << QStringLiteral("McAllister met McAllister");
        QTest::addRow("common, short and lower-case terms keep the text")
            << QList<VocabularyTerm>{term(QStringLiteral("the")), term(QStringLiteral("AI")),
                                     term(QStringLiteral("docker"))}
            << QStringLiteral("THE ai runs in Docker") << QStringLiteral("THE ai runs in Docker");
        QTest::addRow("several words always corrected")
            << QList<VocabularyTerm>{term(QStringLiteral("on call"))} << QStringLiteral("who is On Call")
            << QStringLiteral("who is on call");
        QTest::addRow("built-in casing is not forced but its aliases apply")
            << QList<VocabularyTerm>{term(QStringLiteral("Kubernetes"), {QStringLiteral("cube netties")}, true)}
            << QStringLiteral("kubernetes on cube netties") << QStringLiteral("kubernetes on Kubernetes");
        QTest::addRow("dollar and backslash inserted as written")
            << QList<VocabularyTerm>{term(QStringLiteral("$1 \\1 Co"), {QStringLiteral("dollar co")})}
            << QStringLiteral("pay dollar co now") << QStringLiteral("pay $1 \\1 Co now");
        QTest::addRow("decomposed input matches composed alias")
            << QList<VocabularyTerm>{term(QStringLiteral("Café Nero"), {QStringLiteral("cafe nero")}),
                                     term(QStringLiteral("Zoë"))}
            << QStringLiteral("at zoe\u0308's") << QStringLiteral("at Zoë's");
        QTest::addRow("empty vocabulary")
            << QList<VocabularyTerm>{} << QStringLiteral("a\u0301") << QStringLiteral("a\u0301");
        QTest::addRow("regex characters are literal")
            << QList<VocabularyTerm>{term(QStringLiteral("C++"), {QStringLiteral("c plus plus")})}
            << QStringLiteral("c plus plus or c") << QStringLiteral("C++ or c");
    }
    void vocabulary()
    {
        QFETCH(QList<VocabularyTerm>, vocabulary);
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(applyVocabulary(text, vocabulary), expected);
    }

    void vocabularyOnHugeText()
    {
        const QString text = repeated(QStringLiteral("new york"), 50'000);
        const QString result = applyVocabulary(text, {term(QStringLiteral("NYC"), {QStringLiteral("new york")})});
        QCOMPARE(result.count(QStringLiteral("NYC")), 50'000);
    }

    void styleSuggestion_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<RefinementStyle>("current");
        QTest::addColumn<std::optional<RefinementStyle>>("expected");
        const auto none = std::optional<RefinementStyle>();
        const QString pad = QStringLiteral(" we should keep going with the plan as it stands for now");
        QTest::addRow("50 characters never")
            << QStringLiteral("dear team, agenda, check out, regards, @ @ @ @ @ !").left(50)
            << RefinementStyle::polished << none;
        QTest::addRow("email wins over meeting")
            << QStringLiteral("Dear team, the agenda for today is short.") + pad + pad + pad
            << RefinementStyle::polished << std::optional(RefinementStyle::email);
        QTest::addRow("already in the style")
            << QStringLiteral("Dear team, the agenda for today is short.") + pad << RefinementStyle::email << none;
        QTest::addRow("meeting next") << QStringLiteral("In the meeting we decided the next release moves.") + pad
                                      << RefinementStyle::polished << std::optional(RefinementStyle::meetingNotes);
        QTest::addRow("code comment when short")
            << QStringLiteral("this func takes a name parameter and gives back a greeting string ok")
            << RefinementStyle::polished << std::optional(RefinementStyle::codeComment);
        QTest::addRow("code cue too long, social post instead")
            << (QStringLiteral("the new func is out, check out the release notes") + pad + pad).left(160)
            << RefinementStyle::polished << std::optional(RefinementStyle::socialPost);
        QTest::addRow("too long for a social post")
            << (QStringLiteral("so excited about this") + pad + pad + pad + pad + pad).left(300)
            << RefinementStyle::polished << none;
        QTest::addRow("no cue") << QStringLiteral("The weather was fine and we walked to the river.") + pad
                                << RefinementStyle::polished << none;
    }
    void styleSuggestion()
    {
        QFETCH(QString, text);
        QFETCH(RefinementStyle, current);
        QFETCH(std::optional<RefinementStyle>, expected);
        QCOMPARE(suggestStyle(text, current), expected);
    }

    void whisperPromptTokensAreCached()
    {
        WhisperPromptTokenCache cache;
        int encodes = 0;
        QString encoded;
        const auto encode = [&](const QString &text) -> std::optional<QList<int>> {
            ++encodes;
            encoded = text;
            return QList<int>{int(text.size())};
        };
        const auto variant = std::optional<QString>(QStringLiteral("base"));
        QCOMPARE(cache.tokens(QStringLiteral("Kubernetes, Quorvel"), variant, encode), QList<int>{20});
        QCOMPARE(cache.tokens(QStringLiteral("Kubernetes, Quorvel"), variant, encode), QList<int>{20});
        QCOMPARE(encodes, 1);
        QCOMPARE(encoded, QStringLiteral(" Kubernetes, Quorvel"));
        cache.tokens(QStringLiteral("Kubernetes, Quorvel"), QStringLiteral("small"), encode);
        QCOMPARE(encodes, 2);
        // No tokenizer: none, and that answer is cached too.
        QCOMPARE(cache.tokens(QStringLiteral("x"), std::nullopt, {}), std::nullopt);
        QCOMPARE(cache.tokens(QStringLiteral("x"), std::nullopt, encode), std::nullopt);
        QCOMPARE(encodes, 2);
    }

    void resourceCheck_data()
    {
        QTest::addColumn<LLMModel>("requested");
        QTest::addColumn<double>("ram");
        QTest::addColumn<std::optional<double>>("storage");
        QTest::addColumn<std::optional<LLMModel>>("model");
        QTest::addColumn<std::optional<QString>>("message");
        const auto noMessage = std::optional<QString>();
        QTest::addRow("fits") << LLMModel::gemma4E4B << 16.0 << std::optional(50.0)
                              << std::optional(LLMModel::gemma4E4B) << noMessage;
        QTest::addRow("short of memory")
            << LLMModel::gemma4E4B << 7.0 << std::optional(50.0) << std::optional(LLMModel::gemma4E2B)
            << std::optional(QStringLiteral("Enhanced needs 8 GB RAM; this device has 7 GB. Using Standard instead."));
        QTest::addRow("short of storage")
            << LLMModel::gemma4E4B << 16.0 << std::optional(3.0) << std::optional(LLMModel::gemma4E2B)
            << std::optional(QStringLiteral(
                   "Enhanced needs 5.0 GB free storage; this device has 3.0 GB. Using Standard instead."));
        QTest::addRow("short of both") << LLMModel::gemma4E4B << 4.0 << std::optional(2.2)
                                       << std::optional(LLMModel::qwen2_5_1_5b)
                                       << std::optional(QStringLiteral(
                                              "Enhanced needs 8 GB RAM and 5.0 GB free storage. This device has 4 GB "
                                              "RAM and 2.2 GB free. Using Lite instead."));
        QTest::addRow("nothing fits") << LLMModel::gemma4E2B << 4.0 << std::optional(1.0) << std::optional<LLMModel>()
                                      << std::optional(QStringLiteral(
                                             "Insufficient resources for any LLM tier. Available: 4 GB RAM, 1.0 GB "
                                             "storage. Minimum: 2.0 GB RAM, 2.0 GB storage. AI Refinement disabled."));
        QTest::addRow("unreadable storage counts as enough")
            << LLMModel::gemma4E4B << 6.0 << std::optional<double>() << std::optional(LLMModel::gemma4E2B)
            << std::optional(QStringLiteral("Enhanced needs 8 GB RAM; this device has 6 GB. Using Standard instead."));
        QTest::addRow("unknown storage in a message")
            << LLMModel::gemma4E4B << 1.0 << std::optional<double>() << std::optional<LLMModel>()
            << std::optional(
                   QStringLiteral("Insufficient resources for any LLM tier. Available: 1 GB RAM, unknown "
                                  "GB storage. Minimum: 2.0 GB RAM, 2.0 GB storage. AI Refinement disabled."));
        QTest::addRow("lite stays") << LLMModel::qwen2_5_1_5b << 64.0 << std::optional(500.0)
                                    << std::optional(LLMModel::qwen2_5_1_5b) << noMessage;
        QTest::addRow("lite never steps up, only off")
            << LLMModel::qwen2_5_1_5b << 1.5 << std::optional(500.0) << std::optional<LLMModel>()
            << std::optional(QStringLiteral("Insufficient resources for any LLM tier. Available: 2 GB RAM, 500.0 GB "
                                            "storage. Minimum: 2.0 GB RAM, 2.0 GB storage. AI Refinement disabled."));
        QTest::addRow("small tiers unchecked")
            << LLMModel::smolLM_135m << 0.1 << std::optional(0.0) << std::optional(LLMModel::smolLM_135m) << noMessage;
        QTest::addRow("qwen3 unchecked") << LLMModel::qwen3_0_6b << 0.1 << std::optional<double>()
                                         << std::optional(LLMModel::qwen3_0_6b) << noMessage;
        QTest::addRow("exact needs fit") << LLMModel::gemma4E4B << 8.0 << std::optional(5.0)
                                         << std::optional(LLMModel::gemma4E4B) << noMessage;
    }
    void resourceCheck()
    {
        QFETCH(LLMModel, requested);
        QFETCH(double, ram);
        QFETCH(std::optional<double>, storage);
        QFETCH(std::optional<LLMModel>, model);
        QFETCH(std::optional<QString>, message);
        const ResourceDecision decision = checkLLMResources(requested, storage, ram);
        QCOMPARE(decision.model, model);
        QCOMPARE(decision.message, message);
    }

    void modelFiles()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QFile file(dir.filePath(QStringLiteral("model.safetensors")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(10, 'x'));
        file.close();
        const RemoteFile weights{QStringLiteral("model.safetensors"), 10, std::nullopt};
        QVERIFY(modelFilesPresent(dir.path(), {weights}));
        QVERIFY(!modelFilesPresent(dir.path(), {}));
        QVERIFY(!modelFilesPresent(dir.path(), {RemoteFile{QStringLiteral("model.safetensors"), 11, std::nullopt}}));
        QVERIFY(!modelFilesPresent(dir.path(), {weights, RemoteFile{QStringLiteral("config.json"), 5, std::nullopt}}));
        QVERIFY(!modelFilesPresent(dir.path(), {RemoteFile{QStringLiteral("model.safetensors"), std::nullopt, {}}}));
    }

    void runtimeLimits_data()
    {
        QTest::addColumn<LLMModel>("tier");
        QTest::addColumn<QString>("name");
        QTest::addColumn<qulonglong>("memory");
        QTest::addColumn<qulonglong>("cache");
        QTest::addRow("standard") << LLMModel::gemma4E2B << "Standard" << 3'221'225'472ull << 536'870'912ull;
        QTest::addRow("enhanced") << LLMModel::gemma4E4B << "Enhanced" << 5'368'709'120ull << 805'306'368ull;
        QTest::addRow("qwen3") << LLMModel::qwen3_0_6b << "Lite (Qwen3)" << 1'073'741'824ull << 134'217'728ull;
        QTest::addRow("qwen2.5 0.5b") << LLMModel::qwen2_5_0_5b << "Lite (Qwen2.5 0.5B)" << 805'306'368ull
                                      << 100'663'296ull;
        QTest::addRow("smollm") << LLMModel::smolLM_135m << "Ultra Lite" << 402'653'184ull << 50'331'648ull;
        QTest::addRow("lite") << LLMModel::qwen2_5_1_5b << "Lite" << 1'610'612'736ull << 268'435'456ull;
    }
    void runtimeLimits()
    {
        QFETCH(LLMModel, tier);
        QFETCH(QString, name);
        QFETCH(qulonglong, memory);
        QFETCH(qulonglong, cache);
        const TierRuntimeLimits limits = pipeline::runtimeLimits(tier);
        QCOMPARE(limits.displayName, name);
        QCOMPARE(qulonglong(limits.memoryLimit), memory);
        QCOMPARE(qulonglong(limits.cacheLimit), cache);
        // The weights alone must leave room for a decoding stream's key/value cache.
        QVERIFY(qint64(limits.memoryLimit) - approximateResidentMemoryBytes(tier) >= 128ll << 20);
        setMLXLimits(tier);
        QCOMPARE(qulonglong(llm::LanguageModelRuntime::memoryLimit()), memory);
        QCOMPARE(qulonglong(llm::LanguageModelRuntime::cacheLimit()), cache);
    }

    void thinkTags_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::addRow("two closed spans") << QStringLiteral("one <think>a</think> two <think>b\nc</think> three")
                                          << QStringLiteral("one  two  three");
        QTest::addRow("unclosed span") << QStringLiteral("word <think>still thinking") << QStringLiteral("word");
        QTest::addRow("no tags trimmed") << QStringLiteral("  plain text \n") << QStringLiteral("plain text");
        QTest::addRow("stray closer stays") << QStringLiteral("a </think> b") << QStringLiteral("a </think> b");
        QTest::addRow("closer before opener")
            << QStringLiteral("x</think>y<think>z</think>w") << QStringLiteral("x</think>yw");
        QTest::addRow("only a span") << QStringLiteral("<think>\n\n</think>\n\n") << QString();
        QTest::addRow("empty") << QString() << QString();
    }
    void thinkTags()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(stripThinkTags(text), expected);
    }

    void typography_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<RefinementStyle>("style");
        QTest::addColumn<QString>("expected");
        const QString sample = QStringLiteral("Wait... what -- really---yes  ");
        QTest::addRow("polished") << sample << RefinementStyle::polished
                                  << QStringLiteral("Wait\u2026 what \u2013 really\u2014yes");
        QTest::addRow("code comment only trims")
            << sample << RefinementStyle::codeComment << QStringLiteral("Wait... what -- really---yes");
        QTest::addRow("verbatim only trims")
            << QStringLiteral("a--b\n\n") << RefinementStyle::verbatim << QStringLiteral("a--b");
        QTest::addRow("custom only trims")
            << QStringLiteral("a...\t") << RefinementStyle::custom << QStringLiteral("a...");
        QTest::addRow("four hyphens") << QStringLiteral("a----b") << RefinementStyle::email
                                      << QStringLiteral("a\u2014-b");
        QTest::addRow("leading space stays")
            << QStringLiteral("  - item\n") << RefinementStyle::bullets << QStringLiteral("  - item");
        QTest::addRow("only whitespace") << QStringLiteral(" \n\u2029") << RefinementStyle::polished << QString();
    }
    void typography()
    {
        QFETCH(QString, text);
        QFETCH(RefinementStyle, style);
        QFETCH(QString, expected);
        QCOMPARE(typographicFinish(text, style), expected);
    }

    void lengthGuard_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("source");
        QTest::addColumn<bool>("plausible");
        QTest::addRow("collapse from 40") << repeated("w", 3) << repeated("w", 40) << false;
        QTest::addRow("3 of 39 is fine") << repeated("w", 3) << repeated("w", 39) << true;
        QTest::addRow("18 of 10") << repeated("w", 18) << repeated("w", 10) << true;
        QTest::addRow("19 of 10") << repeated("w", 19) << repeated("w", 10) << false;
        QTest::addRow("empty source") << QStringLiteral("anything") << QString() << true;
        QTest::addRow("blank output") << QStringLiteral(" \n ") << QStringLiteral("a b") << false;
        QTest::addRow("separators of the list")
            << QStringLiteral("a\u2028b\u2029c\u0085d\te\vf\fg\rh") << repeated("w", 5) << true;
        QTest::addRow("no-break space does not separate") << QStringLiteral("a\u00a0b") << QStringLiteral("x") << true;
    }
    void lengthGuard()
    {
        QFETCH(QString, output);
        QFETCH(QString, source);
        QFETCH(bool, plausible);
        QCOMPARE(outputLengthPlausible(output, source), plausible);
    }

    void wordCounting()
    {
        QCOMPARE(countWords(QStringLiteral("a\u2028b\u2029c\u0085d\te\vf\fg\rh")), 8);
        QCOMPARE(countWords(QStringLiteral("a\u00a0b")), 1);
        QCOMPARE(countWords(QString()), 0);
        QCOMPARE(splitWords(QStringLiteral("  one  two\n")), QStringList({"one", "two"}));
    }

    void badInput_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qsizetype>("words");
        QTest::addRow("empty") << QString() << qsizetype(0);
        QTest::addRow("only markers") << QStringLiteral("[BLANK_AUDIO] [NO_SPEECH]") << qsizetype(2);
        QTest::addRow("100k words") << repeated(QStringLiteral("word---..."), 100'000) << qsizetype(100'000);
        QTest::addRow("mixed scripts") << QStringLiteral("Hello 世界 мир עולם 🌍") << qsizetype(5);
        QTest::addRow("combining marks") << QStringLiteral("e\u0301\u0301 \u0301a") << qsizetype(2);
        QTest::addRow("right to left") << QStringLiteral("مرحبا بالعالم...") << qsizetype(2);
        QTest::addRow("lone surrogate") << QString(QChar(0xD800)) + QStringLiteral(" x") << qsizetype(2);
    }
    void badInput()
    {
        QFETCH(QString, text);
        QFETCH(qsizetype, words);
        QCOMPARE(countWords(text), words);
        QCOMPARE(splitWords(text).size(), words);
        const QString finished = typographicFinish(text, RefinementStyle::polished);
        QCOMPARE(typographicFinish(finished, RefinementStyle::polished), finished);
        const QString stripped = stripThinkTags(text);
        QCOMPARE(stripThinkTags(stripped), stripped);
        QCOMPARE(stripBlankMarkers(stripBlankMarkers(text)), stripBlankMarkers(text));
        QCOMPARE(outputLengthPlausible(text, text), words > 0);
        // An unrelated vocabulary leaves the text as it was, composed.
        QCOMPARE(applyVocabulary(text, {term(QStringLiteral("Quorvel"), {QStringLiteral("core vel")})}),
                 text.normalized(QString::NormalizationForm_C));
        const auto style = suggestStyle(text, RefinementStyle::polished);
        QVERIFY(!style || *style != RefinementStyle::polished);
    }

    void errorDescriptions_data()
    {
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("expected");
        const auto eptr = [](auto e) { return std::make_exception_ptr(e); };
        const auto generic = eptr(std::runtime_error("generation broke"));
        QTest::addRow("transcription")
            << DictationPipelineFailure(DictationPipelineError::transcriptionFailed, generic).description()
            << QStringLiteral("Transcription failed: generation broke");
        QTest::addRow("blank retry")
            << DictationPipelineFailure(DictationPipelineError::blankRetryFailed, generic).description()
            << QStringLiteral("Transcription couldn't be completed: generation broke");
        const QString downloading = QStringLiteral(
            "The AI model is still downloading (network issue) — your transcript is ready and never left your "
            "device. It'll refine once the model finishes.");
        QTest::addRow("refinement wrapping a timed-out download")
            << DictationPipelineFailure::refinementFailed(
                   eptr(DictationPipelineFailure::modelDownloadTimedOut(QStringLiteral("Standard"))))
                   .description()
            << downloading;
        QTest::addRow("refinement wrapping a nested offline error")
            << DictationPipelineFailure::refinementFailed(
                   eptr(DictationPipelineFailure(
                       DictationPipelineError::parakeetModelDownloadFailed,
                       eptr(PinnedModelDownloader::NetworkError(QNetworkReply::NetworkSessionFailedError,
                                                                QStringLiteral("offline"))))))
                   .description()
            << downloading;
        QTest::addRow("refinement wrapping a generation error")
            << DictationPipelineFailure::refinementFailed(generic).description()
            << QStringLiteral("Couldn't refine — using your raw transcript. Your text stayed on your device.");
        QTest::addRow("refinement wrapping a refused download")
            << DictationPipelineFailure::refinementFailed(
                   eptr(
                       PinnedModelDownloader::NetworkError(QNetworkReply::ContentNotFoundError, QStringLiteral("404"))))
                   .description()
            << QStringLiteral("Couldn't refine — using your raw transcript. Your text stayed on your device.");
        QTest::addRow("stalled") << DictationPipelineFailure::modelDownloadStalled(QStringLiteral("Lite")).description()
                                 << QStringLiteral("The Lite download stalled. Click Retry download to try again. "
                                                   "Speech recognition still works without it.");
        QTest::addRow("timed out, empty name")
            << DictationPipelineFailure::modelDownloadTimedOut(QString()).description()
            << QStringLiteral("The  model download timed out — check your connection and click Retry download. Your "
                              "transcript stayed on your device; speech recognition still works without it.");
        QTest::addRow("parakeet unavailable")
            << DictationPipelineFailure::transcriberUnavailable(QStringLiteral("Parakeet")).description()
            << QStringLiteral("The Parakeet transcription engine is not ready. Re-open Quorvel to retry the model "
                              "load.");
        QTest::addRow("not initialized") << DictationPipelineFailure::notInitialized().description()
                                         << QStringLiteral("Still getting set up — give it a second and try again.");
        QTest::addRow("refinement timeout")
            << DictationPipelineFailure::refinementTimeout().description()
            << QStringLiteral("Refinement timed out. Try a shorter recording or switch to a faster Whisper model.");
        QTest::addRow("busy") << DictationPipelineFailure::busy().description()
                              << QStringLiteral("One thing at a time — let this dictation finish first.");
    }
    void errorDescriptions()
    {
        QFETCH(QString, description);
        QFETCH(QString, expected);
        QCOMPARE(description, expected);
    }

    void transientNetworkTest()
    {
        const auto eptr = [](auto e) { return std::make_exception_ptr(e); };
        QVERIFY(isTransientNetworkError(eptr(DictationPipelineFailure::modelDownloadStalled(QStringLiteral("x")))));
        QVERIFY(isTransientNetworkError(
            eptr(PinnedModelDownloader::NetworkError(QNetworkReply::HostNotFoundError, QStringLiteral("dns")))));
        QVERIFY(!isTransientNetworkError(eptr(std::runtime_error("x"))));
        QVERIFY(!isTransientNetworkError(nullptr));
        QVERIFY(isPipelineError(eptr(DictationPipelineFailure::busy()), DictationPipelineError::busy));
        QVERIFY(!isPipelineError(eptr(DictationPipelineFailure::busy()), DictationPipelineError::notInitialized));
    }
};

QTEST_GUILESS_MAIN(TestPipelineRules)
#include "tst_pipelinerules.moc"
