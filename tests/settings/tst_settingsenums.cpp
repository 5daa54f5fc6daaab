#include "SharedCore/model/LLMModel.h"
#include "SharedCore/model/RefinementStyle.h"
#include "SharedCore/model/SilenceAutoStop.h"
#include "SharedCore/model/TranscriptionEngine.h"
#include "SharedCore/model/TranscriptionLanguage.h"
#include "SharedCore/model/TranscriptionOutput.h"
#include "SharedCore/model/WhisperModel.h"

#include <QSet>
#include <QTest>

using namespace quorvel;

namespace {
// Every case's raw value constructs that case again, and the raw values are distinct.
template <typename E> void checkRoundTrip(int expectedCount)
{
    const auto cases = allCases<E>();
    QCOMPARE(cases.size(), expectedCount);
    QSet<QString> seen;
    for (const E value : cases) {
        const QString raw = rawValue(value);
        QVERIFY(!seen.contains(raw));
        seen.insert(raw);
        QCOMPARE(fromRaw<E>(raw), std::optional<E>(value));
        QCOMPARE(enumFromJson<E>(enumToJson(value)), value);
        QVERIFY(!displayName(value).isEmpty());
    }
}
} // namespace

class TestSettingsEnums : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void everyCaseRoundTrips()
    {
        checkRoundTrip<TranscriptionEngine>(2);
        checkRoundTrip<WhisperModel>(6);
        checkRoundTrip<LLMModel>(6);
        checkRoundTrip<TranscriptionLanguage>(15);
        checkRoundTrip<TranscriptionOutput>(2);
        checkRoundTrip<SilenceAutoStop>(4);
        checkRoundTrip<RefinementStyle>(10);
    }

    void rawValuesMatchExactly()
    {
        QVERIFY(!fromRaw<TranscriptionEngine>(QStringLiteral("Parakeet")));
        QVERIFY(!fromRaw<RefinementStyle>(QStringLiteral("Polished")));
        QVERIFY(!fromRaw<TranscriptionLanguage>(QStringLiteral("EN")));
        QVERIFY(!fromRaw<TranscriptionLanguage>(QStringLiteral(" en")));
        QCOMPARE(fromRaw<TranscriptionLanguage>(QStringLiteral("en")), TranscriptionLanguage::english);
        QCOMPARE(fromRaw<RefinementStyle>(QStringLiteral("polished")), RefinementStyle::polished);
        QCOMPARE(rawValue(WhisperModel::largeV3Turbo), QStringLiteral("openai_whisper-large-v3-v20240930_turbo"));
        QCOMPARE(rawValue(TranscriptionOutput::translateToEnglish), QStringLiteral("translate_to_english"));
        QCOMPARE(rawValue(RefinementStyle::academicAbstract), QStringLiteral("academicAbstract"));
    }

    void jsonCoding()
    {
        QVERIFY_THROWS_EXCEPTION(json::DecodingError, enumFromJson<LLMModel>(QJsonValue(QStringLiteral("qwen3_0_6b"))));
        QVERIFY_THROWS_EXCEPTION(json::DecodingError, enumFromJson<LLMModel>(QJsonValue(3)));
        QCOMPARE(enumToJson(LLMModel::smolLM_135m), QJsonValue(QStringLiteral("smolLM_135M_4bit")));
        QCOMPARE(enumFromJson<LLMModel>(QJsonValue(QStringLiteral("qwen3_0_6b_4bit"))), LLMModel::qwen3_0_6b);
    }

    void whisperVariants()
    {
        QCOMPARE(allWhisperVariants(), allCases<WhisperModel>());
        QCOMPARE(modelIdentifierCandidates(WhisperModel::largeV3Turbo).size(), 4);
        QCOMPARE(modelIdentifierCandidates(WhisperModel::largeV3Turbo).at(3),
                 QStringLiteral("openai_whisper-large-v3_turbo"));
        QCOMPARE(modelIdentifierCandidates(WhisperModel::base), QStringList{QStringLiteral("openai_whisper-base")});
        QVERIFY(isEnglishOnly(WhisperModel::distilLargeV3));
        QVERIFY(!isEnglishOnly(WhisperModel::largeV3Turbo));
        QCOMPARE(approximateDownloadBytes(WhisperModel::medium), qint64(1'500'000'000));
        QCOMPARE(sizeDescription(WhisperModel::distilLargeV3), QStringLiteral("~756 MB"));
    }

    void languageSupport()
    {
        const auto languages = allCases<TranscriptionLanguage>();
        for (int i = 0; i < languages.size(); ++i)
            QCOMPARE(isParakeetSupported(languages.at(i)), i < 9);
    }

    void silenceIntervals()
    {
        QCOMPARE(silenceSeconds(SilenceAutoStop::off), std::nullopt);
        QCOMPARE(silenceSeconds(SilenceAutoStop::relaxed), std::optional<double>(2.5));
        QCOMPARE(silenceSeconds(SilenceAutoStop::balanced), std::optional<double>(1.5));
        QCOMPARE(silenceSeconds(SilenceAutoStop::quick), std::optional<double>(0.8));
    }

    void styleTexts()
    {
        QVERIFY(previewExamples(RefinementStyle::custom).isEmpty());
        QCOMPARE(previewExamples(RefinementStyle::polished).size(), 2);
        for (const auto style : allCases<RefinementStyle>())
            if (style != RefinementStyle::custom && style != RefinementStyle::polished)
                QCOMPARE(previewExamples(style).size(), 1);
        QCOMPARE(previewExamples(RefinementStyle::email).first().second,
                 QStringLiteral("Hi,\n\nCould you send me the report when you get a chance?\n\nThanks!"));
        QCOMPARE(systemImage(RefinementStyle::codeComment), QStringLiteral("chevron.left.forwardslash.chevron.right"));
        QCOMPARE(displayName(RefinementStyle::custom), QStringLiteral("Custom…"));
    }

    void modelTiers()
    {
        QCOMPARE(approximateResidentMemoryBytes(LLMModel::gemma4E4B), qint64(3'006'477'107));
        for (const auto model : allCases<LLMModel>()) {
            QCOMPARE(approximateResidentMemoryBytes(model), qint64(approximateResidentMemoryGB(model) * 1073741824.0));
            QCOMPARE(usesGenerationGuards(model), !isLargeDownload(model));
        }
        QVERIFY(isLargeDownload(LLMModel::gemma4E2B));
        QVERIFY(!isLargeDownload(LLMModel::qwen2_5_1_5b));
        QCOMPARE(thinkingSuppressionInstruction(LLMModel::qwen3_0_6b),
                 std::optional<QString>(QStringLiteral("/no_think")));
        QCOMPARE(thinkingSuppressionInstruction(LLMModel::qwen2_5_0_5b), std::nullopt);
        QCOMPARE(minimumDiskSpaceGB(LLMModel::qwen2_5_0_5b), 0.7);
    }

    // Every text the settings and the windows show for a case, exactly.
    void displayTexts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::addRow("TranscriptionEngine::parakeet displayName")
            << displayName(TranscriptionEngine::parakeet) << QStringLiteral("Parakeet");
        QTest::addRow("TranscriptionEngine::parakeet summary")
            << summary(TranscriptionEngine::parakeet)
            << QStringLiteral("Fastest and most accurate for English. Runs on this computer's processor. Covers 25 "
                              "European languages with auto-detection.");
        QTest::addRow("TranscriptionEngine::whisper displayName")
            << displayName(TranscriptionEngine::whisper) << QStringLiteral("Whisper");
        QTest::addRow("TranscriptionEngine::whisper summary")
            << summary(TranscriptionEngine::whisper)
            << QStringLiteral("Widest language coverage (99 languages including Tamil, Hindi, Arabic). Higher latency "
                              "and memory footprint.");
        QTest::addRow("WhisperModel::tiny displayName") << displayName(WhisperModel::tiny) << QStringLiteral("Tiny");
        QTest::addRow("WhisperModel::tiny sizeDescription")
            << sizeDescription(WhisperModel::tiny) << QStringLiteral("~150 MB");
        QTest::addRow("WhisperModel::base displayName") << displayName(WhisperModel::base) << QStringLiteral("Base");
        QTest::addRow("WhisperModel::base sizeDescription")
            << sizeDescription(WhisperModel::base) << QStringLiteral("~290 MB");
        QTest::addRow("WhisperModel::small displayName") << displayName(WhisperModel::small) << QStringLiteral("Small");
        QTest::addRow("WhisperModel::small sizeDescription")
            << sizeDescription(WhisperModel::small) << QStringLiteral("~580 MB");
        QTest::addRow("WhisperModel::medium displayName")
            << displayName(WhisperModel::medium) << QStringLiteral("Medium");
        QTest::addRow("WhisperModel::medium sizeDescription")
            << sizeDescription(WhisperModel::medium) << QStringLiteral("~1.5 GB");
        QTest::addRow("WhisperModel::largeV3Turbo displayName")
            << displayName(WhisperModel::largeV3Turbo) << QStringLiteral("Large v3 Turbo (Multilingual)");
        QTest::addRow("WhisperModel::largeV3Turbo sizeDescription")
            << sizeDescription(WhisperModel::largeV3Turbo) << QStringLiteral("~810 MB");
        QTest::addRow("WhisperModel::distilLargeV3 displayName")
            << displayName(WhisperModel::distilLargeV3) << QStringLiteral("Distil Large v3 (English)");
        QTest::addRow("WhisperModel::distilLargeV3 sizeDescription")
            << sizeDescription(WhisperModel::distilLargeV3) << QStringLiteral("~756 MB");
        QTest::addRow("LLMModel::gemma4E2B displayName")
            << displayName(LLMModel::gemma4E2B) << QStringLiteral("Standard");
        QTest::addRow("LLMModel::gemma4E2B speedLabel") << speedLabel(LLMModel::gemma4E2B) << QStringLiteral("Fast");
        QTest::addRow("LLMModel::gemma4E2B architectureName")
            << architectureName(LLMModel::gemma4E2B) << QStringLiteral("Gemma 2B");
        QTest::addRow("LLMModel::gemma4E2B sizeDescription")
            << sizeDescription(LLMModel::gemma4E2B) << QStringLiteral("~3.6 GB · 6 GB RAM");
        QTest::addRow("LLMModel::gemma4E4B displayName")
            << displayName(LLMModel::gemma4E4B) << QStringLiteral("Enhanced");
        QTest::addRow("LLMModel::gemma4E4B speedLabel") << speedLabel(LLMModel::gemma4E4B) << QStringLiteral("Quality");
        QTest::addRow("LLMModel::gemma4E4B architectureName")
            << architectureName(LLMModel::gemma4E4B) << QStringLiteral("Gemma 4B");
        QTest::addRow("LLMModel::gemma4E4B sizeDescription")
            << sizeDescription(LLMModel::gemma4E4B) << QStringLiteral("~5.2 GB · 8 GB RAM");
        QTest::addRow("LLMModel::qwen3_0_6b displayName")
            << displayName(LLMModel::qwen3_0_6b) << QStringLiteral("Lite (Qwen3)");
        QTest::addRow("LLMModel::qwen3_0_6b speedLabel")
            << speedLabel(LLMModel::qwen3_0_6b) << QStringLiteral("Lite (Qwen3)");
        QTest::addRow("LLMModel::qwen3_0_6b architectureName")
            << architectureName(LLMModel::qwen3_0_6b) << QStringLiteral("Qwen3 0.6B");
        QTest::addRow("LLMModel::qwen3_0_6b sizeDescription")
            << sizeDescription(LLMModel::qwen3_0_6b) << QStringLiteral("~350 MB · 1 GB RAM");
        QTest::addRow("LLMModel::qwen2_5_0_5b displayName")
            << displayName(LLMModel::qwen2_5_0_5b) << QStringLiteral("Lite (Qwen2.5 0.5B)");
        QTest::addRow("LLMModel::qwen2_5_0_5b speedLabel")
            << speedLabel(LLMModel::qwen2_5_0_5b) << QStringLiteral("Lite (Qwen2.5 0.5B)");
        QTest::addRow("LLMModel::qwen2_5_0_5b architectureName")
            << architectureName(LLMModel::qwen2_5_0_5b) << QStringLiteral("Qwen2.5 0.5B");
        QTest::addRow("LLMModel::qwen2_5_0_5b sizeDescription")
            << sizeDescription(LLMModel::qwen2_5_0_5b) << QStringLiteral("~350 MB · 1 GB RAM");
        QTest::addRow("LLMModel::smolLM_135m displayName")
            << displayName(LLMModel::smolLM_135m) << QStringLiteral("Ultra Lite");
        QTest::addRow("LLMModel::smolLM_135m speedLabel")
            << speedLabel(LLMModel::smolLM_135m) << QStringLiteral("Ultra Lite");
        QTest::addRow("LLMModel::smolLM_135m architectureName")
            << architectureName(LLMModel::smolLM_135m) << QStringLiteral("SmolLM 135M");
        QTest::addRow("LLMModel::smolLM_135m sizeDescription")
            << sizeDescription(LLMModel::smolLM_135m) << QStringLiteral("~75 MB · 0.5 GB RAM");
        QTest::addRow("LLMModel::qwen2_5_1_5b displayName")
            << displayName(LLMModel::qwen2_5_1_5b) << QStringLiteral("Lite");
        QTest::addRow("LLMModel::qwen2_5_1_5b speedLabel")
            << speedLabel(LLMModel::qwen2_5_1_5b) << QStringLiteral("Lite");
        QTest::addRow("LLMModel::qwen2_5_1_5b architectureName")
            << architectureName(LLMModel::qwen2_5_1_5b) << QStringLiteral("Qwen2.5 1.5B");
        QTest::addRow("LLMModel::qwen2_5_1_5b sizeDescription")
            << sizeDescription(LLMModel::qwen2_5_1_5b) << QStringLiteral("~880 MB · 2 GB RAM");
        QTest::addRow("LLMModel::gemma4E2B speedDescription")
            << speedDescription(LLMModel::gemma4E2B)
            << QStringLiteral("Quicker refinement, great for everyday dictation");
        QTest::addRow("LLMModel::gemma4E2B summary")
            << summary(LLMModel::gemma4E2B)
            << QStringLiteral("Fast, lightweight refinement. Great for everyday dictation on this computer.");
        QTest::addRow("LLMModel::gemma4E4B speedDescription")
            << speedDescription(LLMModel::gemma4E4B) << QStringLiteral("Higher-quality refinement, noticeably slower");
        QTest::addRow("LLMModel::gemma4E4B summary")
            << summary(LLMModel::gemma4E4B)
            << QStringLiteral("Higher-fidelity rewrites with better tone control. Recommended for desktop computers.");
        QTest::addRow("LLMModel::qwen3_0_6b speedDescription")
            << speedDescription(LLMModel::qwen3_0_6b) << QStringLiteral("Fast, lightweight refinement");
        QTest::addRow("LLMModel::qwen3_0_6b summary")
            << summary(LLMModel::qwen3_0_6b)
            << QStringLiteral("Fast, lightweight on-device refinement. Trained on 36 trillion tokens (Apr 2025).");
        QTest::addRow("LLMModel::qwen2_5_0_5b speedDescription")
            << speedDescription(LLMModel::qwen2_5_0_5b)
            << QStringLiteral("Fast, lightweight refinement — smallest download");
        QTest::addRow("LLMModel::qwen2_5_0_5b summary")
            << summary(LLMModel::qwen2_5_0_5b)
            << QStringLiteral("Fast, lightweight on-device refinement — the smallest download, runs on most computers. "
                              "Great for punctuation, capitalization, and paragraph cleanup.");
        QTest::addRow("LLMModel::smolLM_135m speedDescription")
            << speedDescription(LLMModel::smolLM_135m)
            << QStringLiteral("Basic punctuation and capitalization cleanup only");
        QTest::addRow("LLMModel::smolLM_135m summary")
            << summary(LLMModel::smolLM_135m)
            << QStringLiteral(
                   "Basic cleanup only — fixes punctuation and capitalization. Limited restructuring capability.");
        QTest::addRow("LLMModel::qwen2_5_1_5b speedDescription")
            << speedDescription(LLMModel::qwen2_5_1_5b)
            << QStringLiteral("Fast, lightweight refinement — smaller download, clean across all styles");
        QTest::addRow("LLMModel::qwen2_5_1_5b summary")
            << summary(LLMModel::qwen2_5_1_5b)
            << QStringLiteral("Fast, lightweight on-device refinement — a smaller, quicker download than Standard that "
                              "stays clean across every refinement style. Runs on every supported computer.");
        QTest::addRow("TranscriptionLanguage::auto displayName")
            << displayName(TranscriptionLanguage::auto_) << QStringLiteral("Auto-detect");
        QTest::addRow("TranscriptionLanguage::english displayName")
            << displayName(TranscriptionLanguage::english) << QStringLiteral("English");
        QTest::addRow("TranscriptionLanguage::spanish displayName")
            << displayName(TranscriptionLanguage::spanish) << QStringLiteral("Spanish");
        QTest::addRow("TranscriptionLanguage::french displayName")
            << displayName(TranscriptionLanguage::french) << QStringLiteral("French");
        QTest::addRow("TranscriptionLanguage::german displayName")
            << displayName(TranscriptionLanguage::german) << QStringLiteral("German");
        QTest::addRow("TranscriptionLanguage::italian displayName")
            << displayName(TranscriptionLanguage::italian) << QStringLiteral("Italian");
        QTest::addRow("TranscriptionLanguage::portuguese displayName")
            << displayName(TranscriptionLanguage::portuguese) << QStringLiteral("Portuguese");
        QTest::addRow("TranscriptionLanguage::dutch displayName")
            << displayName(TranscriptionLanguage::dutch) << QStringLiteral("Dutch");
        QTest::addRow("TranscriptionLanguage::russian displayName")
            << displayName(TranscriptionLanguage::russian) << QStringLiteral("Russian");
        QTest::addRow("TranscriptionLanguage::chinese displayName")
            << displayName(TranscriptionLanguage::chinese) << QStringLiteral("Chinese");
        QTest::addRow("TranscriptionLanguage::japanese displayName")
            << displayName(TranscriptionLanguage::japanese) << QStringLiteral("Japanese");
        QTest::addRow("TranscriptionLanguage::korean displayName")
            << displayName(TranscriptionLanguage::korean) << QStringLiteral("Korean");
        QTest::addRow("TranscriptionLanguage::arabic displayName")
            << displayName(TranscriptionLanguage::arabic) << QStringLiteral("Arabic");
        QTest::addRow("TranscriptionLanguage::hindi displayName")
            << displayName(TranscriptionLanguage::hindi) << QStringLiteral("Hindi");
        QTest::addRow("TranscriptionLanguage::tamil displayName")
            << displayName(TranscriptionLanguage::tamil) << QStringLiteral("Tamil");
        QTest::addRow("TranscriptionOutput::originalLanguage displayName")
            << displayName(TranscriptionOutput::originalLanguage) << QStringLiteral("Original language (Tamil script)");
        QTest::addRow("TranscriptionOutput::translateToEnglish displayName")
            << displayName(TranscriptionOutput::translateToEnglish) << QStringLiteral("Translate to English");
        QTest::addRow("SilenceAutoStop::off displayName") << displayName(SilenceAutoStop::off) << QStringLiteral("Off");
        QTest::addRow("SilenceAutoStop::off summary")
            << summary(SilenceAutoStop::off) << QStringLiteral("Recording continues until you click Stop.");
        QTest::addRow("SilenceAutoStop::relaxed displayName")
            << displayName(SilenceAutoStop::relaxed) << QStringLiteral("Relaxed");
        QTest::addRow("SilenceAutoStop::relaxed summary")
            << summary(SilenceAutoStop::relaxed) << QStringLiteral("Stops after about 2.5 seconds of silence.");
        QTest::addRow("SilenceAutoStop::balanced displayName")
            << displayName(SilenceAutoStop::balanced) << QStringLiteral("Balanced");
        QTest::addRow("SilenceAutoStop::balanced summary")
            << summary(SilenceAutoStop::balanced) << QStringLiteral("Stops after about 1.5 seconds of silence.");
        QTest::addRow("SilenceAutoStop::quick displayName")
            << displayName(SilenceAutoStop::quick) << QStringLiteral("Quick");
        QTest::addRow("SilenceAutoStop::quick summary")
            << summary(SilenceAutoStop::quick) << QStringLiteral("Stops after about 0.8 seconds of silence.");
        QTest::addRow("RefinementStyle::polished displayName")
            << displayName(RefinementStyle::polished) << QStringLiteral("Polished");
        QTest::addRow("RefinementStyle::polished systemImage")
            << systemImage(RefinementStyle::polished) << QStringLiteral("sparkles");
        QTest::addRow("RefinementStyle::polished summary")
            << summary(RefinementStyle::polished)
            << QStringLiteral("Natural, fluent prose. Fix transcription errors, remove fillers, reshape sentences.");
        QTest::addRow("RefinementStyle::socialPost displayName")
            << displayName(RefinementStyle::socialPost) << QStringLiteral("Social Post");
        QTest::addRow("RefinementStyle::socialPost systemImage")
            << systemImage(RefinementStyle::socialPost) << QStringLiteral("bubble.left");
        QTest::addRow("RefinementStyle::socialPost summary")
            << summary(RefinementStyle::socialPost)
            << QStringLiteral("Punchy, emoji-friendly text under 280 characters for social media.");
        QTest::addRow("RefinementStyle::email displayName")
            << displayName(RefinementStyle::email) << QStringLiteral("Email");
        QTest::addRow("RefinementStyle::email systemImage")
            << systemImage(RefinementStyle::email) << QStringLiteral("envelope");
        QTest::addRow("RefinementStyle::email summary")
            << summary(RefinementStyle::email)
            << QStringLiteral("Rewritten as the body of a polite professional email.");
        QTest::addRow("RefinementStyle::concise displayName")
            << displayName(RefinementStyle::concise) << QStringLiteral("Concise");
        QTest::addRow("RefinementStyle::concise systemImage")
            << systemImage(RefinementStyle::concise) << QStringLiteral("scissors");
        QTest::addRow("RefinementStyle::concise summary")
            << summary(RefinementStyle::concise)
            << QStringLiteral("Tighter and shorter. Drop hedging, redundancy, and filler.");
        QTest::addRow("RefinementStyle::bullets displayName")
            << displayName(RefinementStyle::bullets) << QStringLiteral("Bullet points");
        QTest::addRow("RefinementStyle::bullets systemImage")
            << systemImage(RefinementStyle::bullets) << QStringLiteral("list.bullet");
        QTest::addRow("RefinementStyle::bullets summary")
            << summary(RefinementStyle::bullets) << QStringLiteral("Reorganized as a clean bulleted list.");
        QTest::addRow("RefinementStyle::meetingNotes displayName")
            << displayName(RefinementStyle::meetingNotes) << QStringLiteral("Meeting Notes");
        QTest::addRow("RefinementStyle::meetingNotes systemImage")
            << systemImage(RefinementStyle::meetingNotes) << QStringLiteral("checklist");
        QTest::addRow("RefinementStyle::meetingNotes summary")
            << summary(RefinementStyle::meetingNotes)
            << QStringLiteral(
                   "Polished prose that keeps who said what — clean, natural writing with speaker attribution.");
        QTest::addRow("RefinementStyle::verbatim displayName")
            << displayName(RefinementStyle::verbatim) << QStringLiteral("Verbatim (cleanup only)");
        QTest::addRow("RefinementStyle::verbatim systemImage")
            << systemImage(RefinementStyle::verbatim) << QStringLiteral("text.alignleft");
        QTest::addRow("RefinementStyle::verbatim summary")
            << summary(RefinementStyle::verbatim)
            << QStringLiteral("Punctuation and capitalization fixes; preserve every word.");
        QTest::addRow("RefinementStyle::custom displayName")
            << displayName(RefinementStyle::custom) << QStringLiteral("Custom…");
        QTest::addRow("RefinementStyle::custom systemImage")
            << systemImage(RefinementStyle::custom) << QStringLiteral("slider.horizontal.3");
        QTest::addRow("RefinementStyle::custom summary")
            << summary(RefinementStyle::custom) << QStringLiteral("Use your own instruction.");
        QTest::addRow("RefinementStyle::codeComment displayName")
            << displayName(RefinementStyle::codeComment) << QStringLiteral("Code Comment");
        QTest::addRow("RefinementStyle::codeComment systemImage")
            << systemImage(RefinementStyle::codeComment) << QStringLiteral("chevron.left.forwardslash.chevron.right");
        QTest::addRow("RefinementStyle::codeComment summary")
            << summary(RefinementStyle::codeComment)
            << QStringLiteral("Formats dictation as a Swift doc-comment block (/// style).");
        QTest::addRow("RefinementStyle::academicAbstract displayName")
            << displayName(RefinementStyle::academicAbstract) << QStringLiteral("Academic Abstract");
        QTest::addRow("RefinementStyle::academicAbstract systemImage")
            << systemImage(RefinementStyle::academicAbstract) << QStringLiteral("graduationcap");
        QTest::addRow("RefinementStyle::academicAbstract summary")
            << summary(RefinementStyle::academicAbstract)
            << QStringLiteral("Formal, third-person, passive-voice academic prose.");
    }
    void displayTexts()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(text, expected);
    }

    void downloadSizeTexts_data()
    {
        QTest::addColumn<LLMModel>("model");
        QTest::addColumn<QString>("size");
        QTest::addColumn<QString>("message");
        QTest::addRow("gemma E2B") << LLMModel::gemma4E2B << QStringLiteral("≈3.6 GB")
                                   << QStringLiteral(
                                          "Downloading the Standard model (Gemma 2B, ≈3.6 GB) — first-time setup…");
        QTest::addRow("gemma E4B") << LLMModel::gemma4E4B << QStringLiteral("≈5.2 GB")
                                   << QStringLiteral(
                                          "Downloading the Enhanced model (Gemma 4B, ≈5.2 GB) — first-time setup…");
        QTest::addRow("qwen3") << LLMModel::qwen3_0_6b << QStringLiteral("≈350 MB")
                               << QStringLiteral(
                                      "Downloading the Lite (Qwen3) model (Qwen3 0.6B, ≈350 MB) — first-time setup…");
        QTest::addRow("qwen 0.5B") << LLMModel::qwen2_5_0_5b << QStringLiteral("≈350 MB")
                                   << QStringLiteral(
                                          "Downloading the Lite (Qwen2.5 0.5B) model (Qwen2.5 0.5B, ≈350 MB) — "
                                          "first-time setup…");
        QTest::addRow("smol") << LLMModel::smolLM_135m << QStringLiteral("≈75 MB")
                              << QStringLiteral(
                                     "Downloading the Ultra Lite model (SmolLM 135M, ≈75 MB) — first-time setup…");
        QTest::addRow("qwen 1.5B") << LLMModel::qwen2_5_1_5b << QStringLiteral("≈880 MB")
                                   << QStringLiteral(
                                          "Downloading the Lite model (Qwen2.5 1.5B, ≈880 MB) — first-time setup…");
    }
    void downloadSizeTexts()
    {
        QFETCH(LLMModel, model);
        QFETCH(QString, size);
        QFETCH(QString, message);
        QCOMPARE(approximateDownloadSizeDescription(model), size);
        QCOMPARE(firstPaintDownloadMessage(model), message);
    }
};

QTEST_GUILESS_MAIN(TestSettingsEnums)
#include "tst_settingsenums.moc"
