/*
 * Checks the settings screen from its plain text and sizing rules up to the view model that the
 * panes read. The rule functions are called directly, many of them from data tables, while the
 * view model is built over a fresh settings store and an environment of callbacks, so a test
 * chooses memory, disk space, busy state and desktop. Reload requests normally end up in a list of
 * labels; one test leaves that hook out and goes through the real deferred reload. For polled
 * values such as the busy flag or the paste way, a test changes its variable and calls
 * refreshSystemState before looking at the model.
 */
#include "SharedCore/model/SettingsEnums.h"
#include "SharedCore/settings/DeferredModelReload.h"
#include "SharedCore/settings/VostrimaneSettings.h"
#include "SharedCore/settingsui/SettingsRules.h"
#include "SharedCore/settingsui/SettingsViewModel.h"
#include "SharedCore/settingsui/VocabularyTermEditor.h"
#include "SharedCore/history/VocabularyTerm.h"
#include "SharedCore/shell/LaunchAtLoginManager.h"
#include "SharedCore/shell/MacWindowRouter.h"
#include "platform/defaults/UserDefaults.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

using namespace quorvel;
using namespace quorvel::SettingsRules;

// The coordinator's two published flags, as the deferred reload follows them.
class FakeDictation : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isRecording MEMBER isRecording NOTIFY changed)
    Q_PROPERTY(bool isProcessing MEMBER isProcessing NOTIFY changed)
public:
    // MEMBER makes the property read this field directly. A plain assignment does not emit the
    // notify signal, so tests change the flags through set().
    bool isRecording = false;
    bool isProcessing = false;
    // Assigns both flags before the one signal, so a listener cannot see a half-made change. That
    // matters for the step from recording to processing: set(false, true) passes through no idle
    // moment that could release a waiting reload.
    void set(bool recording, bool processing)
    {
        isRecording = recording;
        isProcessing = processing;
        Q_EMIT changed();
    }
Q_SIGNALS:
    // Serves as notify signal for both properties, so a listener has to read both flags again. It
    // is emitted even when the values stay the same.
    void changed();
};

// Qt Test runs the private slots as tests, and a slot whose name ends in _data fills the table for
// the slot of the same name without the ending. The store, settings and label list are members
// because makeModel and the checks share them; the models themselves are local to a test and so
// are gone before init() replaces the settings under them.
class TestSettingsRules : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // Declared before m_settings, which is built on it: members are destroyed in reverse order, so
    // the settings go first at the end as well.
    std::unique_ptr<UserDefaults> m_defaults;
    std::unique_ptr<VostrimaneSettings> m_settings;
    // Labels passed to requestReload, in the order of the calls. Tests compare the whole list, so
    // an extra or swapped request fails too.
    QStringList m_reloads;

    // Builds a view model on the current m_settings with an idle machine of 16 GiB memory and 100
    // GiB free disk unless told otherwise. A test passes adjust to replace single callbacks or add
    // optional ones; callbacks that stay unset are themselves a case, as hudPosition shows.
    std::unique_ptr<SettingsViewModel> makeModel(double ram = 16, std::optional<double> disk = 100.0,
                                                 const std::function<void(SettingsViewModel::Environment &)> &adjust = {})
    {
        // Static, so that these helpers outlive the models that are handed them. They are shared
        // by the tests that call makeModel, and hence must not carry state that a test depends on.
        static LoginItemService service(QStringLiteral("com.quorvel.SettingsTest"), QString());
        static LaunchAtLoginManager login(service, {});
        // A reload that finishes at once and loads nothing. Model changes are observed through
        // requestReload instead.
        static DeferredModelReload reload([]() -> QCoro::Task<void> { co_return; });
        SettingsViewModel::Environment environment;
        // Captured by value: the callbacks live on in the model after this function and its
        // parameters are gone.
        environment.physicalMemoryGiB = [ram] { return ram; };
        environment.freeDiskGiB = [disk] { return disk; };
        environment.isBusy = [] { return false; };
        // With this hook set, a reload request is just written down, also while the environment
        // says busy. The waiting itself is covered by modelChangeWaitsForTheRunningTake.
        environment.requestReload = [this](const QString &label) { m_reloads << label; };
        environment.clearHistory = [] {};
        environment.purgeHistory = [](qint64) {};
        // Runs after the defaults so that it can override them. The default argument is an empty
        // std::function, and calling that would throw, hence the check.
        if (adjust)
            adjust(environment);
        return std::make_unique<SettingsViewModel>(*m_settings, reload, login, environment);
    }

private Q_SLOTS:
    // Qt Test calls this before each test function and again before each data row, so rows cannot
    // see words or shortcuts stored by the row before.
    void init()
    {
        // The order matters: the settings go before the store they were built on, and the file is
        // removed after both, so that anything written during destruction is removed as well and
        // the new store starts without old values.
        m_settings.reset();
        m_defaults.reset();
        QFile::remove(m_dir.filePath(QStringLiteral("defaults.json")));
        m_defaults = std::make_unique<UserDefaults>(m_dir.filePath(QStringLiteral("defaults.json")));
        m_settings = std::make_unique<VostrimaneSettings>(*m_defaults, m_defaults.get(), 16.0);
        m_reloads.clear();
    }

    // Raw names are matched exactly. A capital letter or a trailing space gives no category
    // instead of a near match, which is what lets selectCategory ignore an unknown name.
    void categories()
    {
        QCOMPARE(categoryFromRaw(QStringLiteral("triggers")), std::optional(SettingsCategory::triggers));
        QCOMPARE(categoryFromRaw(QStringLiteral("Triggers")), std::nullopt);
        QCOMPARE(categoryFromRaw(QStringLiteral("triggers ")), std::nullopt);
        QCOMPARE(allCategories().size(), 5);
        // The shown title is a text of its own and not the raw name with a capital.
        QCOMPARE(title(SettingsCategory::refinement), QStringLiteral("AI Refinement"));
    }

    // Enum values travel through the table as int and are cast back in the test. Qt Test checks a
    // value's type against its column, which is why the casts are written out.
    void statusLines_data()
    {
        QTest::addColumn<int>("category");
        QTest::addColumn<int>("terms");
        QTest::addColumn<int>("packs");
        QTest::addColumn<bool>("refinementOn");
        QTest::addColumn<QString>("line");
        // Each count picks its own singular or plural: 1 gives "1 term", while 0 takes the plural,
        // as in "0 packs".
        QTest::addRow("one term, no packs") << int(SettingsCategory::vocabulary) << 1 << 0 << true << "1 term · 0 packs";
        QTest::addRow("no terms, two packs") << int(SettingsCategory::vocabulary) << 0 << 2 << true << "0 terms · 2 packs";
        QTest::addRow("refinement off") << int(SettingsCategory::refinement) << 0 << 0 << false << "Off";
        // Joins the switch, the writing style and the tier label. With refinement off the other
        // two are left out and the line is just "Off".
        QTest::addRow("refinement on") << int(SettingsCategory::refinement) << 0 << 0 << true << "On · Email · Fast";
        QTest::addRow("transcription") << int(SettingsCategory::transcription) << 0 << 0 << true << "Whisper · Spanish";
        QTest::addRow("triggers") << int(SettingsCategory::triggers) << 0 << 0 << true << "Super+Shift+D · Auto-paste Off";
        // The counts of 5 and the switched-off refinement are there to show that this line ignores
        // them.
        QTest::addRow("general") << int(SettingsCategory::general) << 5 << 5 << false << "History · Privacy";
    }
    // Fills in all inputs for each row, including those the category should not use, so a line
    // that picked up a foreign value would differ from the table.
    void statusLines()
    {
        QFETCH(int, category);
        QFETCH(int, terms);
        QFETCH(int, packs);
        QFETCH(bool, refinementOn);
        StatusInputs in;
        in.engine = TranscriptionEngine::whisper;
        in.language = TranscriptionLanguage::spanish;
        in.refinementOn = refinementOn;
        in.style = RefinementStyle::email;
        in.tierLabel = QStringLiteral("Fast");
        in.termCount = terms;
        in.packCount = packs;
        in.toggleShortcut = QStringLiteral("Super+Shift+D");
        in.autoPaste = false;
        QTEST(categorySubtitle(SettingsCategory(category), in), "line");
    }

    // Counts 60 words as one saved minute and rounds down: 3599 words are 59.98 minutes and show
    // 59m. From 60 minutes on the hours are split off, so 7500 words are 125 minutes, or 2h 5m.
    void timeSaved_data()
    {
        QTest::addColumn<qint64>("words");
        QTest::addColumn<QString>("text");
        QTest::addRow("59") << qint64(59) << "<1m saved vs typing";
        QTest::addRow("60") << qint64(60) << "~1m saved vs typing";
        QTest::addRow("3599") << qint64(3599) << "~59m saved vs typing";
        // A full hour keeps its zero minutes here, whereas durationText drops them and says "1
        // hr".
        QTest::addRow("3600") << qint64(3600) << "~1h 0m saved vs typing";
        QTest::addRow("7500") << qint64(7500) << "~2h 5m saved vs typing";
    }
    void timeSaved()
    {
        QFETCH(qint64, words);
        QTEST(timeSavedText(words), "text");
    }

    // The memory size picks a pair of models, the lighter one first. The labels belong to the
    // place in the pair and not to the model, so gemma4E2B is "Quality" at 8 GB and "Fast" at 16
    // GB.
    void tiersByMemory()
    {
        QCOMPARE(tiers(16).first().model, LLMModel::gemma4E2B);
        QCOMPARE(tiers(16).last().model, LLMModel::gemma4E4B);
        QCOMPARE(tiers(8).first().model, LLMModel::qwen2_5_1_5b);
        QCOMPARE(tiers(8).last().model, LLMModel::gemma4E2B);
        // The recommendation is not simply the larger model of the pair: 16 GB already offers
        // gemma4E4B but still recommends gemma4E2B, and 32 GB is enough for the larger one.
        QCOMPARE(recommendedModel(16, false), LLMModel::gemma4E2B);
        QCOMPARE(recommendedModel(8, false), LLMModel::qwen2_5_1_5b);
        QCOMPARE(recommendedModel(32, false), LLMModel::gemma4E4B);
        // With true as the second argument the same 32 GB gets the lighter model.
        QCOMPARE(recommendedModel(32, true), LLMModel::gemma4E2B);
        QCOMPARE(tierLabel(LLMModel::gemma4E2B, 8), QStringLiteral("Quality"));
        QCOMPARE(tierLabel(LLMModel::gemma4E2B, 16), QStringLiteral("Fast"));
        // A model outside the pair for this memory size has a label of its own. The same qwen
        // model is the first tier at 8 GB.
        QCOMPARE(tierLabel(LLMModel::qwen2_5_1_5b, 16), QStringLiteral("Lite"));
        QCOMPARE(tierLabel(LLMModel::smolLM_135m, 16), QStringLiteral("Ultra Lite"));
    }

    void notices()
    {
        // The sentence uses the label for the given memory, so the model that is "Fast" at 16 GB
        // is called "Quality" at 4 GB. It names both what the computer has and what the model
        // recommends.
        QCOMPARE(memoryNotice(LLMModel::gemma4E2B, 4),
                 std::optional<QString>(QStringLiteral("This computer has 4 GB RAM. Quality recommends at least 6 GB and may swap heavily.")));
        // Between too little and plenty lies a softer note: at 16 GB the larger model works but
        // still gets a remark, and at 32 GB there is none.
        QVERIFY(memoryNotice(LLMModel::gemma4E4B, 16)->startsWith(QStringLiteral("Quality works on this computer")));
        QCOMPARE(memoryNotice(LLMModel::gemma4E4B, 32), std::nullopt);
        // The notice keeps a margin above the stated need: the model requires 2.5 GB, yet 2.9 GB
        // free still counts as low, while 3.0 GB does not.
        QCOMPARE(diskNotice(LLMModel::gemma4E2B, 2.9, 16),
                 std::optional<QString>(QStringLiteral("Low disk space: 2.9 GB free. Fast requires 2.5 GB. Free up space before loading the model.")));
        QCOMPARE(diskNotice(LLMModel::gemma4E2B, 3.0, 16), std::nullopt);
        // Free space that could not be measured gives no notice instead of being taken for zero.
        QCOMPARE(diskNotice(LLMModel::gemma4E2B, std::nullopt, 16), std::nullopt);
        // A dotted application id is reduced to its last part, and a plain name gets a capital
        // first letter.
        QCOMPARE(appDisplayName(QStringLiteral("com.apple.Safari")), QStringLiteral("Safari"));
        QCOMPARE(appDisplayName(QStringLiteral("firefox")), QStringLiteral("Firefox"));
    }

    // Follows the detail pane through its changes. Choosing a category also closes a page opened
    // on top of it, and a name that is no category leaves the pane where it was.
    void navigation()
    {
        auto model = makeModel();
        QCOMPARE(model->detail(), QStringLiteral("transcription"));
        // Set through the property, as the user interface would, so that the next call has an open
        // page to close.
        model->setProperty("showingAcknowledgements", true);
        model->selectCategory(QStringLiteral("general"));
        QCOMPARE(model->detail(), QStringLiteral("general"));
        QVERIFY(!model->property("showingAcknowledgements").toBool());
        model->selectCategory(QStringLiteral("nonsense"));
        QCOMPARE(model->detail(), QStringLiteral("general"));
        // Opening the release notes as a detail pane has to clear the flag for the other way of
        // showing them, or both would be up together.
        model->setProperty("showingWhatsNew", true);
        model->showWhatsNewDetail();
        QCOMPARE(model->detail(), QStringLiteral("whatsNew"));
        QVERIFY(!model->property("showingWhatsNew").toBool());
        // The router is shared by the whole process. Putting it on the settings first makes sure
        // that backToDictation has something to change.
        MacWindowRouter::shared()->showSettings();
        model->backToDictation();
        QCOMPARE(MacWindowRouter::shared()->content(), MacWindowRouter::Content::dictation);
    }

    // Which changes ask for a reload, and under which name. The label matters to the user, since
    // the deferred message names it, as in "Will apply engine change after the current recording."
    void reloadsCarryTheirLabels()
    {
        auto model = makeModel();
        // Spanish is set first because distilLargeV3 brings the language back to English. That
        // second change needs a reload label too, and it comes after the one for the model.
        m_settings->setTranscriptionLanguage(TranscriptionLanguage::spanish);
        model->whisperModelChanged(int(WhisperModel::distilLargeV3));
        QCOMPARE(m_reloads, (QStringList{"Whisper model", "language"}));
        QCOMPARE(m_settings->transcriptionLanguage(), TranscriptionLanguage::english);
        m_reloads.clear();
        // The same call again: the language is English by now and adds no label, but the Whisper
        // model is reported even though it did not change.
        model->whisperModelChanged(int(WhisperModel::distilLargeV3));
        QCOMPARE(m_reloads, QStringList{"Whisper model"});
        m_reloads.clear();
        // Selecting the refinement model that is already in use asks for nothing, unlike the
        // repeated Whisper choice above.
        model->selectModel(int(m_settings->llmModel()));
        QVERIFY(m_reloads.isEmpty());
        // Takes whichever of the two models is not selected, so the check does not depend on the
        // default.
        const LLMModel other = m_settings->llmModel() == LLMModel::gemma4E4B ? LLMModel::gemma4E2B : LLMModel::gemma4E4B;
        model->selectModel(int(other));
        QCOMPARE(m_reloads, QStringList{"AI refinement model"});
    }

    // A refinement model whose download failed for want of the network is offered Retry download
    // (the control its sentence names); other reasons offer nothing, and Retry reloads the model.
    void failedDownloadOffersRetry()
    {
        auto model = makeModel();
        // The offer follows a value in the settings, so the screen has to be told when that value
        // changes; the check asks for at least one signal and leaves the exact number open.
        QSignalSpy status(model.get(), &SettingsViewModel::statusChanged);
        QVERIFY(!model->offersLanguageModelRetry());
        // This reason and the later one reach the model by the same setter and differ just in
        // their text, so the offer hangs on the wording. Whoever rewords the download message has
        // to keep it recognisable.
        m_settings->setGemmaDisabledReason(QStringLiteral(
            "Couldn't download the AI refinement model (Gemma 2B) — there's no network connection. Click Retry "
            "download "
            "in Settings → AI Refinement once you're online. Speech recognition still works without it."));
        QVERIFY(status.count() >= 1);
        QVERIFY(model->offersLanguageModelRetry());
        // Retry uses the same label as choosing another refinement model.
        model->retryLanguageModel();
        QCOMPARE(m_reloads, QStringList{"AI refinement model"});
        m_reloads.clear();
        m_settings->setGemmaDisabledReason(
            QStringLiteral("Failed to load Standard: bad weights. AI refinement disabled."));
        QVERIFY(!model->offersLanguageModelRetry());
        // The call checks the offer itself, so a retry that arrives when no button is shown
        // changes nothing.
        model->retryLanguageModel();
        QVERIFY(m_reloads.isEmpty());
    }

    // Settings → Transcription tells where the selected engine's model is and how big, or that it
    // is missing and where one can be put; a failed setup offers Retry download, which reloads.
    void speechModelStatus_data()
    {
        QTest::addColumn<QString>("folder"); // empty: not on this computer
        QTest::addColumn<QString>("failure");
        QTest::addColumn<bool>("settingUp");
        QTest::addColumn<bool>("good");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<bool>("offersRetry");
        // Used both as the folder handed in and as the start of the expected caption, so the path
        // has to appear uncut.
        const QString placed = "/home/u/.cache/huggingface/hub/models--mlx-community--parakeet-tdt-0.6b-v3/snapshots/c";
        QTest::addRow("installed") << placed << "" << false << true << "Parakeet model installed"
                                   << placed + " · 2.5 GB" << false;
        // A missing model offers the retry even before anything has failed, and the caption names
        // the folder from placeFolder where it can be put by hand.
        QTest::addRow("missing")
            << ""
            << "" << false << false << "Parakeet model is not on this computer"
            << "Quorvel downloads it the next time it's needed. Without a network, put it in the model hub's cache, "
               "/hub, as the README says."
            << true;
        // A failure changes neither title nor caption; its text is a separate entry in the status,
        // checked in the test below.
        QTest::addRow("missing, setup failed")
            << ""
            << "Couldn't set up speech recognition — no speech model is on this computer." << false << false
            << "Parakeet model is not on this computer"
            << "Quorvel downloads it the next time it's needed. Without a network, put it in the model hub's cache, "
               "/hub, as the README says."
            << true;
        // The files are there, so the title still says installed and the size is shown, but the
        // failure makes the line not good and offers the retry.
        QTest::addRow("on disk but does not load")
            << placed << "Couldn't set up speech recognition — the speech model on this computer could not be loaded."
            << false << false << "Parakeet model installed" << placed + " · 2.5 GB" << true;
        // Being set up outranks the missing folder: there is no advice and no retry while the work
        // is under way.
        QTest::addRow("being set up") << ""
                                      << "" << true << false << "Setting up the Parakeet model…"
                                      << "" << false;
    }
    // Builds the model's information from a row, checks the status map, and then uses the same
    // object to check when a change is announced.
    void speechModelStatus()
    {
        QFETCH(QString, folder);
        QFETCH(QString, failure);
        SpeechModelInfo info;
        info.name = QStringLiteral("Parakeet");
        info.placeFolder = QStringLiteral("/hub");
        // An empty column means no folder, so folder and bytes stay unset instead of being given
        // an empty path and a size of zero.
        if (!folder.isEmpty()) {
            info.folder = folder;
            // Sizes are shown in decimal units: 2,500,000,000 bytes become "2.5 GB".
            info.bytes = 2'500'000'000;
        }
        if (!failure.isEmpty())
            info.failure = failure;
        QFETCH(bool, settingUp);
        info.settingUp = settingUp;
        // Captures info by reference so that the later flip of settingUp reaches the model at its
        // next look. The model is declared after info and is therefore destroyed first.
        auto model = makeModel(16, 100.0, [&](SettingsViewModel::Environment &environment) {
            environment.speechModel = [&info] { return info; };
        });
        const QVariantMap status = model->speechModel();
        QTEST(status.value("good").toBool(), "good");
        QTEST(status.value("title").toString(), "title");
        QTEST(status.value("caption").toString(), "caption");
        QTEST(status.value("offersRetry").toBool(), "offersRetry");
        // Without a failure the entry is null and not an empty text, so the pane can tell the two
        // apart.
        QCOMPARE(status.value("failure").isNull(), failure.isEmpty());
        if (!failure.isEmpty())
            QCOMPARE(status.value("failure").toString(), failure);

        // A change is announced once, at the next look; Retry reloads the models.
        QSignalSpy changed(model.get(), &SettingsViewModel::speechModelChanged);
        // The first look finds what the model already knows and must stay silent; without that
        // comparison each poll would redraw the pane.
        model->refreshSystemState();
        QCOMPARE(changed.count(), 0);
        // Flipped instead of set to a fixed value, so that it is a real change in the rows that
        // start with true as well.
        info.settingUp = !info.settingUp;
        model->refreshSystemState();
        QCOMPARE(changed.count(), 1);
        // Unlike retryLanguageModel, this asks for a reload in each row of the table, including
        // the installed one that offers no button.
        model->retrySpeechModel();
        QCOMPARE(m_reloads, QStringList{"speech model"});
    }

    // Without a test hook the screen goes through the deferred reload over the real busy state: a
    // change while a take records waits for the take (and its processing) to end.
    void modelChangeWaitsForTheRunningTake()
    {
        FakeDictation dictation;
        int reloads = 0;
        // Counts how often a load really runs, which is what must not happen before the take ends.
        DeferredModelReload reload([&reloads]() -> QCoro::Task<void> {
            ++reloads;
            co_return;
        });
        static LoginItemService service(QStringLiteral("com.quorvel.SettingsTest"), QString());
        static LaunchAtLoginManager login(service, {});
        // Built by hand because makeModel would set requestReload, and then the request would
        // never reach the deferred reload.
        SettingsViewModel::Environment environment;
        environment.physicalMemoryGiB = [] { return 16.0; };
        environment.freeDiskGiB = [] { return std::optional(100.0); };
        // Processing counts as busy too: the take is not over when the recording stops.
        environment.isBusy = [&dictation] { return dictation.isRecording || dictation.isProcessing; };
        // The publisher follows the object's change signal. This is how the waiting reload learns
        // that the take has ended, with no poll in between.
        environment.busy = DeferredModelReload::busyPublisher(&dictation);
        SettingsViewModel model(*m_settings, reload, login, environment);

        dictation.set(true, false);
        model.requestModelReload(QStringLiteral("engine"));
        // The message is there as soon as the change is put off and carries the label given to the
        // request. It goes away once the reload has run.
        QCOMPARE(reload.deferredMessage(), std::optional<QString>("Will apply engine change after the current recording."));
        dictation.set(false, true);
        // Gives work queued by the last change a chance to run. Otherwise the zero below could
        // just mean that the event loop had not turned yet.
        QCoreApplication::processEvents();
        QCOMPARE(reloads, 0);
        dictation.set(false, false);
        // The load may start from the event loop, so this waits for it instead of comparing at
        // once.
        QTRY_COMPARE(reloads, 1);
        QCOMPARE(reload.deferredMessage(), std::nullopt);

        // Idle: the next change loads at once.
        model.whisperModelChanged(int(WhisperModel::small));
        QTRY_COMPARE(reloads, 2);
    }

    // Reclaiming measures and deletes the Whisper cache, forgets the cached paths and unloads the
    // engine; the button's folder is gone afterwards, and nothing happens during a take. Links in
    // the cache count as links: what they point at outside is neither measured nor removed.
    void reclaimWhisperCache()
    {
        QTemporaryDir cache;
        const QString folder = cache.filePath(QStringLiteral("quorvel/whisper-linux"));
        // One call creates the cache folder, a model folder and a hidden folder inside it. A
        // removal that skipped hidden entries would leave the cache folder behind.
        QDir().mkpath(folder + QStringLiteral("/openai_whisper-base/.hidden"));
        QDir().mkpath(cache.filePath(QStringLiteral("elsewhere/models")));
        // Two files lie in the cache and two outside it. The outer ones are much larger, so
        // measuring them by mistake would show in the reported size.
        for (const auto &[name, size] :
             {std::pair{"quorvel/whisper-linux/openai_whisper-base/model.safetensors", 1'500'000},
              std::pair{"quorvel/whisper-linux/openai_whisper-base/.hidden/blob", 500},
              std::pair{"elsewhere/big.bin", 4'000'000}, std::pair{"elsewhere/models/other.bin", 3'000'000}}) {
            QFile file(cache.filePath(QLatin1String(name)));
            QVERIFY(file.open(QIODevice::WriteOnly));
            // Sets the size without writing any content, which is enough since just sizes are
            // compared.
            file.resize(size);
        }
        // Covers both kinds of link: this one points at a file, the next at a folder. A removal
        // that walked into the linked folder would delete other.bin.
        QVERIFY(QFile::link(cache.filePath(QStringLiteral("elsewhere/big.bin")),
                            folder + QStringLiteral("/openai_whisper-base/linked.bin")));
        QVERIFY(
            QFile::link(cache.filePath(QStringLiteral("elsewhere/models")), folder + QStringLiteral("/linked-folder")));
        // A remembered path into the cache would point at nothing after the removal, so reclaiming
        // has to empty this map as well.
        m_settings->setCachedWhisperModelPath({{QStringLiteral("openai_whisper-base"), folder}});
        bool busy = true;
        int unloads = 0;
        auto model = makeModel(16, 100.0, [&](SettingsViewModel::Environment &environment) {
            environment.isBusy = [&busy] { return busy; };
            environment.whisperCacheDirectory = [folder] { return folder; };
            environment.unloadWhisper = [&unloads] { ++unloads; };
        });
        QVERIFY(model->whisperCacheExists());
        // The model is still busy, so the folder must stay and the engine must not be unloaded
        // under a running take.
        model->reclaimWhisperCache();
        QVERIFY(QFileInfo(folder).isDir());
        QCOMPARE(unloads, 0);

        busy = false;
        // Lets the model notice the idle state before the second attempt.
        model->refreshSystemState();
        model->reclaimWhisperCache();
        QVERIFY(!QFileInfo(folder).exists());
        QVERIFY(!model->whisperCacheExists());
        QCOMPARE(unloads, 1);
        QVERIFY(m_settings->cachedWhisperModelPath().isEmpty());
        // The two real files add up to 1,500,500 bytes, shown as 1.5 MB. Following the links would
        // add 7,000,000 bytes and give about 8.5 MB.
        QCOMPARE(model->reclaimedText(), QStringLiteral("Reclaimed 1.5 MB of Whisper cache."));
        // An invalid QVariant stands for no error.
        QCOMPARE(model->reloadError(), QVariant());
        // The links are gone with the folder, but their targets keep their full size.
        QCOMPARE(QFileInfo(cache.filePath(QStringLiteral("elsewhere/big.bin"))).size(), 4'000'000);
        QCOMPARE(QFileInfo(cache.filePath(QStringLiteral("elsewhere/models/other.bin"))).size(), 3'000'000);
    }

    // The pill's position: a choice moves it, Reset brings it back below the top bar.
    void hudPosition()
    {
        // Stands in for the position kept outside the model. The callbacks change it and the model
        // reads it back, so the model does not have to be told the result of a reset.
        int anchor = 1;
        QStringList calls;
        auto model = makeModel(16, 100.0, [&](SettingsViewModel::Environment &environment) {
            environment.hudAnchor = [&anchor] { return anchor; };
            environment.chooseHudAnchor = [&](int value) { calls << QStringLiteral("choose %1").arg(value); anchor = value; };
            environment.resetHudAnchor = [&] { calls << QStringLiteral("reset"); anchor = 0; };
        });
        QVERIFY(model->hudAvailable());
        QCOMPARE(model->hudAnchor(), 1);
        QSignalSpy changed(model.get(), &SettingsViewModel::hudAnchorChanged);
        model->resetHudAnchor();
        QCOMPARE(model->hudAnchor(), 0);
        model->chooseHudAnchor(1);
        // A value that is no known position is dropped before the callback: it appears neither in
        // the calls nor among the signals.
        model->chooseHudAnchor(7);
        QCOMPARE(calls, (QStringList{"reset", "choose 1"}));
        // One signal for the reset and one for the choice of 1.
        QCOMPARE(changed.count(), 2);
        // Without the callbacks the position setting is not available at all, so the pane can
        // leave it out.
        QVERIFY(!makeModel()->hudAvailable());
    }

    // The setting is changed directly and not through the model, as another part of the program
    // could do it. The model has to listen to the settings and announce new cards.
    void cardsFollowTheSettings()
    {
        auto model = makeModel(16);
        QSignalSpy spy(model.get(), &SettingsViewModel::statusChanged);
        m_settings->setLlmModel(LLMModel::gemma4E4B);
        QVERIFY(spy.count() >= 1);
        const QVariantList cards = model->tierCards();
        QCOMPARE(cards.size(), 2);
        // Selected and recommended are independent: at 16 GB the larger model is chosen on the
        // second card while the recommendation stays on the first.
        QVERIFY(cards[1].toMap().value("selected").toBool());
        QVERIFY(cards[0].toMap().value("recommended").toBool());
        QVERIFY(model->memoryNotice().toString().startsWith(QStringLiteral("Quality works")));
        QCOMPARE(model->categorySubtitle(QStringLiteral("general")), QStringLiteral("History · Privacy"));
    }

    // Durations are cut into hours and minutes, and a zero part is left out: 10800 seconds give "3
    // hr" and 5400 give "1 hr 30 min". Less than a second gives no text.
    void triggerTexts_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("text");
        QTest::addRow("below a second") << 0.5 << "";
        QTest::addRow("seconds") << 45.0 << "45 sec";
        QTest::addRow("quarter hour") << 900.0 << "15 min";
        QTest::addRow("one hour") << 3600.0 << "1 hr";
        QTest::addRow("hour and a half") << 5400.0 << "1 hr 30 min";
        // The text is not tied to the slider's quarter hours: 6000 seconds are 100 minutes and are
        // shown exactly.
        QTest::addRow("off the grid") << 6000.0 << "1 hr 40 min";
        QTest::addRow("three hours") << 10800.0 << "3 hr";
    }
    void triggerTexts()
    {
        QFETCH(double, seconds);
        QTEST(durationText(seconds), "text");
        // A limit that is not set gives an empty text, the same as one below a second. This and
        // the footer checks do not depend on the row and simply run again with each.
        QCOMPARE(durationText(std::nullopt), QString());
        QCOMPARE(silenceFooter(SilenceAutoStop::off), QStringLiteral("Recording continues until you stop it manually."));
        QCOMPARE(silenceFooter(SilenceAutoStop::quick),
                 QStringLiteral("Stops after about 0.8 seconds of silence. The countdown resets any time you speak."));
    }

    // The value is rounded to the nearest multiple of 15 and kept within 15 to 180. For example
    // 22.4 / 15 is 1.49 and gives 15, 22.5 / 15 is 1.5 and gives 30, and 200 would round to 195
    // but is held at 180.
    void sessionLengthSnapsToQuarterHours_data()
    {
        QTest::addColumn<double>("dragged");
        QTest::addColumn<qint64>("stored");
        QTest::addRow("below the track") << 0.0 << qint64(15);
        QTest::addRow("just under a half step") << 22.4 << qint64(15);
        QTest::addRow("half step rounds up") << 22.5 << qint64(30);
        QTest::addRow("on the grid") << 105.0 << qint64(105);
        QTest::addRow("past the end") << 200.0 << qint64(180);
    }
    void sessionLengthSnapsToQuarterHours()
    {
        QFETCH(double, dragged);
        QTEST(snapSessionMinutes(dragged), "stored");
    }

    // Covers the two status lines with plain inputs first and then the same values coming through
    // the model's poll.
    void displaySessionAndStatus()
    {
        QVERIFY(chordStatus(DisplaySession::x11).good);
        // An X server next to Wayland is not enough for the key chord, and without further details
        // the line still has to explain itself in the caption.
        QVERIFY(!chordStatus(DisplaySession::waylandWithX).good);
        QVERIFY(!chordStatus(DisplaySession::waylandWithX).caption.isEmpty());
        // The test extension has three answers: usable is good, not usable is not good, and not
        // yet known is neutral, so that an unanswered question does not look like a fault.
        QVERIFY(pasteStatus(true).good && !pasteStatus(true).neutral);
        QVERIFY(!pasteStatus(false).good);
        QVERIFY(pasteStatus(std::nullopt).neutral);

        // The poll follows the environment and stores only what changed.
        bool xtest = false;
        // xtest is captured by reference, so changing the local variable changes what the next
        // poll finds.
        auto model = makeModel(16, 100.0, [&](SettingsViewModel::Environment &environment) {
            environment.xtestUsable = [&] { return std::optional<bool>(xtest); };
            environment.displaySession = [] { return DisplaySession::x11; };
        });
        QVERIFY(!model->pasteStatus().value("good").toBool());
        QSignalSpy spy(model.get(), &SettingsViewModel::systemStateChanged);
        model->refreshSystemState();
        // The model had already taken in the value false, so looking again finds nothing new and
        // sends no signal.
        QCOMPARE(spy.count(), 0);
        xtest = true;
        model->refreshSystemState();
        QCOMPARE(spy.count(), 1);
        QVERIFY(model->pasteStatus().value("good").toBool());
        QVERIFY(model->chordStatus().value("good").toBool());
    }

    // On Wayland the Triggers pane says what the input layer found: the desktop's shortcuts, or
    // the exact binding line to add; the paste way, or Ctrl+V by hand. The view model follows a
    // change of the paths (a portal session that starts later).
    void waylandStatus()
    {
        WaylandPaths paths;
        paths.bindingLine = QStringLiteral("Add to your sway config: bindsym Mod4+Shift+d exec quorvel --toggle");
        paths.paste = WaylandPaths::Paste::virtualKeyboard;
        // The binding line comes first in the caption, because it is the text the user has to
        // copy. The status is not good since the desktop has not bound anything yet.
        const StatusLine bindings = chordStatus(DisplaySession::none, paths);
        QVERIFY(!bindings.good);
        QVERIFY(bindings.caption.startsWith(paths.bindingLine));
        // The X11 answer is unknown here, but the virtual keyboard is a working way to paste, so
        // the line is good and not neutral.
        QVERIFY(pasteStatus(std::nullopt, paths).good);
        // X11 ignores Wayland paths.
        QCOMPARE(chordStatus(DisplaySession::x11, paths), chordStatus(DisplaySession::x11));

        // The model's callback returns this object, so changing its fields plays a portal session
        // that starts while the settings are open.
        std::optional<WaylandPaths> live = paths;
        auto model = makeModel(16, 100.0, [&](SettingsViewModel::Environment &environment) {
            environment.displaySession = [] { return DisplaySession::waylandWithX; };
            environment.waylandPaths = [&] { return live; };
        });
        model->refreshSystemState();
        QVERIFY(model->pasteStatus().value("good").toBool());
        QVERIFY(!model->chordStatus().value("good").toBool());
        QVERIFY(!model->desktopOwnsShortcuts());
        QSignalSpy spy(model.get(), &SettingsViewModel::systemStateChanged);
        // Three fields change before the next poll. They are announced together by one signal,
        // since the poll compares the paths as a whole picture and does not report single fields.
        live->portalShortcuts = true;
        live->toggleTrigger = QStringLiteral("Meta+Shift+D");
        live->paste = WaylandPaths::Paste::clipboardOnly;
        model->refreshSystemState();
        QCOMPARE(spy.count(), 1);
        QVERIFY(model->chordStatus().value("good").toBool());
        QVERIFY(model->desktopOwnsShortcuts());
        // The Triggers category names the key the desktop bound.
        QString triggers;
        // Looks the category up by its raw name, so the check does not depend on the order of the
        // list.
        for (const QVariant &category : model->categories())
            if (category.toMap().value("raw") == SettingsRules::rawValue(SettingsCategory::triggers))
                triggers = category.toMap().value("subtitle").toString();
        QVERIFY2(triggers.startsWith(u"Meta+Shift+D"_qs), qPrintable(triggers));
        // Only a portal with a dialog of its own gets the button that opens it.
        QVERIFY(!model->canConfigureDesktopShortcuts());
        // Portal shortcuts alone do not bring the button; this flag is reported separately and
        // also has to be picked up by a later poll.
        live->canConfigure = true;
        model->refreshSystemState();
        QVERIFY(model->canConfigureDesktopShortcuts());
        // With the clipboard as the remaining way the text is still copied, but the user has to
        // press Ctrl+V, so the line is not good and says so.
        QVERIFY(!model->pasteStatus().value("good").toBool());
        QVERIFY(model->pasteStatus().value("caption").toString().contains(QLatin1String("Ctrl+V")));
    }

    // The shortcuts line says what the desktop answered: which shortcut has which key, that
    // Plasma cannot bind Ctrl+Super alone for hold-to-talk, and what to do when nothing is bound.
    void waylandShortcutLines_data()
    {
        // The trigger columns are QVariant because there are three cases: an invalid value means
        // no answer yet, an empty text means answered without a key, and other text is the key.
        QTest::addColumn<QVariant>("toggle");
        QTest::addColumn<QVariant>("hold");
        QTest::addColumn<bool>("good");
        QTest::addColumn<QStringList>("says");
        QTest::addRow("no answer yet") << QVariant() << QVariant() << false
                                       << QStringList{"waiting for your desktop", "confirm"};
        // The toggle alone is enough for a good line. The missing hold key is then explained in
        // the caption instead of turning the whole line bad.
        QTest::addRow("Plasma 5.27: the toggle, no hold key")
            << QVariant(u"Meta+Shift+D"_qs) << QVariant(QString()) << true
            << QStringList{"Start or stop dictation: Meta+Shift+D.", "Hold-to-talk has no key",
                           "Ctrl+Super alone", "System Settings → Shortcuts"};
        QTest::addRow("both bound") << QVariant(u"Meta+Shift+D"_qs) << QVariant(u"Meta+Ctrl+Space"_qs) << true
                                    << QStringList{"Start or stop dictation: Meta+Shift+D.",
                                                   "Push-to-talk: hold Meta+Ctrl+Space."};
        // The expected "in System Settings" is lower case although the binding line starts with
        // "In": the sentence is placed inside another one and its first letter is adapted.
        QTest::addRow("nothing bound") << QVariant(QString()) << QVariant(QString()) << false
                                       << QStringList{"bound none", "System Settings → Shortcuts",
                                                      "in System Settings → Shortcuts, add a command shortcut"};
    }
    // Builds the paths from a row and searches title and caption together, so a phrase may move
    // between the two without breaking the table.
    void waylandShortcutLines()
    {
        QFETCH(QVariant, toggle);
        QFETCH(QVariant, hold);
        QFETCH(bool, good);
        QFETCH(QStringList, says);
        WaylandPaths paths;
        paths.portalShortcuts = true;
        paths.bindingLine = u"In System Settings → Shortcuts, add a command shortcut running: quorvel --toggle"_qs;
        paths.shortcutSettings = u"System Settings → Shortcuts, under “quorvel”"_qs;
        // Assigned just for a valid value, so that no answer stays an unset optional. Storing an
        // empty text instead would mean that the desktop had answered with no key.
        if (toggle.isValid())
            paths.toggleTrigger = toggle.toString();
        if (hold.isValid())
            paths.pushToTalkTrigger = hold.toString();
        const StatusLine line = chordStatus(DisplaySession::waylandWithX, paths);
        QCOMPARE(line.good, good);
        const QString text = line.title + u' ' + line.caption;
        for (const QString &part : says)
            QVERIFY2(text.contains(part), qPrintable(text));
        // The request to confirm may appear just while there is no answer for the toggle; once the
        // desktop has replied it would be wrong.
        QVERIFY2(!text.contains(u"asks you to confirm"_qs) || !toggle.isValid(), qPrintable(text));
    }

    // The paste line and the footers are true for the way taken: no X11-only text on Wayland, the
    // X11 windows XTest still reaches, and a permission the portal cannot keep, said once.
    void waylandPasteLinesAndFooters()
    {
        WaylandPaths paths;
        paths.paste = WaylandPaths::Paste::remoteDesktopPortal;
        // The portal way needs no remark of its own; a caption appears when the permission has to
        // be given again at each start.
        QVERIFY(pasteStatus(std::nullopt, paths).caption.isEmpty());
        paths.pasteAsksEveryStart = true;
        QVERIFY(pasteStatus(std::nullopt, paths).caption.contains(u"asks again each time Quorvel starts"_qs));
        // "Requires" begins the sentence about the X11 test extension, which means nothing when
        // pasting goes through the portal.
        QVERIFY(!outputFooter(DisplaySession::waylandWithX, paths).contains(u"Requires"_qs));

        paths.paste = WaylandPaths::Paste::clipboardOnly;
        // With XWayland there are still windows that XTest can reach, so the title says "only X11"
        // rather than "no app". Without it, the same clipboard way gives the other title.
        paths.xwayland = true;
        const StatusLine refused = pasteStatus(std::nullopt, paths);
        QVERIFY(!refused.good);
        QVERIFY(refused.title.contains(u"only X11"_qs));
        QVERIFY(!refused.title.contains(u"no app"_qs));
        QVERIFY(outputFooter(DisplaySession::waylandWithX, paths).contains(u"X11 (XWayland) windows only"_qs));
        paths.xwayland = false;
        QVERIFY(pasteStatus(std::nullopt, paths).title.contains(u"no app"_qs));

        QVERIFY(hotkeysFooter(DisplaySession::x11).contains(u"works globally"_qs));
        QVERIFY(outputFooter(DisplaySession::x11).contains(u"Requires the X11 test extension (XTest)."_qs));
        // Both ways must avoid the promise of a global key. The command line is named just when
        // there is no portal, since with one the desktop holds the shortcuts.
        for (bool portal : {false, true}) {
            paths.portalShortcuts = portal;
            const QString footer = hotkeysFooter(DisplaySession::waylandWithX, paths);
            QVERIFY2(!footer.contains(u"works globally"_qs), qPrintable(footer));
            QCOMPARE(footer.contains(u"quorvel --toggle"_qs), !portal);
        }
    }

    // The Triggers pane's texts per desktop: the push-to-talk switch claims no keys the desktop
    // does not pass on, the category names the key the desktop bound, and the recorder is offered
    // only where a recorded key starts a dictation; the paste row says once when the desktop
    // keeps the front window to itself.
    void triggerTextsPerDesktop_data()
    {
        QTest::addColumn<int>("session");
        QTest::addColumn<int>("desktop"); // 0 X11, 1 Plasma 5.27 portal, 2 Plasma both bound, 3 sway, 4 X11 windows
        QTest::addColumn<QString>("label");
        QTest::addColumn<QStringList>("captionSays");
        QTest::addColumn<QStringList>("captionNever");
        QTest::addColumn<QString>("category");
        QTest::addColumn<bool>("recorder");
        // The sentence about holding both keys belongs to desktops where the program can see the
        // held keys, so it is required in some rows and forbidden in others.
        const QString holdBoth = u"hold both keys"_qs;
        QTest::addRow("X11") << int(DisplaySession::x11) << 0
                             << "Ctrl+Super push-to-talk (hold to record, release to stop)" << QStringList{holdBoth}
                             << QStringList{} << "Super+Shift+D" << true;
        // The desktop has answered, but with no key for holding. The label therefore names no keys
        // at all, and the caption tells where to set one.
        QTest::addRow("Plasma 5.27: no hold key")
            << int(DisplaySession::waylandWithX) << 1 << "Push-to-talk (hold to record, release to stop)"
            << QStringList{"No key runs it yet", "System Settings → Shortcuts"} << QStringList{holdBoth}
            << "Meta+Shift+D" << false;
        QTest::addRow("Plasma, both bound")
            << int(DisplaySession::waylandWithX) << 2
            << "Push-to-talk with Meta+Ctrl+Space (hold to record, release to stop)"
            << QStringList{"hold Meta+Ctrl+Space"} << QStringList{holdBoth} << "Meta+Shift+D" << false;
        // The program does not learn which key the user's own binding has, so the category shows a
        // general text in place of a key, and a recorded shortcut would have no effect.
        QTest::addRow("sway: its bindings only")
            << int(DisplaySession::waylandWithX) << 3 << "Ctrl+Super push-to-talk (hold to record, release to stop)"
            << QStringList{"passes no held keys", "bindsym"} << QStringList{holdBoth} << "Desktop key binding" << false;
        // Here X11 windows still pass their keys on, so the recorder is offered and the stored
        // shortcut is shown, with the caption limiting the claim to such a window in front.
        QTest::addRow("X11 windows of another Wayland desktop")
            << int(DisplaySession::waylandWithX) << 4 << "Ctrl+Super push-to-talk (hold to record, release to stop)"
            << QStringList{"X11 (XWayland) window is in front", holdBoth, "quorvel --toggle"} << QStringList{}
            << "Super+Shift+D" << true;
    }
    // Rebuilds the desktop of a row from its number and checks the switch, the category line and
    // the recorder together, since these must not contradict each other.
    void triggerTextsPerDesktop()
    {
        QFETCH(int, session);
        QFETCH(int, desktop);
        QFETCH(QStringList, captionSays);
        QFETCH(QStringList, captionNever);
        // Stays empty for X11. That is a different input from paths in which nothing was found.
        std::optional<WaylandPaths> paths;
        if (desktop != 0) {
            paths.emplace();
            // Set for sway as well, so its row shows that bindingOnly outweighs the presence of
            // XWayland when the recorder is decided.
            paths->xwayland = true;
            paths->shortcutSettings = u"System Settings → Shortcuts, under “quorvel”"_qs;
            paths->bindingLine = desktop == 3
                                     ? u"Add to your sway config: bindsym Mod4+Shift+d exec quorvel --toggle"_qs
                                     : u"Bind a key to the command: quorvel --toggle"_qs;
            paths->portalShortcuts = desktop == 1 || desktop == 2;
            paths->bindingOnly = desktop == 3;
            // Without the portal both triggers stay unset. With it, the 5.27 case gets an empty
            // hold key, which means answered but not bound.
            if (paths->portalShortcuts) {
                paths->toggleTrigger = u"Meta+Shift+D"_qs;
                paths->pushToTalkTrigger = desktop == 2 ? u"Meta+Ctrl+Space"_qs : QString();
            }
        }
        const auto s = DisplaySession(session);
        const SwitchText text = pushToTalkText(s, paths);
        QTEST(text.label, "label");
        for (const QString &part : captionSays)
            QVERIFY2(text.caption.contains(part), qPrintable(text.caption));
        for (const QString &part : captionNever)
            QVERIFY2(!text.caption.contains(part), qPrintable(text.caption));
        // The stored shortcut goes in unchanged for each desktop. On the portal rows the key bound
        // by the desktop replaces it, because the stored one would not start anything there.
        QTEST(toggleShortcutText(u"Super+Shift+D"_qs, s, paths), "category");
        QTEST(offersCustomShortcut(s, paths), "recorder");

        // Said once, in the paste row, whatever the way.
        const QString unknown = u"does not tell Quorvel which window is in front"_qs;
        // The remark is absent until the flag is set. It then appears exactly once for the default
        // paste way and for the portal way, so it is not added by two branches at a time.
        if (paths) {
            QVERIFY(!pasteStatus(std::nullopt, paths).caption.contains(unknown));
            paths->frontWindowUnknown = true;
            const QString caption = pasteStatus(std::nullopt, paths).caption;
            QCOMPARE(caption.count(unknown), 1);
            paths->paste = WaylandPaths::Paste::remoteDesktopPortal;
            QCOMPARE(pasteStatus(std::nullopt, paths).caption.count(unknown), 1);
        }
    }

    // A shortcut has a stored form and a shown form. The Meta modifier is written as super,
    // letters are stored in lower case and function keys keep their capital F.
    void shortcutKeys_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<QString>("storage");
        QTest::addColumn<QString>("display");
        QTest::addRow("default") << int(Qt::Key_D) << int(Qt::MetaModifier | Qt::ShiftModifier) << "super+shift+d" << "Super+Shift+D";
        QTest::addRow("function key") << int(Qt::Key_F5) << int(Qt::ControlModifier | Qt::AltModifier) << "ctrl+alt+F5" << "Ctrl+Alt+F5";
        QTest::addRow("space") << int(Qt::Key_Space) << int(Qt::MetaModifier) << "super+space" << "Super+Space";
        QTest::addRow("digit") << int(Qt::Key_7) << int(Qt::ControlModifier) << "ctrl+7" << "Ctrl+7";
        // Shift alone is refused: Shift with a letter is ordinary typing and would be taken away
        // from other programs. A key without any modifier is refused too.
        QTest::addRow("shift only") << int(Qt::Key_D) << int(Qt::ShiftModifier) << "" << "";
        QTest::addRow("no modifier") << int(Qt::Key_D) << 0 << "" << "";
        QTest::addRow("bare modifier") << int(Qt::Key_Control) << int(Qt::ControlModifier) << "" << "";
        // A key that has no stored name is refused even with a proper modifier, since it could not
        // be read back.
        QTest::addRow("unnamed key") << int(Qt::Key_Eacute) << int(Qt::ControlModifier) << "" << "";
    }
    // An empty storage column means that the key must be refused. Otherwise the stored text is
    // turned back into the shown one, which checks both directions against the same row.
    void shortcutKeys()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(QString, storage);
        QFETCH(QString, display);
        const auto shortcut = shortcutFromKey(key, Qt::KeyboardModifiers(modifiers));
        QCOMPARE(shortcut.has_value(), !storage.isEmpty());
        if (shortcut)
            QCOMPARE(*shortcut, (Shortcut{storage, display}));
        QCOMPARE(shortcutDisplay(storage), display);
    }

    // The store has three states: no entry means the default shortcut, an empty text means none at
    // all, and other text is the user's choice. The test walks through them and counts the
    // notifications.
    void toggleShortcutIsStored()
    {
        int stored = 0;
        auto model = makeModel(16, 100.0, [&](SettingsViewModel::Environment &environment) {
            // Counts how often the model tells the outside that the shortcut changed.
            environment.toggleShortcutStored = [&] { ++stored; };
        });
        const QString key = SettingsViewModel::toggleShortcutKey;
        QCOMPARE(model->toggleShortcut(), QStringLiteral("Super+Shift+D"));
        QVERIFY(model->toggleShortcutIsDefault());

        // A refused key must leave no trace: nothing is stored and nobody is notified.
        QVERIFY(!model->recordToggleShortcut(Qt::Key_K, 0));
        QCOMPARE(m_defaults->string(key), std::nullopt);
        QCOMPARE(stored, 0);

        QVERIFY(model->recordToggleShortcut(Qt::Key_K, int(Qt::ControlModifier | Qt::AltModifier)));
        QCOMPARE(m_defaults->string(key), std::optional<QString>(QStringLiteral("ctrl+alt+k")));
        QCOMPARE(model->toggleShortcut(), QStringLiteral("Ctrl+Alt+K"));
        QCOMPARE(model->categorySubtitle(QStringLiteral("triggers")), QStringLiteral("Ctrl+Alt+K · Auto-paste On"));
        // Counted once, after the refused attempt above added nothing.
        QCOMPARE(stored, 1);

        model->clearToggleShortcut(); // cleared is not the default: no shortcut at all
        QCOMPARE(m_defaults->string(key), std::optional<QString>(QString()));
        QCOMPARE(model->toggleShortcut(), QString());
        QVERIFY(!model->toggleShortcutIsDefault());
        QCOMPARE(model->categorySubtitle(QStringLiteral("triggers")), QStringLiteral("No shortcut · Auto-paste On"));

        // Recording the default combination removes the entry, so isDefault and the stored state
        // agree.
        QVERIFY(model->recordToggleShortcut(Qt::Key_D, int(Qt::MetaModifier | Qt::ShiftModifier)));
        QCOMPARE(m_defaults->string(key), std::nullopt); // the default again, not a copy of it
        // Written past the model, so no notification is counted. A text that cannot be read as a
        // shortcut falls back to the default instead of leaving the user without one.
        m_defaults->setString(key, QStringLiteral("hyper+nonsense"));
        QCOMPARE(model->toggleShortcut(), QStringLiteral("Super+Shift+D"));
        model->resetToggleShortcut();
        QCOMPARE(m_defaults->string(key), std::nullopt);
        // The four are the recorded Ctrl+Alt+K, the clearing, the recorded default and the reset.
        QCOMPARE(stored, 4);
    }

    // Super+Shift with a key of a Cyrillic layout: Qt names the Cyrillic letter, the shortcut
    // stores the same key's Latin letter (the grab matches the key itself).
    void recordsTheLatinLetterUnderAnotherAlphabet()
    {
        auto model = makeModel(16, 100.0, [&](SettingsViewModel::Environment &environment) {
            environment.latinKeyFor = [](quint32 scanCode) { return scanCode == 45 ? int(Qt::Key_K) : 0; };
        });
        const QString key = SettingsViewModel::toggleShortcutKey;
        const int superShift = int(Qt::MetaModifier | Qt::ShiftModifier);
        // The third argument is the scan code. The Cyrillic letter itself has no stored name, so
        // the key is looked up by its code and stored as k.
        QVERIFY(model->recordToggleShortcut(0x41b /* Cyrillic El */, superShift, 45));
        QCOMPARE(m_defaults->string(key), std::optional<QString>(QStringLiteral("super+shift+k")));
        // A key with no Latin letter in any layout is still refused.
        QVERIFY(!model->recordToggleShortcut(0x416, superShift, 47));
        // The refused key must not overwrite the shortcut recorded before it.
        QCOMPARE(m_defaults->string(key), std::optional<QString>(QStringLiteral("super+shift+k")));
        // A Latin key is taken as it is.
        QVERIFY(model->recordToggleShortcut(Qt::Key_J, superShift, 45));
        // The scan code 45 would give K, so a stored j shows that the lookup is skipped when the
        // key already has a usable name.
        QCOMPARE(m_defaults->string(key), std::optional<QString>(QStringLiteral("super+shift+j")));
    }

    // Confirming while a take is running does nothing, and the request is not kept for later:
    // after the take the user has to confirm again.
    void clearingHistoryWaitsWhileBusy()
    {
        bool busy = true;
        int cleared = 0;
        auto model = makeModel(16, 100.0, [&](SettingsViewModel::Environment &environment) {
            environment.isBusy = [&] { return busy; };
            environment.clearHistory = [&] { ++cleared; };
        });
        QVERIFY(model->busy());
        model->confirmClearHistory();
        QCOMPARE(cleared, 0);
        busy = false;
        // The busy flag the pane shows is the one from the last look, so it has to be refreshed
        // before it can turn false.
        model->refreshSystemState();
        QVERIFY(!model->busy());
        model->confirmClearHistory();
        QCOMPARE(cleared, 1);
    }

    // A word becomes an acronym when it has at least two characters, contains a letter and has no
    // lower-case letter. So X1 is one, while A is too short and 123 has no letter; the rest are
    // filed as names.
    void addWord_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("term");
        QTest::addColumn<int>("category");
        using C = VocabularyTerm::Category;
        QTest::addRow("acronym with spaces") << " API \t" << "API" << int(C::acronym);
        QTest::addRow("capitalised word") << "Kubernetes" << "Kubernetes" << int(C::name);
        QTest::addRow("one character") << "A" << "A" << int(C::name);
        QTest::addRow("no letter") << "123" << "123" << int(C::name);
        QTest::addRow("letter and digit") << "X1" << "X1" << int(C::acronym);
        QTest::addRow("lower case") << "kubectl" << "kubectl" << int(C::name);
    }
    // Adds one word to an empty vocabulary and checks the resulting term, which is written in a
    // single change of the settings.
    void addWord()
    {
        QFETCH(QString, typed);
        auto model = makeModel();
        QSignalSpy spy(m_settings.get(), &VostrimaneSettings::customVocabularyChanged);
        QVERIFY(model->addWord(typed));
        QCOMPARE(spy.count(), 1);
        const auto terms = m_settings->customVocabulary();
        QCOMPARE(terms.size(), 1);
        QTEST(terms[0].term, "term");
        QTEST(int(terms[0].category), "category");
        QVERIFY(terms[0].aliases.isEmpty() && !terms[0].definition && !terms[0].isBuiltIn);
        // Both times come from the same moment, so a new term does not look edited.
        QCOMPARE(terms[0].updatedAt, terms[0].dateAdded);
    }

    // The return value says whether the input field may be cleared, not whether a term was added.
    // Blank input gives false, a duplicate gives true.
    void addWordDropsBlanksAndDuplicates()
    {
        auto model = makeModel();
        QVERIFY(!model->addWord(QStringLiteral(" \t ")));
        QVERIFY(!SettingsViewModel::hasInput(QStringLiteral("  ")));
        QVERIFY(SettingsViewModel::hasInput(QStringLiteral(" x ")));
        QVERIFY(model->addWord(QStringLiteral("Kubernetes")));
        // Created after the first word, so the count covers just the duplicate. Letter case does
        // not make a word new.
        QSignalSpy spy(m_settings.get(), &VostrimaneSettings::customVocabularyChanged);
        QVERIFY(model->addWord(QStringLiteral("kubernetes"))); // clears the field, adds nothing
        QCOMPARE(spy.count(), 0);
        QCOMPARE(m_settings->customVocabulary().size(), 1);
        // The list shown in the pane has to agree with the settings after the ignored word.
        QCOMPARE(model->vocabulary()->property("count").toInt(), 1);
    }

    // Rows are positions in the list, and positions shift with each deletion: once alpha is gone,
    // delta is at 2 and not at 3. The ids have to be collected before the first deletion, whatever
    // the order of the rows.
    void deleteTermsTakesIdsFirst()
    {
        auto model = makeModel();
        for (const char *word : {"alpha", "beta", "gamma", "delta"})
            model->addWord(QString::fromLatin1(word));
        model->deleteTerms({3, 0});
        QStringList left;
        for (const auto &term : m_settings->customVocabulary())
            left << term.term;
        QCOMPARE(left, (QStringList{"beta", "gamma"}));
        // Each deleted term leaves a tombstone behind.
        QCOMPARE(m_settings->vocabularyTombstones().size(), 2);
        // The single deletion takes the id itself, packed in a QVariant, and not a row number.
        model->deleteTerm(QVariant::fromValue(m_settings->customVocabulary()[1].id));
        QCOMPARE(m_settings->customVocabulary().size(), 1);
    }

    // Aliases are counted with singular and plural, and the definition follows after a dot. Empty
    // parts leave no separator behind.
    void subtitles_data()
    {
        QTest::addColumn<QStringList>("aliases");
        QTest::addColumn<QVariant>("definition");
        QTest::addColumn<QString>("subtitle");
        QTest::addRow("two aliases") << QStringList{"a", "b"} << QVariant() << "2 aliases";
        QTest::addRow("alias and definition") << QStringList{"a"} << QVariant(QStringLiteral("The plan.")) << "1 alias · The plan.";
        QTest::addRow("empty definition") << QStringList{} << QVariant(QString()) << "";
        // A QVariant holding a null pointer is valid, unlike the default one in the first row, and
        // is how a null from QML arrives. It must count as no definition and not be turned into
        // text.
        QTest::addRow("null definition") << QStringList{} << QVariant::fromValue(nullptr) << "";
    }
    void subtitles()
    {
        QFETCH(QStringList, aliases);
        QFETCH(QVariant, definition);
        QTEST(SettingsViewModel::termSubtitle(aliases, definition), "subtitle");
    }

    // Switches a pack off and on through the model and compares the settings with what the list
    // shows. Each of the two changes is announced once.
    void packs()
    {
        auto model = makeModel();
        QSignalSpy spy(model.get(), &SettingsViewModel::dictionariesChanged);
        // The pack is on from the start, so switching it off is a real change.
        QVERIFY(m_settings->enabledBuiltInDictionaries().contains(QStringLiteral("programming")));
        model->setDictionaryEnabled(QStringLiteral("programming"), false);
        QVERIFY(!m_settings->enabledBuiltInDictionaries().contains(QStringLiteral("programming")));
        QVERIFY(!model->dictionaries().first().toMap().value("enabled").toBool());
        model->setDictionaryEnabled(QStringLiteral("programming"), true);
        QVERIFY(m_settings->enabledBuiltInDictionaries().contains(QStringLiteral("programming")));
        QCOMPARE(spy.count(), 2);
        QCOMPARE(model->dictionaries().size(), 5);
    }

    // The last column counts how often the vocabulary is assigned: once for a whole import and not
    // at all when nothing is new, so listeners are not woken for each term.
    void import_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<int>("assignments");
        QTest::addRow("one new, one known") << QByteArray("kubernetes\nTerraform\n") << "Imported 1 new term · 1 duplicate skipped" << 1;
        // Repeats within the file are merged before the comparison: KUBERNETES and kubernetes
        // together count as one duplicate. The heading line is not taken for a term.
        QTest::addRow("all known") << QByteArray("# === PEOPLE ===\nKUBERNETES\nkubernetes\n") << "Imported 0 new terms · 1 duplicate skipped" << 0;
        QTest::addRow("nothing usable") << QByteArray("# comment\n\n  \n---\n") << "Imported 0 new terms · 0 duplicates skipped" << 0;
        QTest::addRow("several new") << QByteArray("gRPC\nJWT\nPostgres\n") << "Imported 3 new terms · 0 duplicates skipped" << 1;
    }
    void import()
    {
        QFETCH(QByteArray, file);
        auto model = makeModel();
        // The word that the rows treat as already known.
        model->addWord(QStringLiteral("Kubernetes"));
        QTemporaryDir dir;
        QFile out(dir.filePath(QStringLiteral("terms.txt")));
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(file);
        // Closed before the import so that the buffered content is on disk when the model reads
        // the file.
        out.close();
        // Created after the known word was added, so just the assignments made by the import are
        // counted.
        QSignalSpy spy(m_settings.get(), &VostrimaneSettings::customVocabularyChanged);
        model->handleImport(QUrl::fromLocalFile(out.fileName()));
        QTEST(model->lastImportSummary().toString(), "summary");
        QVERIFY(model->lastImportError().isNull());
        QTEST(int(spy.count()), "assignments");
    }

    // Goes through the ways an import can end and what is shown after each. Summary and error
    // exclude each other, and a cancelled import leaves both empty.
    void importFailures()
    {
        auto model = makeModel();
        QTemporaryDir dir;
        QFile good(dir.filePath(QStringLiteral("good.txt")));
        QVERIFY(good.open(QIODevice::WriteOnly));
        good.write("Quorvel\n");
        good.close();
        QFile bad(dir.filePath(QStringLiteral("bad.txt")));
        QVERIFY(bad.open(QIODevice::WriteOnly));
        // The byte e9 followed by a line break is not valid UTF-8, so the file as a whole is
        // refused and none of it becomes a term.
        bad.write("caf\xe9\n");
        bad.close();

        model->handleImport(QUrl::fromLocalFile(good.fileName()));
        QVERIFY(!model->lastImportSummary().isNull());
        model->startImport(); // a summary stays until the next import completes
        QVERIFY(!model->lastImportSummary().isNull());

        model->handleImport(QUrl::fromLocalFile(bad.fileName()));
        QVERIFY(model->lastImportSummary().isNull());
        QVERIFY(model->lastImportError().toString().startsWith(QStringLiteral("Couldn't parse the file: ")));
        // A missing file is noticed when it is read and gets the same message as one that cannot
        // be decoded. "Couldn't read the file" is used when the caller passes an error of its own.
        model->handleImport(QUrl::fromLocalFile(dir.filePath(QStringLiteral("missing.txt"))));
        QVERIFY(model->lastImportError().toString().startsWith(QStringLiteral("Couldn't parse the file: ")));
        // The one term comes from the good file; the two failed imports added nothing.
        QCOMPARE(m_settings->customVocabulary().size(), 1);

        model->startImport(); // an error goes at once
        QVERIFY(model->lastImportError().isNull());
        model->handleImport(QUrl(), QStringLiteral("Permission denied"));
        QCOMPARE(model->lastImportError().toString(), QStringLiteral("Couldn't read the file: Permission denied"));
        model->handleImport(QUrl()); // cancelled: both lines empty
        QVERIFY(model->lastImportError().isNull() && model->lastImportSummary().isNull());
    }

    // The editor works on its own copy of a term and hands out the result by signal. Typed text is
    // kept as it is until save() cleans it.
    void termEditorEditsACopy()
    {
        // Three days back, so that the new time of change is clearly later and a preserved date of
        // adding can be told from a fresh one.
        const QDateTime added = QDateTime::currentDateTimeUtc().addDays(-3);
        const VocabularyTerm initial(QUuid::createUuid(), QStringLiteral("Vostrimane"), {QStringLiteral("gonna")},
                                     std::nullopt, VocabularyTerm::Category::name, added);
        VocabularyTermEditor editor(initial, false);
        // A missing definition is shown as an empty text. Saving reverses this, so a blank field
        // becomes no definition again.
        QCOMPARE(editor.definition(), QString());
        QVERIFY(editor.addAlias(QStringLiteral("Gonna"))); // known ignoring case: field cleared, list unchanged
        QCOMPARE(editor.aliases(), QStringList{"gonna"});
        QVERIFY(!editor.addAlias(QStringLiteral(" \t")));
        QVERIFY(editor.addAlias(QStringLiteral(" vostra main ")));
        QVERIFY(editor.addAlias(QStringLiteral("Vostrimane"))); // the spelling itself is accepted
        QCOMPARE(editor.aliases(), (QStringList{"gonna", "vostra main", "Vostrimane"}));

        // The surrounding blanks stay in the field while editing, as the title of the delete
        // question shows; they are cut off in the saved term.
        editor.setTerm(QStringLiteral("  Foo \n"));
        editor.setDefinition(QStringLiteral(" \n  "));
        editor.setCategory(int(VocabularyTerm::Category::technical));
        QCOMPARE(editor.deleteConfirmationTitle(), QStringLiteral("Delete \"  Foo \n\"?"));
        QSignalSpy saved(&editor, &VocabularyTermEditor::saved);
        QVERIFY(editor.save());
        const auto term = saved.first().first().value<VocabularyTerm>();
        // Id and date of adding must survive the edit, because the settings find the term to
        // replace by its id.
        QCOMPARE(term.id, initial.id);
        QCOMPARE(term.dateAdded, added);
        QVERIFY(term.updatedAt > added);
        QCOMPARE(term.term, QStringLiteral("Foo"));
        QCOMPARE(term.definition, std::nullopt);
        QCOMPARE(term.category, VocabularyTerm::Category::technical);

        // A term made of blanks alone cannot be saved: the call returns false and sends no signal,
        // so the earlier count of one stays.
        editor.setTerm(QStringLiteral("\n\n"));
        QVERIFY(!editor.save());
        QCOMPARE(saved.count(), 1);

        // Removing compares exactly, unlike adding, which ignores case. Both entries "ab" go and
        // "AB" stays.
        VocabularyTermEditor twice(VocabularyTerm(QUuid::createUuid(), QStringLiteral("x"), {"ab", "AB", "ab"}, {},
                                                  VocabularyTerm::Category::other, added),
                                   false);
        twice.removeAlias(QStringLiteral("ab"));
        QCOMPARE(twice.aliases(), QStringList{"AB"});
    }

    // The same editor opened through the model, which connects saving and deleting to the
    // settings. It covers saving, cancelling, a term deleted in the meantime and deleting from the
    // editor.
    void termEditorThroughTheShell()
    {
        auto model = makeModel();
        model->addWord(QStringLiteral("alpha"));
        model->addWord(QStringLiteral("beta"));
        model->editTerm(1);
        QVERIFY(model->termEditor());
        model->termEditor()->setDefinition(QStringLiteral("Second letter."));
        // The editor does not know the settings; the model takes up the saved term and replaces
        // the one with the same id.
        QVERIFY(model->termEditor()->save());
        QCOMPARE(m_settings->customVocabulary()[1].definition, std::optional<QString>(QStringLiteral("Second letter.")));
        model->closeTermEditor();
        QVERIFY(!model->termEditor());

        // Cancel: nothing reaches the settings.
        model->editTerm(0);
        // Changes just the editor's copy. Closing without a save drops it, so the settings keep
        // the old spelling.
        model->termEditor()->setTerm(QStringLiteral("changed"));
        model->closeTermEditor();
        QCOMPARE(m_settings->customVocabulary()[0].term, QStringLiteral("alpha"));

        // Deleted meanwhile: Save changes nothing.
        model->editTerm(0);
        // Removes the term behind the editor's back. beta moves up to position 0, so a save that
        // went by position would overwrite it.
        m_settings->deleteVocabularyTerm(m_settings->customVocabulary()[0].id);
        const auto before = m_settings->customVocabulary();
        // Saving still reports success because the input itself is valid; the missing id simply
        // leaves the settings as they are, and the deleted term does not come back.
        QVERIFY(model->termEditor()->save());
        QCOMPARE(m_settings->customVocabulary(), before);
        model->closeTermEditor();

        model->editTerm(0);
        // The new spelling is not saved. Deleting by text would find nothing, while the id still
        // leads to beta, the last term left.
        model->termEditor()->setTerm(QStringLiteral("renamed"));
        model->termEditor()->confirmDelete(); // by the unchanged id
        QVERIFY(m_settings->customVocabulary().isEmpty());
    }
};

// Supplies main() and runs the test class. The classes with Q_OBJECT are defined in this source
// and not in a header, so their generated code is included after them.
QTEST_MAIN(TestSettingsRules)
#include "tst_settingsrules.moc"
