// The application's dictation path as it is composed for real (shared AudioEngine, coordinator,
// text injector over QClipboard, XTest and EWMH, hotkey controller over XInput 2 and key grabs).
// The recogniser is PocketSphinx with a grammar of a few sentences when it was built in, so the
// text that arrives is what was heard; otherwise a fixed sentence for any take that holds speech.
// Prints one line per event for e2e_dictation.sh:
//   recogniser: … | ready | status: … | recording | stopped | take: … | inject: <text> -> <class> |
//   clipboard: <text> | error: <line> | info: <line>

#include "SharedCore/coordinator/DictationCoordinator.h"
#include "SharedCore/coordinator/HotkeyController.h"
#include "SharedCore/coordinator/MainTask.h"
#include "SharedCore/coordinator/TextInjector.h"
#include "SharedCore/engines/DictationPipelineError.h"
#include "SharedCore/pipeline/DictationPipelineDriving.h"
#include "SharedCore/settings/VostrimaneSettings.h"
#include "support/Async.h"

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFile>

#include <algorithm>

#include <cmath>
#include <cstdio>

#ifdef QUORVEL_E2E_POCKETSPHINX
#include <pocketsphinx.h>
#endif

using namespace quorvel;

namespace {

void say(const QString &line)
{
    // Flushed after each line because stdout to a pipe or file is buffered in blocks, and a script
    // following the output would otherwise see events late.
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

#ifdef QUORVEL_E2E_POCKETSPHINX
/// PocketSphinx's US English model restricted to a grammar of the test's sentences.
class GrammarRecognizer
{
public:
    explicit GrammarRecognizer(const QStringList &sentences)
    {
        const QByteArray model = QByteArrayLiteral(QUORVEL_E2E_POCKETSPHINX_MODEL);
        cmd_ln_t *config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", (model + "/en-us").constData(), "-dict",
                                       (model + "/cmudict-en-us.dict").constData(), "-logfn", "/dev/null",
                                       // Captured silence is exact zeros, which the front end cannot
                                       // take; dithering as recorders do keeps it usable.
                                       "-dither", "yes", "-seed", "1", nullptr);
        // Every failure in here ends with a null decoder, which isUsable reports, so the caller
        // can fall back to the fixed sentence. The decoder keeps its own reference to the
        // configuration, so ours can be released right after ps_init.
        if (config)
            m_decoder = ps_init(config);
        cmd_ln_free_r(config);
        // The sentences become the alternatives of one public rule: "open the door" and "close it"
        // give "open the door | close it". They go in unescaped, so they must hold no characters
        // that mean something in JSGF.
        const QByteArray grammar =
            "#JSGF V1.0;\ngrammar dictation;\npublic <sentence> = " + sentences.join(QStringLiteral(" | ")).toUtf8() +
            ";\n";
        if (m_decoder && (ps_set_jsgf_string(m_decoder, "dictation", grammar.constData()) != 0 ||
                          ps_set_search(m_decoder, "dictation") != 0)) {
            ps_free(m_decoder);
            m_decoder = nullptr;
        }
    }
    ~GrammarRecognizer()
    {
        if (m_decoder)
            ps_free(m_decoder);
    }
    bool isUsable() const { return m_decoder != nullptr; }
    // Needs a usable decoder, as nothing here checks for null.
    QString recognize(const std::vector<float> &samples)
    {
        std::vector<int16> pcm(samples.size());
        // Clamping comes first because a sample beyond full scale would not fit into 16 bits: 1.5
        // becomes 32767, while 0.5 becomes 16383.
        for (size_t i = 0; i < samples.size(); ++i)
            pcm[i] = int16(std::clamp(samples[i], -1.0f, 1.0f) * 32767.0f);
        ps_start_utt(m_decoder);
        // The two flags ask for the search to run now and say that the buffer is the whole
        // utterance, so one call between start and end is enough.
        ps_process_raw(m_decoder, pcm.data(), pcm.size(), FALSE, TRUE);
        ps_end_utt(m_decoder);
        int32 score = 0;
        const char *hypothesis = ps_get_hyp(m_decoder, &score);
        // The hypothesis is null when nothing in the grammar matched, which gives an empty text
        // rather than an error. The string belongs to the decoder and is therefore copied.
        return hypothesis ? QString::fromUtf8(hypothesis) : QString();
    }

private:
    ps_decoder_t *m_decoder = nullptr;
};
#endif

/// Speech in, the recognised (or a known) sentence out; silence in, a transcription failure.
class SentencePipeline : public DictationPipelineDriving
{
public:
    QString sentence;
    std::chrono::milliseconds delay{0};
    // When left empty, any take loud enough yields the fixed sentence.
    std::function<QString(const std::vector<float> &)> recognize;

    bool isReady() const override { return true; }
    QString currentTranscription() const override { return m_current; }
    void setCurrentTranscription(const QString &t) override { m_current = t; }
    QString processedText() const override { return m_processed; }
    void setProcessedText(const QString &t) override { m_processed = t; }
    QString progressMessage() const override { return m_progress; }
    void setProgressMessage(const QString &m) override { m_progress = m; }
    std::optional<RefinementStyle> suggestedStyle() const override { return std::nullopt; }
    void setSuggestedStyle(std::optional<RefinementStyle>) override { }
    bool isExternalRefinementActive() const override { return false; }
    bool isGemmaLoaded() const override { return false; }
    std::optional<QString> refinementFallbackMessage() const override { return std::nullopt; }
    void setRefinementFallbackMessage(const std::optional<QString> &) override { }
    void setLastPersistedEntryID(const std::optional<QUuid> &) override { }
    QCoro::Task<void> initialize(bool, std::stop_token) override { co_return; }
    QCoro::Task<void> emptyAsyncHook() override { co_return; }
    QCoro::Task<void> processRecording(std::vector<float> samples, std::optional<TranscriptOrigin>, bool,
                                       std::stop_token stop) override
    {
        double sum = 0;
        for (float s : samples)
            sum += double(s) * s;
        // An empty take counts as silence instead of dividing by zero. For the samples 0.1 and
        // -0.1 the sum is 0.02, the mean 0.01 and the level 0.1.
        const double rms = samples.empty() ? 0 : std::sqrt(sum / double(samples.size()));
        say(QStringLiteral("take: %1 samples, rms %2").arg(samples.size()).arg(rms, 0, 'f', 4));
        if (const QString dump = qEnvironmentVariable("E2E_DUMP_DIR"); !dump.isEmpty()) {
            // Raw floats in the machine's own byte order, without a header. The counter moves only
            // when dumping is on, so the files are numbered from take1.f32.
            QFile out(dump + QStringLiteral("/take%1.f32").arg(++m_takes));
            if (out.open(QIODevice::WriteOnly))
                out.write(reinterpret_cast<const char *>(samples.data()), qint64(samples.size() * sizeof(float)));
        }
        // With a delay of zero the call runs to its end without suspending.
        if (delay.count() > 0) {
            auto wait = sleepCancellable(delay, stop);
            co_await wait;
        }
        // Silence is turned away before the recogniser sees it: a steady level of 0.002 fails,
        // 0.01 passes. The exception leaves the texts of the previous take in place.
        if (rms < 0.003)
            throw DictationPipelineFailure(DictationPipelineError::transcriptionFailed,
                                           std::make_exception_ptr(std::runtime_error("no speech in the take")));
        const QString text = recognize ? recognize(samples) : sentence;
        say(QStringLiteral("heard: ") + text);
        m_current = text;
        m_processed = text;
    }
    QCoro::Task<void> refineExternalText(QString, std::optional<RefinementStyle>) override { co_return; }
    QCoro::Task<void> updateLivePreview(std::vector<float>, int) override { co_return; }
    // Clears just the processed text; the current transcription stays.
    void cancel() override { m_processed.clear(); }
    // Beginning and ending both move the number, so no two sessions share one, although
    // updateLivePreview produces nothing here.
    int beginLivePreviewSession() override { return ++m_session; }
    void endLivePreviewSession() override { ++m_session; }

private:
    QString m_current, m_processed, m_progress;
    int m_session = 0;
    int m_takes = 0;
};

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quorvel"));
    SentencePipeline pipeline;
    pipeline.sentence = qEnvironmentVariable("E2E_SENTENCE", QStringLiteral("Quorvel puts the words where you type."));
    // An unset or non-numeric variable reads as 0, which means no delay.
    pipeline.delay = std::chrono::milliseconds(qEnvironmentVariableIntValue("E2E_PROCESS_DELAY_MS"));
#ifdef QUORVEL_E2E_POCKETSPHINX
    GrammarRecognizer recognizer(qEnvironmentVariable("E2E_GRAMMAR").split(QLatin1Char('|'), Qt::SkipEmptyParts));
    // A non-empty E2E_SCRIPTED forces the fixed sentence even when the decoder works. The lambda
    // refers to the local recogniser, which lives until main returns and so through the whole
    // event loop.
    if (recognizer.isUsable() && qEnvironmentVariableIsEmpty("E2E_SCRIPTED"))
        pipeline.recognize = [&recognizer](const std::vector<float> &samples) { return recognizer.recognize(samples); };
#endif
    say(pipeline.recognize ? QStringLiteral("recogniser: pocketsphinx") : QStringLiteral("recogniser: scripted"));
    // The provider hands out a reference to the local pipeline, which is valid just as long as
    // main runs. It is installed before main first asks for the coordinator.
    DictationCoordinator::setDefaultPipeline([&pipeline]() -> DictationPipelineDriving & { return pipeline; });

    VostrimaneSettings &settings = VostrimaneSettings::shared();
    settings.setSoundCuesEnabled(false);
    settings.setSilenceAutoStop(SilenceAutoStop::off);

    DictationCoordinator &coordinator = DictationCoordinator::shared();
    // The original function is copied before it is replaced. Calling coordinator.injectText from
    // within the wrapper would call the wrapper itself without end.
    auto paste = coordinator.injectText;
    coordinator.injectText = [paste](const QString &text, const std::optional<RunningApplication> &target) {
        // Both values go into one arg call, so a "%2" inside the dictated text is printed as it
        // stands and not replaced by the window class. Printing before the paste puts this line
        // ahead of the clipboard change that the paste causes.
        say(QStringLiteral("inject: %1 -> %2")
                .arg(text, target && target->bundleIdentifier ? *target->bundleIdentifier : QStringLiteral("none")));
        paste(text, target);
    };
    QObject::connect(&coordinator, &DictationCoordinator::isRecordingChanged, &app,
                     [](bool on) { say(on ? QStringLiteral("recording") : QStringLiteral("stopped")); });
    QObject::connect(&coordinator, &DictationCoordinator::lastErrorChanged, &app, [&coordinator] {
        // The signal also comes when the error is cleared; the value is then empty and no line is
        // printed.
        if (coordinator.lastError())
            say(QStringLiteral("error: ") + *coordinator.lastError());
    });
    QObject::connect(&coordinator, &DictationCoordinator::infoMessageChanged, &app, [&coordinator] {
        if (coordinator.infoMessage())
            say(QStringLiteral("info: ") + *coordinator.infoMessage());
    });
    // Reports every change of the clipboard, whoever made it. Content without text prints an empty
    // value.
    QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, &app,
                     [] { say(QStringLiteral("clipboard: ") + QGuiApplication::clipboard()->text()); });

    HotkeyController &hotkeys = HotkeyController::shared();
    // The hotkeys are registered after the signals are connected, so the first key press is
    // already reported.
    hotkeys.registerHotkeys();
    if (!hotkeys.statusMessage().isEmpty())
        say(QStringLiteral("status: ") + hotkeys.statusMessage());
    say(QStringLiteral("trusted: %1").arg(TextInjector::shared().isAccessibilityTrusted(false) ? "yes" : "no"));
    // Printed last, when the connections and hotkeys are in place, so a script can wait for this
    // line before it sends keys. Keys that arrive before exec starts wait in the event queue.
    say(QStringLiteral("ready"));
    return app.exec();
}
