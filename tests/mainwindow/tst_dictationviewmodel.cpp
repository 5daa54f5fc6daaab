/*
 * Exercises the dictation screen's view model by changing a scripted source's snapshot one step at
 * a time and reading back the texts, flags and recorded calls that result. Qt Test gives each test
 * function, and each data row, its own fixture and view model, so nothing carries over between
 * rows. Input goes in through f->source, f->settings and f->history; output is read from vm, from
 * the call list in f->source and from the stored history. The order of the snapshot changes
 * matters, because many reactions hang on a flag rising or falling and not on its value. Debounces
 * and timed notices run on shortened waits, which the pauses in the tests are matched to.
 */
#include "ScriptedDictationSource.h"

#include "SharedCore/coordinator/DictationCoordinator.h"
#include "SharedCore/coordinator/TakeRecovery.h"
#include "SharedCore/historyui/HistoryViewModel.h"
#include "SharedCore/mainwindow/DictationViewModel.h"

#include "tests/shared/FullDisk.h"

#include <QFile>
#include <QSignalSpy>
#include <QtTest>

using namespace quorvel;
using Snapshot = DictationViewSource::Snapshot;

namespace {

// Waits short enough that the timed tests end in a fraction of a second. The numbers are tied to
// the qWait calls further down, so a change here has to be checked against those pauses.
DictationViewModel::Timings fastTimings()
{
    DictationViewModel::Timings t;
    // Must stay longer than a few consecutive setter calls take, so that these count as one burst,
    // and shorter than the 150 ms pause in aliasSuggestionsDebounceAndAccept, which relies on the
    // wait having run out.
    t.aliasDebounceMs = 60;
    // suggestionDismissApplyAndWithdraw pauses for 50 ms twice around a change. The value has to
    // lie between 50 and 100 for that test to tell a restarted wait from one that kept running.
    t.suggestionWithdrawMs = 80;
    t.copiedResetMs = 80;
    t.autoExtendNoticeMs = 80;
    t.relaunchDelayMs = 10;
    return t;
}

// Builds an entry that counts as refined, since refinedText is filled even though it equals the
// raw text. Tests that need a take nobody rewrote clear refinedText on the copy before adding it
// to the history.
TranscriptEntry entry(const QString &text)
{
    TranscriptEntry e;
    e.id = QUuid::createUuid();
    e.rawTranscript = text;
    e.refinedText = text;
    e.date = QDateTime::currentDateTimeUtc();
    return e;
}

} // namespace

// The dictation screen's state and reactions, driven through a scripted coordinator and pipeline.
class TestDictationViewModel : public QObject
{
    Q_OBJECT

    std::unique_ptr<ScreenFixture> f;
    // Built on the fixture's source, settings and history, so it must go before the fixture does.
    // Being declared after f, it is also destroyed first if cleanup() has not reset it.
    std::unique_ptr<DictationViewModel> vm;

    // Replaces the view model with one built on the present state of the fixture, so whatever the
    // source already holds is its starting state and not a change it reacts to.
    void makeViewModel()
    {
        vm = std::make_unique<DictationViewModel>(f->source, f->settings, f->history);
        vm->setTimings(fastTimings());
    }
    /// A finished take: processing ends with `text` stored as history entry `id`.
    void finishTake(const QString &raw, const QString &refined, std::optional<QUuid> id)
    {
        // The recording is its own step because its start is an event: it makes the view model
        // forget the previous take's entry and saved edit, as editorStateMachine checks.
        f->source.set([](Snapshot &s) { s.isRecording = true; });
        // Recording ends and processing begins in the same change, so there is no idle moment in
        // between. The raw transcript is already there while the refined text is still to come.
        f->source.set([&](Snapshot &s) {
            s.isRecording = false;
            s.isProcessing = true;
            s.currentTranscription = raw;
        });
        // The text, the entry's ID and the falling flag arrive together, so the ID is in place
        // when the end of processing is handled. resultStoredAfterProcessingEnded covers the other
        // order, where the ID comes later.
        f->source.set([&](Snapshot &s) {
            s.processedText = refined;
            s.lastPersistedEntryID = id;
            s.isProcessing = false;
        });
    }

private Q_SLOTS:
    // Qt Test runs this before each test function and before each row of a data-driven one, so a
    // row can change settings or history without undoing it.
    void init()
    {
        f = std::make_unique<ScreenFixture>();
        // Set before the view model exists, so the tests begin on a screen whose speech model is
        // loaded. Rows about warming up or downloading set isReady back to false themselves.
        f->source.set([](Snapshot &s) { s.isReady = true; });
        makeViewModel();
    }
    // Runs after a failed test too. The view model goes first because it was built on objects that
    // the fixture owns.
    void cleanup()
    {
        vm.reset();
        f.reset();
    }

    // ---- Record bar and status line ----
    void recordBar_data()
    {
        QTest::addColumn<bool>("ready");
        QTest::addColumn<bool>("recording");
        QTest::addColumn<bool>("processing");
        QTest::addColumn<bool>("external");
        QTest::addColumn<bool>("longSession");
        QTest::addColumn<double>("duration");
        // A fraction of the silence wait, with 0.0 meaning that no countdown runs. The rows with
        // 0.4 show that a running countdown takes the place of the elapsed time.
        QTest::addColumn<double>("countdown");
        QTest::addColumn<QString>("progress");
        QTest::addColumn<bool>("copied");
        QTest::addColumn<bool>("autoPaste");
        // -1 means that the total is not known; the test body turns a negative number into an
        // empty optional.
        QTest::addColumn<int>("knownTotal");
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("disabled");
        // Which operation the cancel button stands for: empty for no button, "processing" for the
        // take's own processing, "restyle" for a re-style of a finished result.
        QTest::addColumn<QString>("cancel");
        QTest::addColumn<bool>("switchShown");

        // While the speech model loads the button records, as the shortcuts and the tray do: the take
        // is kept and transcribed once the model is in.
        QTest::addRow("warming up") << false << false << false << false << false << 0.0 << 0.0 << QString() << false
                                    << true << -1 << "Warming up…" << false << "" << true;
        // Before the model is ready, a progress message replaces the default "Warming up…", and
        // the button stays enabled.
        QTest::addRow("loading with message")
            << false << false << false << false << false << 0.0 << 0.0 << "Loading transcription model…" << false
            << true << -1 << "Loading transcription model…" << false << "" << true;
        QTest::addRow("processing, no message") << true << false << true << false << false << 0.0 << 0.0 << QString()
                                                << false << true << -1 << "Transcribing…" << true << "processing" << false;
        QTest::addRow("processing with message") << true << false << true << false << false << 0.0 << 0.0 << "Refining…"
                                                 << false << true << -1 << "Refining…" << true << "processing" << false;
        // The message "Refining…" is not used here: a re-style has its own status text, whatever
        // progress is reported. It also blocks recording and hides the long-session switch, as
        // processing does.
        QTest::addRow("re-style while idle") << true << false << false << true << false << 0.0 << 0.0 << "Refining…"
                                             << false << true << -1 << "Re-styling…" << true << "restyle" << false;
        // The short clock drops the fraction, so 9.99 s reads 00:09 and not 00:10.
        QTest::addRow("recording 9.99 s") << true << true << false << false << false << 9.99 << 0.0 << QString() << false
                                          << true << -1 << "Click to stop · 00:09" << false << "" << false;
        // Minutes are not carried into hours on the short clock: 3725 s is 62 × 60 + 5, shown as
        // 62:05.
        QTest::addRow("recording 3725 s") << true << true << false << false << false << 3725.0 << 0.0 << QString()
                                          << false << true << -1 << "Click to stop · 62:05" << false << "" << false;
        // The long clock rounds first and then splits: 3725.6 becomes 3726, which is 1 hour, 2
        // minutes and 6 seconds.
        QTest::addRow("long session 3725.6 s") << true << true << false << false << true << 3725.6 << 0.0 << QString()
                                               << false << true << -1 << "Long session · 1:02:06 · click to stop" << false
                                               << "" << false;
        // Below one hour the long clock leaves the hour out and does not pad the minutes, giving
        // 0:59.
        QTest::addRow("long session 59 s") << true << true << false << false << true << 59.0 << 0.0 << QString() << false
                                           << true << -1 << "Long session · 0:59 · click to stop" << false << "" << false;
        QTest::addRow("silence countdown") << true << true << false << false << false << 12.0 << 0.4 << QString()
                                           << false << true << -1 << "Pausing…" << false << "" << false;
        // The countdown outranks the long-session clock as well, so both kinds of recording show
        // the same text just before they pause.
        QTest::addRow("silence countdown in long session") << true << true << false << false << true << 12.0 << 0.4
                                                           << QString() << false << true << -1 << "Pausing…" << false
                                                           << "" << false;
        QTest::addRow("copied, auto-paste off") << true << false << false << false << false << 0.0 << 0.0 << QString()
                                                << true << false << -1 << "Copied to clipboard" << false << "" << true;
        // With auto-paste on, the line mentions the paste first and the clipboard second; with it
        // off, only the copy is reported.
        QTest::addRow("copied, auto-paste on") << true << false << false << false << false << 0.0 << 0.0 << QString()
                                               << true << true << -1 << "Pasted · also on the clipboard" << false << ""
                                               << true;
        QTest::addRow("ready") << true << false << false << false << false << 0.0 << 0.0 << QString() << false << true
                               << -1 << "Capture and refine instantly" << false << "" << true;
        // The test body sets longSessionCompleted to 2, so with no total the line names the chunk
        // being worked on, 2 + 1 = 3. The progress message "Refining…" gives way to this text.
        QTest::addRow("long session end, total unknown")
            << true << false << true << false << true << 0.0 << 0.0 << "Refining…" << false << true << -1
            << "Finishing your session — refining chunk 3…" << true << "processing" << false;
        // With the total known to be 2 and both chunks completed there is no next chunk to name,
        // so the wording changes to assembling and shows 2 of 2.
        QTest::addRow("long session end, total known")
            << true << false << true << false << true << 0.0 << 0.0 << QString() << false << true << 2
            << "Assembling your session — chunk 2 of 2…" << true << "processing" << false;
    }
    // Applies one row as two consecutive changes and checks the result after the second. The
    // status line is thus read from a view model that has seen recording or a long session begin
    // before the remaining values arrive.
    void recordBar()
    {
        QFETCH(bool, ready);
        QFETCH(bool, recording);
        QFETCH(bool, processing);
        QFETCH(bool, external);
        QFETCH(bool, longSession);
        QFETCH(double, duration);
        QFETCH(double, countdown);
        QFETCH(QString, progress);
        QFETCH(bool, copied);
        QFETCH(bool, autoPaste);
        QFETCH(int, knownTotal);
        f->settings.setAutoPaste(autoPaste);
        f->source.set([&](Snapshot &s) {
            s.isReady = ready;
            s.isRecording = recording;
            s.activeLongSession = longSession;
            s.silenceCountdown = countdown;
        });
        f->source.set([&](Snapshot &s) {
            s.isProcessing = processing;
            s.isExternalRefinementActive = external;
            s.recordingDuration = duration;
            s.progressMessage = progress;
            s.didJustCopy = copied;
            s.longSessionCompleted = 2;
            // An empty optional, not zero, is what marks the number of chunks as unknown.
            s.longSessionKnownTotal = knownTotal < 0 ? std::nullopt : std::optional<int>(knownTotal);
        });
        QTEST(vm->statusLine(), "status");
        QTEST(vm->recordDisabled(), "disabled");
        QTEST(vm->cancelMode(), "cancel");
        QTEST(vm->showsLongSessionSwitch(), "switchShown");
        // The spoken label and hint replace the button's usual ones only during processing;
        // otherwise the label is an invalid QVariant. The hint has its own default, "Transcribing
        // and refining…", which is longer than the status line's "Transcribing…".
        if (processing) {
            QCOMPARE(vm->recordAccessibilityLabel().toString(), QStringLiteral("Processing transcription"));
            QCOMPARE(vm->recordAccessibilityHint().toString(),
                     progress.isEmpty() ? QStringLiteral("Transcribing and refining…") : progress);
        } else {
            QVERIFY(!vm->recordAccessibilityLabel().isValid());
        }
    }

    // The first call finds only a re-style running and cancels that. The second finds both flags
    // set, because the re-style flag is never lowered here, and cancels the processing, so
    // processing has priority when both are active.
    void cancelButtonCallsTheRightOperation()
    {
        f->source.set([](Snapshot &s) { s.isExternalRefinementActive = true; });
        vm->cancelCurrent();
        f->source.set([](Snapshot &s) { s.isProcessing = true; });
        vm->cancelCurrent();
        QCOMPARE(f->source.calls, QStringList({"cancelExternalRefine", "cancelProcessing"}));
    }

    // ---- Escape ----
    void escape_data()
    {
        QTest::addColumn<bool>("recording");
        QTest::addColumn<bool>("processing");
        QTest::addColumn<bool>("longSession");
        QTest::addColumn<QStringList>("calls");
        // True where Escape must open the discard question and make no call to the source.
        QTest::addColumn<bool>("asks");
        QTest::addRow("idle") << false << false << false << QStringList() << false;
        QTest::addRow("recording") << true << false << false << QStringList{"cancelRecording"} << false;
        QTest::addRow("processing") << false << true << false << QStringList{"cancelProcessing"} << false;
        // A long session is asked about in both phases, while it records and while it finishes.
        // Without the flag the same two phases are cancelled at once, as the rows above show.
        QTest::addRow("long session recording") << true << false << true << QStringList() << true;
        QTest::addRow("long session finishing") << false << true << true << QStringList() << true;
    }
    void escape()
    {
        QFETCH(bool, recording);
        QFETCH(bool, processing);
        QFETCH(bool, longSession);
        f->source.set([&](Snapshot &s) {
            s.isRecording = recording;
            s.isProcessing = processing;
            s.activeLongSession = longSession;
        });
        vm->escape();
        // Compares the complete call list, so an extra call fails the row just as a missing one
        // does.
        QTEST(f->source.calls, "calls");
        QTEST(vm->confirmingLongSessionDiscard(), "asks");
    }

    // One key press never throws away a long session: a second Escape keeps it, only the
    // confirmation discards it.
    void escapeDuringLongSessionAsksFirst()
    {
        // Three presses follow: the first opens the question, the second closes it with nothing
        // discarded, and the third opens it again so that it can be confirmed.
        f->source.set([](Snapshot &s) {
            s.isRecording = true;
            s.activeLongSession = true;
        });
        vm->escape();
        vm->escape();
        QVERIFY(!vm->confirmingLongSessionDiscard());
        QVERIFY(f->source.calls.isEmpty());
        // The question has to be open again here, since the second press withdrew it. Confirming
        // then makes the same cancelRecording call that a short recording gets from Escape
        // directly.
        vm->escape();
        vm->confirmLongSessionDiscard();
        QCOMPARE(f->source.calls, QStringList{"cancelRecording"});
        QVERIFY(!vm->confirmingLongSessionDiscard());
    }

    // ---- Banners ----
    void friendlyErrorMessage_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("shown");
        // One text shared by the four network rows: the wording of the original failure is
        // replaced as a whole, not added to.
        const QString network = "Check your internet connection — Quorvel needs to download the speech model once.";
        // The phrase about disk space is recognised in capitals and in the middle of a sentence,
        // so the match ignores case and looks for a part of the message.
        QTest::addRow("disk") << "Not enough FREE DISK SPACE TO RECORD (12 MB left)."
                              << "Free up some storage — Quorvel needs a little space to record.";
        QTest::addRow("offline") << "The Internet connection appears to be offline." << network;
        QTest::addRow("offline in capitals") << "Download failed: OFFLINE" << network;
        QTest::addRow("network connection") << "Lost network connection" << network;
        QTest::addRow("not connected") << "Not connected to a network" << network;
        // A message that matches no known phrase is returned unchanged.
        QTest::addRow("other") << "Transcription failed." << "Transcription failed.";
    }
    void friendlyErrorMessage()
    {
        QFETCH(QString, message);
        QTEST(DictationViewModel::friendlyErrorMessage(message), "shown");
    }

    // Messages that count as failed captures are recognised by their wording. The banner depends
    // on this: a capture that failed left nothing to transcribe again, so errorBanner expects no
    // such offer for one.
    void isCaptureFailureMessage_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("capture");
        QTest::addRow("exact") << "No audio was captured. Check that the microphone isn't muted and try again." << true;
        QTest::addRow("nothing to retry") << "Nothing to retry — click the mic to record again." << true;
        QTest::addRow("phrase in capitals") << "NOTHING WAS CAPTURED from the device" << true;
        QTest::addRow("disk phrase") << "Needs more free disk space to record." << true;
        // Speech that was not found is not a failed capture, because audio did arrive. The banner
        // still offers no new transcription for that message, so the two checks are separate.
        QTest::addRow("other") << "No speech detected." << false;
    }
    void isCaptureFailureMessage()
    {
        QFETCH(QString, message);
        QTEST(DictationViewModel::isCaptureFailureMessage(message), "capture");
    }

    // Idle texts name refinement only while it is on.
    void readyWithoutRefinement()
    {
        // No snapshot changes in this test: the texts must follow the setting as soon as it is
        // switched.
        f->settings.setGemmaEnabled(true);
        QCOMPARE(vm->statusLine(), QStringLiteral("Capture and refine instantly"));
        QVERIFY(vm->refinementEnabled());
        f->settings.setGemmaEnabled(false);
        QCOMPARE(vm->statusLine(), QStringLiteral("Capture and transcribe instantly"));
        QVERIFY(!vm->refinementEnabled());
        QCOMPARE(DictationViewModel::explainerDurationFor(120), QStringLiteral("Record for up to 2 hours in one go."));
        // 150 minutes are 2.5 hours, and the explainer rounds up to 3. The 120 above divides
        // evenly and stays at 2.
        QCOMPARE(DictationViewModel::explainerDurationFor(150), QStringLiteral("Record for up to 3 hours in one go."));
    }

    // Text delivered to the clipboard is reported as good news; notices keep the information mark.
    void infoBannerTone_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("success");
        // The message constants are taken from the coordinator itself, so a rewording there that
        // the tone check no longer recognises fails here.
        QTest::addRow("clipboard-only take") << DictationCoordinator::clipboardOnlyMessage << true;
        QTest::addRow("recovered session")
            << "Recovered 5 words — copied to the clipboard. Press Ctrl+V to paste." << true;
        QTest::addRow("device change") << "Audio input device changed. Continuing with the new route." << false;
        QTest::addRow("busy") << "Finish the current dictation before recovering a session." << false;
        // Some of the take was lost, so this stays a notice and is not shown as a success.
        QTest::addRow("take cut short by a full disk") << DictationCoordinator::diskStoppedTakeMessage << false;
        QTest::addRow("leftover take set aside") << TakeRecovery::setAsideNotice(u"/home/u/.cache/x"_qs) << false;
    }
    void infoBannerTone()
    {
        QFETCH(QString, message);
        QFETCH(bool, success);
        f->source.set([&](Snapshot &s) { s.infoMessage = message; });
        QCOMPARE(vm->infoText(), message);
        // The tone is derived from the message text alone; the snapshot carries no separate flag
        // for it in this test.
        QCOMPARE(vm->infoIsSuccess(), success);
    }

    // A history that could not be written is said where the take was made too, until dismissed
    // or written after all.
    void historySaveFailureShowsHere()
    {
        // Connected before the failing write, so the notification that the failure sends is
        // recorded.
        QSignalSpy changed(vm.get(), &DictationViewModel::changed);
        QVERIFY(!vm->historySaveFailed());
        {
            // History writes fail while this object lives. The braces end its life before the
            // checks, so the later saveIfPending() can write again.
            quorvel::testing::FullDisk full;
            // This local name hides the entry() helper inside the block, which is why the fields
            // are filled in by hand.
            TranscriptEntry entry;
            entry.id = QUuid::createUuid();
            entry.date = QDateTime::currentDateTime();
            entry.rawTranscript = u"said on a full disk"_qs;
            f->history.add(entry);
        }
        QVERIFY(vm->historySaveFailed());
        QVERIFY(!changed.isEmpty());
        QCOMPARE(vm->historySaveFailedTitle(), HistoryCorruptionBanner::title(HistoryCorruptionBanner::Kind::save));
        QCOMPARE(vm->historySaveFailedDetail(),
                 HistoryCorruptionBanner::detailText(HistoryCorruptionBanner::Kind::save, std::nullopt));
        // Dismissing hides this one failure and does not silence later ones: the next failed write
        // below raises the message again.
        vm->dismissHistorySaveFailure();
        QVERIFY(!vm->historySaveFailed());
        {
            quorvel::testing::FullDisk full;
            f->history.save();
        }
        QVERIFY(vm->historySaveFailed());
        // Succeeds because the full disk is gone by now. The message disappears through the write
        // itself, with no second dismissal.
        f->history.saveIfPending();
        QVERIFY(!vm->historySaveFailed());
    }

    void errorBanner_data()
    {
        QTest::addColumn<QString>("loadError");
        QTest::addColumn<QString>("lastError");
        QTest::addColumn<bool>("wifiOnly");
        QTest::addColumn<QString>("text");
        // True when the banner shows the failed set-up, as opposed to a failed take or paste.
        QTest::addColumn<bool>("modelLoad");
        // Whether the banner offers to download without Wi-Fi. Of the two rows that mention Wi-Fi,
        // only the one with the Wi-Fi-only setting on expects it.
        QTest::addColumn<bool>("cellular");
        QTest::addColumn<bool>("retranscribe");
        QTest::addColumn<bool>("relaunch");
        // The set-up's failure is shown, and a failed take beside it can still be transcribed again.
        QTest::addRow("load error wins") << "Model download failed."
                                         << "Paste failed." << false << "Model download failed." << true << false
                                         << true << false;
        // The set-up and the take report the same words. The banner shows them once as a set-up
        // failure, and the take's own error still makes a new transcription possible.
        QTest::addRow("a take without a speech model")
            << "Couldn't set up speech recognition — check your connection and try again."
            << "Couldn't set up speech recognition — check your connection and try again." << false
            << "Couldn't set up speech recognition — check your connection and try again." << true << false << true
            << false;
        // "no speech model" is not "no speech detected": the take's audio is there to transcribe.
        QTest::addRow("a take with no speech model on this computer")
            << "Couldn't set up speech recognition — no speech model is on this computer and the model hub can't be "
               "reached."
            << "Couldn't set up speech recognition — no speech model is on this computer and the model hub can't be "
               "reached."
            << false
            << "Couldn't set up speech recognition — no speech model is on this computer and the model hub can't be "
               "reached."
            << true << false << true << false;
        // The word "offline" in the message leads to the general network text, while the offer to
        // download without Wi-Fi still appears. That offer therefore cannot be decided from the
        // text shown, which no longer mentions Wi-Fi.
        QTest::addRow("load error, Wi-Fi only") << "Waiting for Wi-Fi to download the model (offline)." << "" << true
                                                << "Check your internet connection — Quorvel needs to download the speech model once."
                                                << true << true << false << false;
        // With the setting off, Wi-Fi is not what the user asked to wait for, so nothing is
        // offered. The message contains no phrase that is rewritten and is shown as it is.
        QTest::addRow("Wi-Fi message, setting off") << "Waiting for wi-fi." << "" << false << "Waiting for wi-fi."
                                                    << true << false << false << false;
        // Audio was recorded but held no speech, so transcribing it once more is not offered.
        QTest::addRow("no speech") << "" << "No speech detected in the recording." << false
                                   << "No speech detected in the recording." << false << false << false << false;
        QTest::addRow("capture failure") << "" << "No audio was captured. Check that the microphone isn't muted and try again."
                                         << false << "No audio was captured. Check that the microphone isn't muted and try again."
                                         << false << false << false << false;
        // A recording that never started has nothing to transcribe again.
        QTest::addRow("no microphone") << ""
                                       << "No microphone is available. Connect one, or choose an input device in your "
                                          "desktop's sound settings, and try again."
                                       << false
                                       << "No microphone is available. Connect one, or choose an input device in your "
                                          "desktop's sound settings, and try again."
                                       << false << false << false << false;
        QTest::addRow("capture could not start")
            << ""
            << "Couldn't start audio capture: busy. If you just connected Bluetooth headphones, try again or switch "
               "input in your desktop's sound settings."
            << false
            << "Couldn't start audio capture: busy. If you just connected Bluetooth headphones, try again or switch "
               "input in your desktop's sound settings."
            << false << false << false << false;
        // The coordinator's own messages: no way to type the paste offers the relaunch, a paste
        // that failed otherwise does not.
        QTest::addRow("no key access") << "" << DictationCoordinator::accessibilityDeniedMessage << false
                                       << DictationCoordinator::accessibilityDeniedMessage << false << false << true
                                       << true;
        QTest::addRow("paste failed") << "" << DictationCoordinator::pasteFailedMessage << false
                                      << DictationCoordinator::pasteFailedMessage << false << false << true << false;
        // The default for a take's error: shown unchanged, with a new transcription offered and no
        // relaunch.
        QTest::addRow("plain dictation error")
            << ""
            << "Transcription failed." << false << "Transcription failed." << false << false << true << false;
    }
    void errorBanner()
    {
        QFETCH(QString, loadError);
        QFETCH(QString, lastError);
        QFETCH(bool, wifiOnly);
        f->settings.setWifiOnlyModelDownload(wifiOnly);
        // Handed to the source before viewShown(), because that call starts the set-up which then
        // reports this failure. The take's error below comes in through the snapshot.
        if (!loadError.isEmpty())
            f->source.setupError = loadError;
        if (!lastError.isEmpty())
            f->source.set([&](Snapshot &s) { s.lastError = lastError; });
        // Starts the set-up. Rows without a set-up error pass through it too, and the take's error
        // has to survive that.
        vm->viewShown();
        QVERIFY(vm->errorVisible());
        QTEST(vm->errorText(), "text");
        QTEST(vm->errorIsModelLoad(), "modelLoad");
        QTEST(vm->errorOffersCellular(), "cellular");
        QTEST(vm->errorOffersRetranscribe(), "retranscribe");
        QTEST(vm->errorOffersRelaunch(), "relaunch");
    }

    // Retry clears the load error and shows the coordinator's error in its place; a new failure
    // brings the banner back.
    void retryModelLoad()
    {
        // Both errors are present at first, and the set-up's one is shown. Once the retry
        // succeeds, the paste error that it was covering comes into view without being raised
        // again.
        f->source.setupError = QStringLiteral("Model download failed.");
        f->source.set([](Snapshot &s) { s.lastError = QStringLiteral("Paste failed."); });
        vm->viewShown();
        QCOMPARE(vm->errorText(), QStringLiteral("Model download failed."));
        // Without this the second set-up would fail as the first did, and the load error would
        // stay in front.
        f->source.setupError.reset();
        vm->retryModelLoad();
        QCOMPARE(vm->errorText(), QStringLiteral("Paste failed."));
        QVERIFY(!vm->errorIsModelLoad());
        // One call from viewShown() and one from the retry.
        QCOMPARE(f->source.calls.count(QStringLiteral("initialize")), 2);
    }

    // Retry while the set-up runs again: the failure stays in view with a word that it is being
    // retried (a second press does nothing); then the new failure with when it was tried, or, on
    // success, no banner.
    void retryShowsItsProgressAndOutcome_data()
    {
        QTest::addColumn<QString>("outcome"); // empty: the set-up works this time
        QTest::addRow("fails again") << "Couldn't set up speech recognition — no speech model is on this computer.";
        QTest::addRow("works") << "";
    }
    void retryShowsItsProgressAndOutcome()
    {
        QFETCH(QString, outcome);
        const QString first = QStringLiteral("Couldn't set up speech recognition — check your connection.");
        f->source.setupError = first;
        vm->viewShown();
        QCOMPARE(vm->errorText(), first);
        QCOMPARE(vm->retryNote(), QString());

        // Keeps the coming set-up from finishing by giving the gate an hour, so the state in
        // between can be checked at leisure. The later start(0) lets it end.
        f->source.setupGate.start(3'600'000);
        // The second attempt's result is chosen while the gate holds it back, so the first failure
        // must remain on screen until the attempt has ended.
        f->source.setupError = outcome.isEmpty() ? std::nullopt : std::optional<QString>(outcome);
        QSignalSpy changed(vm.get(), &DictationViewModel::changed);
        vm->retryModelLoad();
        // The view has to be told at the press itself, not when the attempt ends, or the note
        // "Trying again…" would not appear in time.
        QVERIFY(changed.count() >= 1);
        QVERIFY(vm->retryingModelLoad());
        QCOMPARE(vm->retryNote(), QStringLiteral("Trying again…"));
        QCOMPARE(vm->errorText(), first);
        QVERIFY(vm->errorIsModelLoad());
        vm->retryModelLoad();
        // Still the first set-up and one retry: the second press did not start a third.
        QCOMPARE(f->source.calls.count(QStringLiteral("initialize")), 2);

        // Opens the gate. The end of the set-up arrives through the event loop, so the next line
        // waits for it and does not check at once.
        f->source.setupGate.start(0);
        QTRY_VERIFY(!vm->retryingModelLoad());
        // A successful retry removes the banner together with its note, leaving no trace of the
        // earlier failure.
        if (outcome.isEmpty()) {
            QVERIFY(!vm->errorVisible());
            QCOMPARE(vm->retryNote(), QString());
        } else {
            QCOMPARE(vm->errorText(), outcome);
            QVERIFY(vm->errorIsModelLoad());
            // The note contains the time of the attempt, which a test can't know beforehand, so
            // only its form is checked. The text for the failed message and this note are separate
            // values.
            QVERIFY2(QRegularExpression(QStringLiteral("^Tried again at \\d\\d:\\d\\d:\\d\\d — it didn't work\\.$"))
                         .match(vm->retryNote())
                         .hasMatch(),
                     qPrintable(vm->retryNote()));
        }
    }

    // With refinement off the window's setup loads no language model: a missing or broken model
    // must not keep the speech engine from being ready.
    void setupFollowsRefinementSetting()
    {
        f->settings.setGemmaEnabled(false);
        vm->viewShown();
        // The comparison covers the complete list, so a full initialize made in addition would
        // fail it too.
        QCOMPARE(f->source.calls, QStringList{QStringLiteral("initialize transcription only")});
    }

    void suggestionBanner_data()
    {
        QTest::addColumn<QString>("suggested");
        QTest::addColumn<bool>("suggestAuto");
        QTest::addColumn<bool>("visible");
        QTest::addRow("other style") << "email" << true << true;
        // Suggesting the style already in use would change nothing, so the banner stays hidden
        // even though the source reports a suggestion.
        QTest::addRow("same as current") << "polished" << true << false;
        QTest::addRow("suggestions off") << "email" << false << false;
    }
    void suggestionBanner()
    {
        QFETCH(QString, suggested);
        QFETCH(bool, suggestAuto);
        f->settings.setSuggestAutoStyle(suggestAuto);
        // The fixed starting point for the rows: "polished" is the current style, "email" a
        // different one.
        f->settings.setStyle(RefinementStyle::polished);
        f->source.set([&](Snapshot &s) { s.suggestedStyle = fromRaw<RefinementStyle>(suggested); });
        QTEST(vm->suggestionVisible(), "visible");
        // The text is built from the suggestion even in rows where the banner is hidden, so
        // visibility must be checked on its own.
        QCOMPARE(vm->suggestionText(), "Looks like " + displayName(*fromRaw<RefinementStyle>(suggested)).toLower() + " — switch?");
    }

    void suggestionDismissApplyAndWithdraw()
    {
        // Dismissing acts in two places: it clears the suggestion held by the source, and the view
        // model remembers the style. The second step is what hides the same style when the source
        // suggests it again.
        f->source.set([](Snapshot &s) { s.suggestedStyle = RefinementStyle::email; });
        vm->dismissSuggestedStyle();
        QVERIFY(!f->source.snapshot().suggestedStyle);
        // Dismissed for as long as the screen lives; another style is still offered.
        f->source.set([](Snapshot &s) { s.suggestedStyle = RefinementStyle::email; });
        QVERIFY(!vm->suggestionVisible());
        // Dismissals are remembered per style, so bullets still appears after email was turned
        // down.
        f->source.set([](Snapshot &s) { s.suggestedStyle = RefinementStyle::bullets; });
        QVERIFY(vm->suggestionVisible());
        // Accepting passes the style to the coordinator and clears the suggestion. The call list
        // holds just this one call, which also shows that the dismissal above selected nothing.
        vm->applySuggestedStyle();
        QCOMPARE(f->source.calls, QStringList{"selectStyle:bullets"});
        QVERIFY(!f->source.snapshot().suggestedStyle);
        // An unanswered suggestion is withdrawn after its wait, counted from its last change.
        f->source.set([](Snapshot &s) { s.suggestedStyle = RefinementStyle::concise; });
        // With a wait of 80 ms, the first suggestion would expire during the second pause, at 50 +
        // 50 = 100 ms. The check that follows still finds one because the change to codeComment
        // restarted the wait and only about 50 ms of it have passed.
        QTest::qWait(50);
        f->source.set([](Snapshot &s) { s.suggestedStyle = RefinementStyle::codeComment; });
        QTest::qWait(50);
        QVERIFY(f->source.snapshot().suggestedStyle);
        // Nobody answers this one, so the view model clears it from the source by itself. The
        // generous timeout allows for a slow machine and is not the expected wait.
        QTRY_VERIFY_WITH_TIMEOUT(!f->source.snapshot().suggestedStyle, 1000);
    }

    // A finished take clears a stale error.
    void processingEndClearsStaleError()
    {
        // finishTake() does not touch lastError, so the banner can only go away as a reaction to
        // the take it plays.
        f->source.set([](Snapshot &s) { s.lastError = QStringLiteral("Old failure."); });
        finishTake(QStringLiteral("hello"), QStringLiteral("Hello."), std::nullopt);
        QVERIFY(!vm->errorVisible());
    }

    // ---- Placeholder of the result card ----
    void placeholder_data()
    {
        // The reason appears when four conditions hold together: refinement on, no model loaded,
        // nothing processing, and a reason stored. The first row meets them all, and each row
        // after it breaks exactly one.
        QTest::addColumn<bool>("gemmaEnabled");
        QTest::addColumn<bool>("loaded");
        QTest::addColumn<bool>("processing");
        QTest::addColumn<bool>("hasReason");
        QTest::addColumn<QString>("text");
        const QString reason = "AI refinement was turned off after two crashes.";
        const QString waiting = "Waiting for refinement…";
        QTest::addRow("reason shown") << true << false << false << true << reason;
        QTest::addRow("refinement off") << false << false << false << true << waiting;
        QTest::addRow("model loaded") << true << true << false << true << waiting;
        QTest::addRow("processing") << true << false << true << true << waiting;
        QTest::addRow("no reason") << true << false << false << false << waiting;
    }
    void placeholder()
    {
        QFETCH(bool, gemmaEnabled);
        QFETCH(bool, loaded);
        QFETCH(bool, processing);
        QFETCH(bool, hasReason);
        f->settings.setGemmaEnabled(gemmaEnabled);
        f->settings.setGemmaDisabledReason(hasReason ? std::optional<QString>(QStringLiteral("AI refinement was turned off after two crashes."))
                                                     : std::nullopt);
        f->source.set([&](Snapshot &s) {
            s.isGemmaLoaded = loaded;
            s.isProcessing = processing;
        });
        QTEST(vm->refinedPlaceholderText(), "text");
        // No text has arrived in these rows, so there is no result, yet the card already counts as
        // streaming as soon as processing runs.
        QVERIFY(!vm->hasResult());
        QCOMPARE(vm->resultStreaming(), processing);
    }

    // ---- Timer, limit, countdown, level bars ----
    void clocks_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("elapsed");
        QTest::addColumn<QString>("longClock");
        QTest::addRow("zero") << 0.0 << "00:00" << "0:00";
        QTest::addRow("59.4") << 59.4 << "00:59" << "0:59";
        // The two clocks treat the fraction differently on purpose: 59.6 s is cut to 00:59 by one
        // and rounded to 60 s, shown as 1:00, by the other.
        QTest::addRow("59.6 rounds up in the long clock") << 59.6 << "00:59" << "1:00";
        // Rounding can carry through to the hour: 3599.9 becomes 3600 and reads 1:00:00, while the
        // short clock stays at 59:59.
        QTest::addRow("3599.9") << 3599.9 << "59:59" << "1:00:00";
        QTest::addRow("3600") << 3600.0 << "60:00" << "1:00:00";
        // 4505 s is 75 × 60 + 5. The short clock keeps 75 minutes, and the long one splits them
        // into 1:15.
        QTest::addRow("75 min 5 s") << 4505.0 << "75:05" << "1:15:05";
        // A negative duration is treated as zero by both clocks.
        QTest::addRow("negative") << -3.0 << "00:00" << "0:00";
    }
    void clocks()
    {
        QFETCH(double, seconds);
        QTEST(DictationViewModel::elapsedClock(seconds), "elapsed");
        QTEST(DictationViewModel::longSessionClock(seconds), "longClock");
    }

    // The warning covers the last stretch before the recording limit. The seconds left are the
    // limit minus the duration, and the warning shows once fewer than 60 remain, provided a
    // recording runs.
    void countdown_data()
    {
        QTest::addColumn<bool>("modeOn");
        QTest::addColumn<bool>("active");
        QTest::addColumn<int>("maxMinutes");
        QTest::addColumn<double>("duration");
        QTest::addColumn<bool>("recording");
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<bool>("visible");
        QTest::addColumn<QString>("text");
        // 3600 − 3540 leaves exactly 60, which is not yet shown; one second later it is. The limit
        // is 3600 although 120 minutes are stored, since that value does not apply to ordinary
        // recordings.
        QTest::addRow("60 left") << false << false << 120 << 3540.0 << true << qint64(3600) << false
                                 << "Recording stops in 60 seconds — click Stop to save.";
        QTest::addRow("59 left") << false << false << 120 << 3541.0 << true << qint64(3600) << true
                                 << "Recording stops in 59 seconds — click Stop to save.";
        // Half a second left is displayed as 1, and the noun changes to the singular.
        QTest::addRow("1 left") << false << false << 120 << 3599.5 << true << qint64(3600) << true
                                << "Recording stops in 1 second — click Stop to save.";
        // Twelve seconds over the limit would give −12; the display stops at 0 and keeps the
        // warning visible.
        QTest::addRow("past the limit") << false << false << 120 << 3612.0 << true << qint64(3600) << true
                                        << "Recording stops in 0 seconds — click Stop to save.";
        // The text still works out 10 seconds, but without a recording there is nothing to warn
        // about.
        QTest::addRow("not recording") << false << false << 120 << 3590.0 << false << qint64(3600) << false
                                       << "Recording stops in 10 seconds — click Stop to save.";
        // With long-session mode on, the stored maximum applies: 120 × 60 = 7200, and 7200 − 7141
        // leaves 59.
        QTest::addRow("mode on") << true << false << 120 << 7141.0 << true << qint64(7200) << true
                                 << "Recording stops in 59 seconds — click Stop to save.";
        // A session that became long while recording uses the stored maximum even with the mode
        // off: 90 × 60 = 5400. At 5000 s there are 400 left, far from the last minute.
        QTest::addRow("became long with mode off") << false << true << 90 << 5000.0 << true << qint64(5400) << false
                                                   << "Recording stops in 400 seconds — click Stop to save.";
    }
    void countdown()
    {
        QFETCH(bool, modeOn);
        QFETCH(bool, active);
        QFETCH(int, maxMinutes);
        QFETCH(double, duration);
        QFETCH(bool, recording);
        // Written straight into the stored defaults, past the settings object. Both values must be
        // there before the limit is read, and the limit follows them without a new view model.
        f->standard.setBool(QStringLiteral("Vostrimane.longSessionModeEnabled"), modeOn);
        f->standard.setInteger(QStringLiteral("Vostrimane.maxSessionMinutes"), maxMinutes);
        f->source.set([&](Snapshot &s) {
            s.activeLongSession = active;
            s.isRecording = recording;
            s.recordingDuration = duration;
        });
        QTEST(vm->recordingLimitSeconds(), "limit");
        QTEST(vm->countdownVisible(), "visible");
        QTEST(vm->countdownText(), "text");
    }

    void levelBars_data()
    {
        QTest::addColumn<double>("level");
        QTest::addColumn<double>("height");
        // Levels below zero are held at the smallest height, so a bar never vanishes or turns
        // negative.
        QTest::addRow("below zero") << -0.5 << 4.0;
        QTest::addRow("zero") << 0.0 << 4.0;
        // The heights run in a straight line from 4 to 40: 4 + 0.5 × 36 = 22.
        QTest::addRow("half") << 0.5 << 22.0;
        QTest::addRow("one") << 1.0 << 40.0;
    }
    void levelBars()
    {
        QFETCH(double, level);
        QTEST(DictationViewModel::levelBarHeight(level), "height");
    }

    // The rolling window keeps 30 levels while recording, ignores levels while idle, and is reset
    // to zeros when the recording ends.
    void waveformWindow()
    {
        // While idle, a level reaches currentAudioLevel() but not the window of samples, which
        // stays at 30 zeros.
        f->source.level(0.9f);
        QCOMPARE(vm->waveformSamples(), QList<float>(30, 0.0f));
        QCOMPARE(vm->currentAudioLevel(), 0.9f);
        f->source.set([](Snapshot &s) { s.isRecording = true; });
        // Sends 35 levels from 0.01 to 0.35 into a window of 30. The five oldest drop out, so the
        // first one left is the sixth, 0.06, and the last is 0.35.
        for (int i = 1; i <= 35; ++i)
            f->source.level(i / 100.0f);
        QCOMPARE(vm->waveformSamples().size(), 30);
        QCOMPARE(vm->waveformSamples().first(), 0.06f);
        QCOMPARE(vm->waveformSamples().last(), 0.35f);
        f->source.set([](Snapshot &s) { s.silenceCountdown = 0.5; });
        QCOMPARE(vm->silenceCountdownProgress(), 0.5);
        // Nothing here sets the source's silenceCountdown back from 0.5, so the zero progress
        // expected below comes from the end of the recording and not from a new value.
        f->source.set([](Snapshot &s) { s.isRecording = false; });
        QCOMPARE(vm->waveformSamples(), QList<float>(30, 0.0f));
        QCOMPARE(vm->currentAudioLevel(), 0.0);
        QCOMPARE(vm->silenceCountdownProgress(), 0.0);
    }

    // ---- Editing ----

    // An edit is written into the entry the pipeline stored for this take, even when another
    // entry is newer (a companion's result that landed meanwhile).
    void saveWritesTheTakesOwnEntry()
    {
        const TranscriptEntry take = entry(QStringLiteral("Meet at the whorf."));
        f->history.add(take);
        const TranscriptEntry newer = entry(QStringLiteral("A companion's note."));
        f->history.add(newer);
        // Confirms that the list starts with the newest entry. Without this the test would prove
        // nothing, since an edit written to the first entry by mistake could not be told apart.
        QCOMPARE(f->history.entries().first().id, newer.id);
        finishTake(QStringLiteral("meet at the whorf"), take.refinedText, take.id);
        QCOMPARE(vm->currentSessionEntryID(), take.id);

        vm->beginEditing();
        // The surrounding spaces and the line break must be gone after saving, both on the card
        // and in the history.
        vm->setEditedRefinedText(QStringLiteral("  Meet at the wharf.\n"));
        vm->saveEdit();
        QCOMPARE(vm->currentRefinedText(), QStringLiteral("Meet at the wharf."));
        // Looks at both entries: the take must carry the correction, and the newer one must be
        // unchanged.
        for (const auto &e : f->history.entries()) {
            QCOMPARE(e.refinedText, e.id == take.id ? QStringLiteral("Meet at the wharf.") : newer.refinedText);
            // A style rewrote this take: the user's edit of it keeps it a rewrite.
            QVERIFY(!e.refinedByUser);
        }
        QVERIFY(vm->resultRewritten());

        // Saving twice keeps the second text; reopening starts from the saved text.
        vm->beginEditing();
        // The editor opens with the text saved before, not with what the pipeline delivered.
        QCOMPARE(vm->editedRefinedText(), QStringLiteral("Meet at the wharf."));
        vm->setEditedRefinedText(QStringLiteral("Meet at the wharf at noon."));
        vm->saveEdit();
        // The take was added first, so it is the last in a list that starts with the newest.
        QCOMPARE(f->history.entries().last().refinedText, QStringLiteral("Meet at the wharf at noon."));

        // A new result from the pipeline discards the saved edit.
        f->source.set([](Snapshot &s) { s.processedText = QStringLiteral("Something new."); });
        QCOMPARE(vm->currentRefinedText(), QStringLiteral("Something new."));
    }

    // A take stored without refined text is shown as what it is: no style badge, raw copy texts
    // and a line saying nothing was rewritten, whatever style is chosen afterwards; an edit of it
    // keeps the engine's transcript, stores the correction as the result and leaves it unrewritten.
    void resultThatWasNotRewritten_data()
    {
        // The note depends on these three values: refinement switched off, no model loaded, or a
        // stored reason, which is appended to the sentence. With the model loaded and no reason,
        // only the bare sentence remains.
        QTest::addColumn<bool>("refinementOn");
        QTest::addColumn<bool>("modelLoaded");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("note");
        QTest::addRow("refinement off") << false << false << QString()
                                        << QStringLiteral("Nothing was rewritten: AI refinement is off.");
        QTest::addRow("no model loaded") << true << false << QString()
                                         << QStringLiteral("Nothing was rewritten: no language model is loaded.");
        QTest::addRow("the model could not load")
            << true << false << QStringLiteral("Couldn't download the model — there's no network connection.")
            << QStringLiteral("Nothing was rewritten. Couldn't download the model — there's no network connection.");
        // The model ran but handed back the transcript (a fallback, or nothing to change).
        QTest::addRow("the model changed nothing")
            << true << true << QString() << QStringLiteral("Nothing was rewritten.");
    }
    void resultThatWasNotRewritten()
    {
        QFETCH(bool, refinementOn);
        QFETCH(bool, modelLoaded);
        QFETCH(QString, reason);
        QFETCH(QString, note);
        f->settings.setGemmaEnabled(refinementOn);
        f->settings.setGemmaDisabledReason(reason.isEmpty() ? std::nullopt : std::optional(reason));
        f->source.set([&](Snapshot &s) { s.isGemmaLoaded = modelLoaded; });
        TranscriptEntry raw = entry(QStringLiteral("meet at the whorf"));
        // An empty refinedText in the stored entry is what marks a take as not rewritten. The text
        // on the card can't show it, because the transcript is delivered there as the result.
        raw.refinedText.clear();
        f->history.add(raw);
        // The raw text is passed as the refined one too, as happens when nothing was rewritten.
        // The view model therefore has to consult the entry behind the ID.
        finishTake(raw.rawTranscript, raw.rawTranscript, raw.id);
        QVERIFY(vm->hasResult());
        QVERIFY(!vm->resultRewritten());
        QCOMPARE(vm->resultStyleName(), QVariant());
        QCOMPARE(vm->notRewrittenText(), note);
        // The chosen style applies to coming takes. This one was not rewritten in any style, so it
        // must not gain a badge now.
        f->settings.setStyle(RefinementStyle::email);
        QCOMPARE(vm->resultStyleName(), QVariant());

        vm->beginEditing();
        QCOMPARE(vm->editedRefinedText(), raw.rawTranscript);
        vm->setEditedRefinedText(QStringLiteral("Meet at the wharf"));
        vm->saveEdit();
        // The correction goes into refinedText, and the engine's words stay in rawTranscript.
        // refinedByUser is what separates this from a rewrite, as both fill refinedText.
        QCOMPARE(f->history.entries().first().rawTranscript, QStringLiteral("meet at the whorf"));
        QCOMPARE(f->history.entries().first().refinedText, QStringLiteral("Meet at the wharf"));
        QVERIFY(f->history.entries().first().refinedByUser);
        QCOMPARE(vm->currentRefinedText(), QStringLiteral("Meet at the wharf"));
        QVERIFY(!vm->resultRewritten());
        QCOMPARE(vm->resultStyleName(), QVariant());
        // Edited back to the engine's words, nothing of the correction is left.
        vm->beginEditing();
        // Compared after trimming: without its outer spaces this is the transcript again, so
        // refinedText is emptied and refinedByUser is lowered, which returns the entry to its
        // state before the edit.
        vm->setEditedRefinedText(QStringLiteral(" meet at the whorf "));
        vm->saveEdit();
        QCOMPARE(f->history.entries().first().rawTranscript, QStringLiteral("meet at the whorf"));
        QCOMPARE(f->history.entries().first().refinedText, QString());
        QVERIFY(!f->history.entries().first().refinedByUser);
        QVERIFY(!vm->resultRewritten());
        // The next take, processed without a model, streams nothing in either.
        f->source.set([](Snapshot &s) { s.isGemmaLoaded = false; });
        // While a take is processed there is no stored entry to ask, so the answer follows whether
        // a model is loaded. It changes to true during the same processing once isGemmaLoaded
        // rises, also in the row with refinement off.
        f->source.set([](Snapshot &s) { s.isProcessing = true; });
        QVERIFY(!vm->resultRewritten());
        f->source.set([](Snapshot &s) { s.isGemmaLoaded = true; });
        QVERIFY(vm->resultRewritten());
        f->source.set([](Snapshot &s) { s.isProcessing = false; });

        // A refined take names its style and says nothing of the kind.
        const TranscriptEntry refined = entry(QStringLiteral("Meet at the wharf."));
        f->history.add(refined);
        // The style set to email above now names this take, because its entry has refined text.
        // The line about nothing being rewritten is empty in turn.
        finishTake(QStringLiteral("meet at the wharf"), refined.refinedText, refined.id);
        QVERIFY(vm->resultRewritten());
        QCOMPARE(vm->resultStyleName(), QVariant(QStringLiteral("Email")));
        QCOMPARE(vm->notRewrittenText(), QString());
    }

    // A long session or a recovery stores its row after its processing flag dropped: the card
    // reads that row, and an edit lands there, never in the previous take's.
    void resultStoredAfterProcessingEnded()
    {
        // Needed for the note checked below, which names the setting as the reason.
        f->settings.setGemmaEnabled(false);
        const TranscriptEntry earlier = entry(QStringLiteral("An earlier take."));
        // Gives the source a published ID from a previous take. That ID is still in the snapshot
        // when the next processing ends, which is the mix-up this test guards against.
        f->history.add(earlier);
        finishTake(QStringLiteral("an earlier take"), earlier.refinedText, earlier.id);
        QVERIFY(vm->resultRewritten());

        // Processing starts and ends with neither a new text nor a new ID, so at this point the
        // view model can only know the earlier take's entry.
        f->source.set([](Snapshot &s) { s.isProcessing = true; });
        f->source.set([](Snapshot &s) { s.isProcessing = false; });
        TranscriptEntry recovered = entry(QStringLiteral("the recovered words"));
        recovered.refinedText.clear();
        f->history.add(recovered);
        f->source.set([&](Snapshot &s) {
            s.currentTranscription = recovered.rawTranscript;
            s.processedText = recovered.rawTranscript;
        });
        // The ID comes last and alone. The view model must take it up although no flag changes
        // with it; otherwise the edit below would overwrite the earlier take.
        f->source.set([&](Snapshot &s) { s.lastPersistedEntryID = recovered.id; });
        QCOMPARE(vm->currentSessionEntryID(), recovered.id);
        QVERIFY(!vm->resultRewritten());
        QCOMPARE(vm->notRewrittenText(), QStringLiteral("Nothing was rewritten: AI refinement is off."));

        vm->beginEditing();
        vm->setEditedRefinedText(QStringLiteral("The recovered words."));
        vm->saveEdit();
        // The correction must be in the recovered entry, and the earlier take must still have its
        // own text.
        for (const auto &e : f->history.entries())
            QCOMPARE(e.refinedText,
                     e.id == recovered.id ? QStringLiteral("The recovered words.") : earlier.refinedText);
    }

    // No published entry means no history change, never "the newest entry".
    void saveWithoutPublishedEntryLeavesHistoryAlone()
    {
        // An unrelated entry that stands first in the history, which is where a save that guessed
        // its target would land.
        const TranscriptEntry other = entry(QStringLiteral("Someone else's text."));
        f->history.add(other);
        finishTake(QStringLiteral("hello"), QStringLiteral("Hello."), std::nullopt);
        vm->beginEditing();
        vm->setEditedRefinedText(QStringLiteral("Hello there."));
        vm->saveEdit();
        // The edit still takes effect on the card; only the history is left alone.
        QCOMPARE(vm->currentRefinedText(), QStringLiteral("Hello there."));
        QCOMPARE(f->history.entries().first().refinedText, other.refinedText);
    }

    void editorStateMachine()
    {
        finishTake(QStringLiteral("hello"), QStringLiteral("Hello."), std::nullopt);
        QVERIFY(vm->canEdit());
        // Whitespace only: closes without changing anything.
        vm->beginEditing();
        // Trims to nothing. Saving an empty text would wipe the result, so it is treated like a
        // cancelled edit.
        vm->setEditedRefinedText(QStringLiteral(" \n\t"));
        vm->saveEdit();
        QVERIFY(!vm->isEditingRefined());
        QCOMPARE(vm->currentRefinedText(), QStringLiteral("Hello."));
        // A re-style starting closes the editor.
        vm->beginEditing();
        // The re-style will replace the text being edited, so the editor closes and can't be
        // opened until the flag falls again.
        f->source.set([](Snapshot &s) { s.isExternalRefinementActive = true; });
        QVERIFY(!vm->isEditingRefined());
        QVERIFY(!vm->canEdit());
        f->source.set([](Snapshot &s) { s.isExternalRefinementActive = false; });
        // Processing starting closes it too.
        vm->beginEditing();
        // The same rule for processing, checked after the re-style flag was lowered so that only
        // one cause is active.
        f->source.set([](Snapshot &s) { s.isProcessing = true; });
        QVERIFY(!vm->isEditingRefined());
        f->source.set([](Snapshot &s) { s.isProcessing = false; });
        // A new recording forgets the previous result's edit.
        vm->beginEditing();
        vm->setEditedRefinedText(QStringLiteral("Hello!"));
        vm->saveEdit();
        // The saved edit and the entry's ID are dropped together. If the ID survived, an edit of
        // the next result could be written into this take's entry.
        f->source.set([](Snapshot &s) { s.isRecording = true; });
        QVERIFY(!vm->committedRefinedText());
        QVERIFY(!vm->currentSessionEntryID());
        QVERIFY(!vm->canEdit());
    }

    // Typing within the debounce runs one computation, with the last text; an accepted suggestion
    // stays accepted while proposed and goes when the edit no longer contains the correction.
    void aliasSuggestionsDebounceAndAccept()
    {
        finishTake(QStringLiteral("send it to kuber netties today"), QStringLiteral("Send it to kuber netties today."),
                   std::nullopt);
        vm->beginEditing();
        // Opening the editor already starts one computation. The text is unchanged at this point,
        // so it has to end with no suggestion.
        QTRY_COMPARE(vm->aliasComputationCount(), 1);
        QTRY_VERIFY(vm->aliasSuggestions().isEmpty());
        const int before = vm->aliasComputationCount();
        // The three edits follow each other without a pause and so fall within the debounce wait.
        // They end in different punctuation, and the count is expected to rise by one, not three.
        vm->setEditedRefinedText(QStringLiteral("Send it to Kubernetes today"));
        vm->setEditedRefinedText(QStringLiteral("Send it to Kubernetes today."));
        vm->setEditedRefinedText(QStringLiteral("Send it to Kubernetes today!"));
        QTRY_VERIFY(!vm->aliasSuggestions().isEmpty());
        QCOMPARE(vm->aliasComputationCount(), before + 1);
        // Copied before accepting, so the accepted list can be compared with the suggestion as it
        // was first proposed.
        const VocabularyAliasSuggestion suggestion = vm->aliasSuggestions().first();
        QCOMPARE(suggestion.canonical, QStringLiteral("Kubernetes"));

        vm->acceptAliasSuggestion(0);
        QCOMPARE(vm->acceptedAliasSuggestions(), QList<VocabularyAliasSuggestion>{suggestion});
        // Accepting also writes the term into the custom vocabulary in the settings, so it
        // outlasts the editor.
        bool stored = false;
        for (const auto &term : f->settings.customVocabulary())
            stored = stored || term.term == QStringLiteral("Kubernetes");
        QVERIFY(stored);
        QCOMPARE(vm->aliasSuggestionsForView().first().toMap().value("accepted").toBool(), true);

        // The sentence changes but still contains the correction. The 150 ms pause exceeds the 60
        // ms debounce, so a new computation has been started by then, and it must not lose the
        // accepted mark.
        vm->setEditedRefinedText(QStringLiteral("Send it to Kubernetes today, please!"));
        QTest::qWait(150);
        QTRY_COMPARE(vm->acceptedAliasSuggestions().size(), 1);
        // Back to the misheard words: there is no correction left to propose, so the accepted
        // suggestion is dropped along with the list.
        vm->setEditedRefinedText(QStringLiteral("Send it to kuber netties today"));
        QTRY_VERIFY(vm->aliasSuggestions().isEmpty());
        QVERIFY(vm->acceptedAliasSuggestions().isEmpty());
    }

    // A computation still running when the editor closes publishes nothing when it ends.
    void staleAliasSuggestionsAreDropped()
    {
        finishTake(QStringLiteral("send it to kuber netties today"), QStringLiteral("Send it to Kubernetes today."),
                   std::nullopt);
        vm->beginEditing();
        QTRY_VERIFY(!vm->aliasSuggestions().isEmpty()); // this text does propose one
        vm->cancelEditing();
        const int before = vm->aliasComputationCount();
        // Opens and closes without a pause. The count has still risen by one, so the computation
        // at opening starts at once and does not wait for the debounce.
        vm->beginEditing();
        vm->cancelEditing();
        QCOMPARE(vm->aliasComputationCount(), before + 1);
        QThreadPool::globalInstance()->waitForDone(); // the computation has ended and told its watcher
        // Lets the event loop run, so that a late result would be delivered and noticed. Checking
        // right after the computation ends could pass merely because its result was still queued.
        QTest::qWait(50);
        QVERIFY(vm->aliasSuggestions().isEmpty());
    }

    // ---- Copy ----
    void copyMarks()
    {
        finishTake(QStringLiteral("hello"), QStringLiteral("Hello."), std::nullopt);
        vm->copyRefined();
        vm->copyRaw();
        // The order shows which button copied what: the refined text first, then the transcript.
        QCOMPARE(f->source.clipboard, QStringList({"Hello.", "hello"}));
        QVERIFY(vm->copiedRefined());
        QVERIFY(vm->copiedRaw());
        // Each mark goes out by itself after its 80 ms wait, and both must have gone before the
        // next step.
        QTRY_VERIFY_WITH_TIMEOUT(!vm->copiedRefined() && !vm->copiedRaw(), 1000);
        // An empty text is not written, yet the mark shows.
        f->source.set([](Snapshot &s) { s.currentTranscription.clear(); });
        vm->copyRaw();
        QCOMPARE(f->source.clipboard.size(), 2);
        QVERIFY(vm->copiedRaw());
    }

    // ---- Raw column and hint ----
    void triggerReminder_data()
    {
        QTest::addColumn<QString>("shortcut");
        QTest::addColumn<bool>("pushToTalk");
        QTest::addColumn<bool>("autoPaste");
        QTest::addColumn<QString>("hold");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("hint");
        QTest::addRow("shortcut") << "Super+Shift+D" << true << true << "Ctrl+Super"
                                  << "Super+Shift+D anywhere · auto-paste on" << "click Record or press Super+Shift+D.";
        // Without a toggle shortcut the reminder falls back to the hold key, provided push-to-talk
        // is on.
        QTest::addRow("no shortcut, push-to-talk") << "" << true << false << "Ctrl+Super"
                                                   << "Hold Ctrl+Super · auto-paste off"
                                                   << "click Record or hold Ctrl+Super.";
        // With push-to-talk off the reminder names no key at all. The hint does not look at that
        // setting and still mentions the hold key.
        QTest::addRow("nothing") << "" << false << true << "Ctrl+Super" << "auto-paste on"
                                 << "click Record or hold Ctrl+Super.";
        // Where the desktop binds the keys, only what it bound is named.
        QTest::addRow("desktop bound its own hold key") << "" << true << true << "Meta+Ctrl+Space"
                                                        << "Hold Meta+Ctrl+Space · auto-paste on"
                                                        << "click Record or hold Meta+Ctrl+Space.";
        // An empty hold key means there is none to name, so both texts leave the keys out even
        // though push-to-talk is on.
        QTest::addRow("desktop bound nothing") << "" << true << true << "" << "auto-paste on" << "click Record.";
    }
    // A display without the X test extension types no paste keys, now or after a new start: the
    // reminder does not promise auto-paste, and the banner offers no relaunch.
    void noTestExtension()
    {
        // The setting stays on throughout, so the changes in the reminder come from
        // pasteKeysPossible alone.
        f->settings.setAutoPaste(true);
        f->source.set([&](Snapshot &s) {
            s.toggleShortcut = QStringLiteral("Super+Shift+D");
            s.pasteKeysPossible = false;
            s.lastError = DictationCoordinator::accessibilityDeniedMessage;
        });
        vm->viewShown();
        QCOMPARE(vm->triggerReminder(), QStringLiteral("Super+Shift+D anywhere · text to the clipboard"));
        QVERIFY(vm->errorVisible());
        QVERIFY(!vm->errorOffersRelaunch());
        // The error message is the same as before. Only the ability to type the keys changes, and
        // with it a relaunch becomes worth offering.
        f->source.set([&](Snapshot &s) { s.pasteKeysPossible = true; });
        QCOMPARE(vm->triggerReminder(), QStringLiteral("Super+Shift+D anywhere · auto-paste on"));
        QVERIFY(vm->errorOffersRelaunch());
    }
    void triggerReminder()
    {
        QFETCH(QString, shortcut);
        QFETCH(bool, pushToTalk);
        QFETCH(bool, autoPaste);
        f->settings.setPushToTalkEnabled(pushToTalk);
        f->settings.setAutoPaste(autoPaste);
        QFETCH(QString, hold);
        f->source.set([&](Snapshot &s) {
            s.toggleShortcut = shortcut.isEmpty() ? std::nullopt : std::optional(shortcut);
            s.holdToTalk = hold;
        });
        QTEST(vm->triggerReminder(), "text");
        QFETCH(QString, hint);
        // Looks for the fragment inside the hint, because the hint has more text than the part
        // that depends on the keys.
        QVERIFY2(vm->hintText().contains(hint), qPrintable(vm->hintText()));
    }

    void rawColumnAndFirstDictation()
    {
        // With no transcript the column shows a placeholder. hasRawText() is what tells the
        // placeholder from real words, as the text itself is never empty.
        QCOMPARE(vm->rawText(), QStringLiteral("Waiting for speech…"));
        QVERIFY(!vm->hasRawText());
        QVERIFY(vm->showsFirstDictationHint());
        QVERIFY(vm->hintText().contains(QStringLiteral("press Super+Shift+D")));
        // A transcript of whitespace does not count as the first dictation.
        f->source.set([](Snapshot &s) { s.currentTranscription = QStringLiteral("  \n"); });
        QVERIFY(!f->settings.hasCompletedFirstDictation());
        // The first dictation is still not done at this point, so the hint is hidden by the
        // recording alone.
        f->source.set([](Snapshot &s) {
            s.isRecording = true;
            s.activeLongSession = true;
            s.longSessionCompleted = 4;
        });
        QVERIFY(!vm->showsFirstDictationHint());
        // Four chunks are completed, so the words now coming in belong to the fifth.
        QCOMPARE(vm->rawHeader(), QStringLiteral("You said · Chunk 5"));
        QVERIFY(vm->autosaveLabel().isEmpty());
        // The label stays empty until a first autosave time exists. The transcript in the same
        // change has real words, which marks the first dictation as done.
        f->source.set([](Snapshot &s) {
            s.longSessionLastAutosave = QDateTime::currentDateTime();
            s.currentTranscription = QStringLiteral("first words");
        });
        QVERIFY(vm->autosaveLabel().startsWith(QStringLiteral("Last saved ")));
        QVERIFY(f->settings.hasCompletedFirstDictation());
    }

    // ---- Style rail and custom style ----
    void railSuffix_data()
    {
        QTest::addColumn<bool>("processing");
        QTest::addColumn<bool>("external");
        QTest::addColumn<QString>("suffix");
        QTest::addRow("idle") << false << false << "";
        QTest::addRow("processing") << true << false << "· applies to this";
        QTest::addRow("re-styling") << false << true << "· re-styling…";
        // With both flags set the re-style is named, while the cancel button gives processing
        // priority in the same situation.
        QTest::addRow("both") << true << true << "· re-styling…";
    }
    void railSuffix()
    {
        QFETCH(bool, processing);
        QFETCH(bool, external);
        f->source.set([&](Snapshot &s) {
            s.isProcessing = processing;
            s.isExternalRefinementActive = external;
        });
        QTEST(vm->railSuffix(), "suffix");
    }

    void styleChips()
    {
        f->settings.setStyle(RefinementStyle::email);
        // The running re-style is matched by the style's display name, not by its raw value
        // "email".
        f->source.set([](Snapshot &s) { s.restylingToStyleName = QStringLiteral("Email"); });
        const QVariantList chips = vm->styleChips();
        QCOMPARE(chips.size(), 10);
        QCOMPARE(chips.at(2).toMap().value("raw").toString(), QStringLiteral("email"));
        QVERIFY(chips.at(2).toMap().value("selected").toBool());
        QVERIFY(chips.at(2).toMap().value("restyling").toBool());
        QCOMPARE(chips.at(2).toMap().value("accessibleName").toString(), QStringLiteral("Email, refinement style"));
        // A name that belongs to no style must not mark any chip, the selected one included.
        f->source.set([](Snapshot &s) { s.restylingToStyleName = QStringLiteral("Stale"); });
        for (const QVariant &chip : vm->styleChips())
            QVERIFY(!chip.toMap().value("restyling").toBool());
        // Email is already the current style, and choosing it is still passed on to the
        // coordinator.
        vm->chooseStyle(QStringLiteral("email"));
        QCOMPARE(f->source.calls, QStringList{"selectStyle:email"});
    }

    void customStyleSheet()
    {
        f->settings.setCustomInstruction(QStringLiteral("Stored instruction"));
        // Custom is the exception among the styles: choosing it opens the sheet and selects
        // nothing until the draft is applied.
        vm->chooseStyle(QStringLiteral("custom"));
        QVERIFY(vm->customSheetOpen());
        QCOMPARE(vm->customStyleDraft(), QStringLiteral("Stored instruction"));
        vm->setCustomStyleDraft(QStringLiteral("Unapplied"));
        vm->cancelCustomStyle();
        QVERIFY(f->source.calls.isEmpty());
        QCOMPARE(f->settings.customInstruction(), QStringLiteral("Stored instruction"));
        // The draft is loaded from the settings on each opening, so the abandoned text must not
        // come back.
        vm->chooseStyle(QStringLiteral("custom"));
        QCOMPARE(vm->customStyleDraft(), QStringLiteral("Stored instruction"));
        vm->setCustomStyleDraft(QStringLiteral("  \n "));
        vm->applyCustomStyle();
        QVERIFY(!vm->customSheetOpen());
        // Applied exactly as typed, spaces and line break included; nothing is trimmed or refused.
        // The single selectStyle call shows that neither opening the sheet nor cancelling it made
        // one.
        QCOMPARE(f->settings.customInstruction(), QStringLiteral("  \n "));
        QCOMPARE(f->source.calls, QStringList{"selectStyle:custom"});
    }

    // ---- Long sessions ----
    void longSessionTexts_data()
    {
        QTest::addColumn<int>("minutes");
        QTest::addColumn<QString>("tooltipHours");
        QTest::addColumn<QString>("card");
        QTest::addRow("120") << 120 << "2 h" << "Record for up to 2 hours in one go.";
        // The tooltip keeps one decimal, 90 / 60 = 1.5, while the card rounds up to whole hours
        // and says 2.
        QTest::addRow("90") << 90 << "1.5 h" << "Record for up to 2 hours in one go.";
        // 100 / 60 is 1.67, shown as 1.7 in the tooltip and as 2 on the card.
        QTest::addRow("100") << 100 << "1.7 h" << "Record for up to 2 hours in one go.";
        // The card never goes below one hour here, 0.5 being rounded up to 1, and it keeps the
        // plural word.
        QTest::addRow("30") << 30 << "0.5 h" << "Record for up to 1 hours in one go.";
        QTest::addRow("180") << 180 << "3 h" << "Record for up to 3 hours in one go.";
    }
    void longSessionTexts()
    {
        QFETCH(int, minutes);
        QFETCH(QString, tooltipHours);
        QCOMPARE(DictationViewModel::longSessionTooltipFor(minutes),
                 "Record for up to " + tooltipHours + " with periodic autosave and chunked refinement.");
        QTEST(DictationViewModel::explainerDurationFor(minutes), "card");
    }

    void longSessionSwitchShowsExplainerOnce()
    {
        // Switching off must not bring up the explainer, nor use up its one appearance.
        vm->setLongSessionEnabled(false);
        QVERIFY(!vm->showLongSessionExplainer());
        vm->setLongSessionEnabled(true);
        QVERIFY(vm->showLongSessionExplainer());
        QVERIFY(f->settings.longSessionModeEnabled());
        // Closes it as the user would. Turning the mode off and on again then leaves it closed.
        vm->setShowLongSessionExplainer(false);
        vm->setLongSessionEnabled(false);
        vm->setLongSessionEnabled(true);
        QVERIFY(!vm->showLongSessionExplainer());
    }

    // The chunk log is read from the running session's folder on progress and autosave events, and
    // not at all while no long session runs; the auto-extend notice hides after its wait.
    void longSessionView()
    {
        f->source.chunks = {{QStringLiteral("1"), QStringLiteral("0:00–5:00"), QStringLiteral("First chunk"), false}};
        // Progress and an autosave arrive with no long session active, so the folder must not be
        // read although the source has a row ready.
        f->source.set([](Snapshot &s) {
            s.longSessionCompleted = 1;
            s.longSessionLastAutosave = QDateTime::currentDateTime();
        });
        QCOMPARE(vm->longSessionChunks().size(), 0);
        QVERIFY(f->source.chunkLogReads.isEmpty());
        // The session's folder and its flag arrive in one change, which leads to a single first
        // read.
        f->source.set([](Snapshot &s) {
            s.isRecording = true;
            s.activeSessionFolder = QStringLiteral("/sessions/a");
            s.activeLongSession = true;
            s.longSessionDidAutoExtend = true;
        });
        QCOMPARE(vm->longSessionChunks().size(), 1);
        // The log hears only of its own changes, not of the second ticks of the recording.
        QSignalSpy logChanges(vm.get(), &DictationViewModel::chunkLogChanged);
        f->source.set([](Snapshot &s) { s.recordingDuration = 61; });
        // The autosave makes the view model read the log a second time, but the rows are the same,
        // so no change is announced.
        f->source.set([](Snapshot &s) { s.longSessionLastAutosave = QDateTime::currentDateTime().addSecs(5); });
        QCOMPARE(logChanges.count(), 0);
        // The log still has one row; the higher chunk count alone is enough to announce a change.
        f->source.set([](Snapshot &s) { s.longSessionCompleted = 2; });
        QCOMPARE(logChanges.count(), 1);
        QCOMPARE(vm->longSessionCompleted(), 2);
        f->source.chunks << ChunkLogRow{QStringLiteral("2"), QStringLiteral("5:00–10:00"), QStringLiteral("Second"),
                                        false};
        // The time differs from the previous autosave, so this counts as a new one. The read finds
        // the added row and announces the second change.
        f->source.set([](Snapshot &s) { s.longSessionLastAutosave = QDateTime::currentDateTime().addSecs(9); });
        QCOMPARE(logChanges.count(), 2);
        QCOMPARE(vm->chunkRowsForView().size(), 2);
        // One read when the session began, two for the autosaves and one for the completed chunk.
        // The tick of the duration caused none.
        QCOMPARE(f->source.chunkLogReads.size(), 4);
        QVERIFY(vm->autoExtendNoticeVisible());
        QTRY_VERIFY_WITH_TIMEOUT(!vm->autoExtendNoticeVisible(), 1000);
        // The rows belong to the running session, so they are dropped when it ends, although the
        // source still has both.
        f->source.set([](Snapshot &s) { s.activeLongSession = false; });
        QVERIFY(vm->longSessionChunks().isEmpty());
    }

    // A screen opened on a session that had already become a long one hides the notice after its
    // wait as well, and the progress line never names chunk 0.
    void screenOpenedDuringALongSession()
    {
        // Set before the second view model exists, so it never sees the flags rise and has to
        // start the notice's wait from its initial state.
        f->source.set([](Snapshot &s) {
            s.isProcessing = true;
            s.activeLongSession = true;
            s.longSessionDidAutoExtend = true;
            // Without a lower bound the line would name chunk −1 + 1 = 0; it must start at 1.
            s.longSessionCompleted = -1;
        });
        // A second screen on the same source, next to the one from init(). Both react to it
        // independently.
        DictationViewModel late(f->source, f->settings, f->history);
        late.setTimings(fastTimings());
        QVERIFY(late.autoExtendNoticeVisible());
        QCOMPARE(late.statusLine(), QStringLiteral("Finishing your session — refining chunk 1…"));
        QTRY_VERIFY_WITH_TIMEOUT(!late.autoExtendNoticeVisible(), 2000);
    }

    // Discard removes the session's own folder, and only when it sits directly in the store.
    void discardRecoveredSession_data()
    {
        QTest::addColumn<QString>("where");
        QTest::addColumn<bool>("removed");
        QTest::addRow("in the store") << "store" << true;
        QTest::addRow("outside the store") << "outside" << false;
        QTest::addRow("nested below a session") << "nested" << false;
        QTest::addRow("link leaving the store") << "link" << false;
        QTest::addRow("the root itself") << "root" << false;
    }
    void discardRecoveredSession()
    {
        QFETCH(QString, where);
        const QString root = f->source.storeRoot;
        // A sibling of the store's sessions that exists on disk, so a refusal can't be explained
        // by a missing folder.
        const QString outside = f->dir.filePath(QStringLiteral("Elsewhere"));
        QDir().mkpath(outside);
        QString folder;
        if (where == "store")
            folder = root + "/3F1C";
        else if (where == "outside")
            folder = outside;
        else if (where == "nested")
            folder = root + "/3F1C/inner";
        else if (where == "root")
            folder = root;
        // By its path the link sits directly in the store, but it leads outside. The row can only
        // be refused if the path is resolved before its parent is compared with the store.
        if (where == "link") {
            folder = root + "/linked";
            QVERIFY(QFile::link(outside, folder));
        } else {
            QDir().mkpath(folder);
        }
        RecoveredSessionInfo session{QUuid::createUuid(), folder, QDateTime::currentDateTime(), {60, 125}, false};
        f->source.sessions = {session};
        vm->viewShown();
        QCOMPARE(vm->recoveredSessions().size(), 1);
        // Asking only opens the question; nothing may be removed before it is confirmed.
        vm->askDiscardRecoveredSession(0);
        QVERIFY(vm->pendingDiscardVisible());
        QVERIFY(f->source.removedFolders.isEmpty());
        // The source stops listing the session before the confirmation. The list is therefore
        // empty afterwards in the refused rows as well, where the folder itself stays.
        f->source.sessions.clear();
        vm->confirmDiscardRecoveredSession();
        QTEST(!f->source.removedFolders.isEmpty(), "removed");
        // The removal is given the resolved path, not the one the session was listed with.
        if (!f->source.removedFolders.isEmpty())
            QCOMPARE(f->source.removedFolders, QStringList{QFileInfo(folder).canonicalFilePath()});
        QVERIFY(!vm->pendingDiscardVisible());
        QVERIFY(vm->recoveredSessions().isEmpty());
    }

    void recoveredSessionsFollowTheCoordinator()
    {
        // The same record serves three times, because the test looks at how many sessions are
        // listed, not at which ones.
        const RecoveredSessionInfo one{QUuid::createUuid(), f->source.storeRoot + "/a", {}, {30}, true};
        f->source.sessions = {one, one, one};
        vm->viewShown();
        QCOMPARE(vm->recoveredSessions().size(), 3);
        // Recoverable sessions alone give no warning; it appears when long-session mode is also
        // switched on, since that is when a new session could take their place.
        QVERIFY(!vm->showsReplaceWarning());
        vm->setLongSessionEnabled(true);
        QVERIFY(vm->showsReplaceWarning());
        vm->transcribeRecoveredSession(0);
        QCOMPARE(f->source.calls.last(), "transcribe:" + one.id.toString(QUuid::WithoutBraces));
        // The active session empties the list although the source still reports three.
        f->source.set([](Snapshot &s) { s.activeLongSession = true; });
        QVERIFY(vm->recoveredSessions().isEmpty());
        // A refresh while that session runs, neither recording nor processing just then (the
        // window shown again, a processing that ends), keeps the list empty.
        vm->viewShown();
        QVERIFY(vm->recoveredSessions().isEmpty());
        // Processing that ends is one of the moments at which the list is read again. With the
        // session still active, that read must not fill it.
        f->source.set([](Snapshot &s) { s.isProcessing = true; });
        f->source.set([](Snapshot &s) { s.isProcessing = false; });
        QVERIFY(vm->recoveredSessions().isEmpty());
        // The end of the session triggers a fresh read. The source was not changed in the
        // meantime, so the three sessions are back.
        f->source.set([](Snapshot &s) { s.activeLongSession = false; });
        QCOMPARE(vm->recoveredSessions().size(), 3);
    }

    void downloadBlock_data()
    {
        QTest::addColumn<bool>("ready");
        QTest::addColumn<bool>("llm");
        QTest::addColumn<double>("parakeet");
        QTest::addColumn<double>("llmFraction");
        QTest::addColumn<bool>("visible");
        QTest::addColumn<double>("fraction");
        // -1 stands for a fraction that is not known, on the way in and in the expected result.
        // The block is still visible, as a download is running.
        QTest::addRow("speech model, no fraction yet") << false << false << -1.0 << -1.0 << true << -1.0;
        QTest::addRow("speech model at 0.4") << false << false << 0.4 << -1.0 << true << 0.4;
        // The speech model's 0.4 is left over from the earlier download and must not be shown as
        // the language model's progress, so the result is unknown.
        QTest::addRow("language model before its first fraction") << false << true << 0.4 << -1.0 << true << -1.0;
        QTest::addRow("language model at 0.7") << false << true << 0.4 << 0.7 << true << 0.7;
        // Being ready hides the block even with a download in progress. The fraction is still
        // worked out, so the view has to go by visibility and not by the number.
        QTest::addRow("already ready") << true << false << 0.4 << -1.0 << false << 0.4;
    }
    void downloadBlock()
    {
        QFETCH(bool, ready);
        QFETCH(bool, llm);
        QFETCH(double, parakeet);
        QFETCH(double, llmFraction);
        f->source.set([&](Snapshot &s) {
            s.isReady = ready;
            s.modelDownloadInProgress = true;
            s.downloadingLLMModel = llm;
            // Negative numbers in the rows become empty optionals, which is how the source reports
            // a download without a fraction yet.
            s.parakeetDownloadFraction = parakeet < 0 ? std::nullopt : std::optional(parakeet);
            s.llmDownloadFraction = llmFraction < 0 ? std::nullopt : std::optional(llmFraction);
        });
        QTEST(vm->downloadVisible(), "visible");
        QTEST(vm->downloadFraction(), "fraction");
    }
};

// Supplies main() with an application object, which the timers and QTRY waits need for their event
// loop. The .moc file is included below because the Q_OBJECT class is declared in a .cpp file.
QTEST_MAIN(TestDictationViewModel)
#include "tst_dictationviewmodel.moc"
