#pragma once

#include "SharedCore/coordinator/MainTask.h"
#include "SharedCore/pipeline/DictationPipelineDriving.h"
#include "platform/input/KeyEventSource.h"
#include "platform/input/KeySynthesizer.h"
#include "platform/input/Pasteboard.h"
#include "platform/workspace/Workspace.h"
#include "support/Async.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QCoroTask>
#include <QList>
#include <QMetaObject>
#include <QObject>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace quorvel::testing {

/// A one-shot latch a scripted call can wait on until the test opens it.
class Gate : public QObject
{
    Q_OBJECT
public:
    bool isOpen = false;
    void open()
    {
        // The flag is set before the signal goes out, so a wait that starts later returns at once
        // instead of waiting for a signal that has already passed. There is no way to close the
        // gate again.
        isOpen = true;
        Q_EMIT opened();
    }
    QCoro::Task<void> wait()
    {
        if (!isOpen)
            co_await qCoro(this, &Gate::opened);
    }
Q_SIGNALS:
    void opened();
};

// One pass may resume just one coroutine of a chain, whose caller then resumes in a later pass.
// Five passes let short chains finish, but a deeper one may need another call.
inline void drainEvents()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

/// Sleeps that end only when the test moves a fake clock: `advance` wakes every sleep that is
/// due, in order of its deadline; a cancelled sleep ends at the next turn of the event loop.
class ManualSleeper : public QObject
{
    Q_OBJECT
    struct Waiter : Gate {
        std::chrono::nanoseconds due{};
        bool elapsed = false;
        // Set by whichever comes first, the deadline, a cancellation or the destructor; the others
        // then leave the waiter alone. The elapsed flag is set by the deadline alone and becomes
        // the result of the sleep.
        bool settled = false;
    };

public:
    std::chrono::nanoseconds now{0};
    // Records the duration of every sleep asked for, including one whose token was already stopped
    // and which therefore did not wait.
    QList<std::chrono::nanoseconds> requested;
    // Shared with the sleeping coroutines, which may end after the sleeper is gone.
    std::shared_ptr<QList<std::shared_ptr<Waiter>>> waiters = std::make_shared<QList<std::shared_ptr<Waiter>>>();
    // Refers to the list that waiters holds at construction, so waiters has to be declared first
    // and must not be pointed at another list later.
    QList<std::shared_ptr<Waiter>> &pending = *waiters;

    ManualSleeper() = default;
    ManualSleeper(const ManualSleeper &) = delete;
    /// Ends every sleep still pending (as cancelled) and lets the sleepers run to their end, so
    /// that no suspended task outlives the test.
    ~ManualSleeper() override
    {
        // Works on a copy, because a sleep that ends removes its waiter from the shared list. The
        // elapsed flag stays false, so these sleeps return false like cancelled ones.
        for (const auto &w : QList<std::shared_ptr<Waiter>>(pending)) {
            if (!w->settled) {
                w->settled = true;
                w->open();
            }
        }
        drainEvents();
    }

    SleepFunction function()
    {
        // The function captures the sleeper itself, so it must not be called after the sleeper is
        // destroyed. Sleeps already suspended need just the shared list.
        return [this](std::chrono::nanoseconds duration, std::stop_token token) { return sleep(duration, token); };
    }

    QCoro::Task<bool> sleep(std::chrono::nanoseconds duration, std::stop_token token)
    {
        requested.append(duration);
        auto waiter = std::make_shared<Waiter>();
        // The deadline is fixed from the fake clock at the moment of the call: with now at 100 ms,
        // a sleep of 50 ms is due at 150 ms.
        waiter->due = now + duration;
        if (token.stop_requested())
            co_return false;
        // A local copy of the shared pointer keeps the list alive across the suspension. Nothing
        // after the wait may use a member of the sleeper.
        auto list = waiters;
        list->append(waiter);
        std::stop_callback onStop(token, [waiter] {
            // The cancellation is queued rather than run inside request_stop, so the sleeper is
            // not woken in the middle of the caller's code. If advance settles the waiter first,
            // the queued call finds it settled and the sleep still returns true.
            QMetaObject::invokeMethod(
                waiter.get(),
                [w = waiter.get()] {
                    if (w->settled)
                        return;
                    w->settled = true;
                    w->open();
                },
                Qt::QueuedConnection);
        });
        auto wait = waiter->wait();
        co_await wait;
        list->removeAll(waiter);
        co_return waiter->elapsed;
    }

    /// Moves the clock by `step`, waking each due sleep at its own deadline, so that a sleep
    /// started by a woken task counts from that deadline.
    void advance(std::chrono::nanoseconds step)
    {
        // Example: a task sleeps 100 ms in a loop and the clock moves from 0 by 250 ms. It wakes
        // at 100, its next sleep is due at 200 and wakes too, and the one after that, due at 300,
        // stays pending while the clock ends at 250.
        const std::chrono::nanoseconds target = now + step;
        for (;;) {
            std::shared_ptr<Waiter> next;
            for (const auto &w : std::as_const(pending)) {
                // The strict comparison lets the sleep that was started first win when two
                // deadlines are equal. The list is searched anew on each round because woken tasks
                // may have added sleeps.
                if (!w->settled && w->due <= target && (!next || w->due < next->due))
                    next = w;
            }
            if (!next)
                break;
            // A negative duration gives a deadline in the past; taking the maximum keeps the clock
            // from running backwards.
            now = std::max(now, next->due);
            // Settled before the gate opens, so the next round cannot pick this waiter again even
            // if its coroutine has not yet removed it from the list.
            next->settled = true;
            next->elapsed = true;
            next->open();
            // Awaiting a signal resumes on the next turn of the event loop.
            QCoreApplication::processEvents();
            QCoreApplication::processEvents();
        }
        now = target;
    }
    int sleeping() const
    {
        int n = 0;
        // A settled waiter stays listed until its coroutine resumes, so the size of the list could
        // be too high.
        for (const auto &w : pending)
            n += w->settled ? 0 : 1;
        return n;
    }
};

using Outcome = std::variant<QString, std::exception_ptr>;

/// A pipeline driver whose every answer is scripted and every call recorded.
class ScriptedPipeline : public DictationPipelineDriving
{
public:
    bool ready = true;
    QString current;
    QString processed;
    QString progress;
    std::optional<RefinementStyle> suggested;
    bool externalActive = false;
    bool gemmaLoaded = true;
    std::optional<QString> fallback;
    std::optional<QUuid> lastPersistedEntryID;

    QList<std::exception_ptr> initializeErrors; ///< thrown by successive initialize calls; then it succeeds
    QList<bool> initializeCalls;
    // A QString entry is the text of a successful call, an exception entry is thrown. Entries are
    // used up from the front.
    QList<Outcome> processOutcomes; ///< per call; when empty, "text of N samples"
    QList<size_t> processedSampleCounts;
    QList<bool> processRecordStats;
    std::shared_ptr<Gate> processGate;
    QList<Outcome> refineOutcomes; ///< per call; when empty, the text "<style>: <text>"
    QList<std::pair<QString, std::optional<RefinementStyle>>> refineCalls;
    std::shared_ptr<Gate> refineGate;
    QList<std::pair<size_t, int>> previewCalls;
    std::shared_ptr<Gate> previewGate;
    int sessionID = 0;
    int cancelCalls = 0;
    /// Calls still waiting at a gate end when the pipeline goes, so that none outlives the test.
    ~ScriptedPipeline() override
    {
        // The gates are opened in the destructor body because resumed calls still write to members
        // such as processed and externalActive, which are gone once the body has ended.
        for (const auto &gate : {processGate, refineGate, previewGate}) {
            if (gate && !gate->isOpen)
                gate->open();
        }
        drainEvents();
    }
    int endPreviewCalls = 0;
    QStringList progressHistory;

    bool isReady() const override { return ready; }
    QString currentTranscription() const override { return current; }
    void setCurrentTranscription(const QString &value) override { current = value; }
    QString processedText() const override { return processed; }
    void setProcessedText(const QString &value) override { processed = value; }
    QString progressMessage() const override { return progress; }
    void setProgressMessage(const QString &value) override
    {
        progress = value;
        progressHistory.append(value);
    }
    std::optional<RefinementStyle> suggestedStyle() const override { return suggested; }
    void setSuggestedStyle(std::optional<RefinementStyle> value) override { suggested = value; }
    bool isExternalRefinementActive() const override { return externalActive; }
    bool isGemmaLoaded() const override { return gemmaLoaded; }
    std::optional<QString> refinementFallbackMessage() const override { return fallback; }
    void setRefinementFallbackMessage(const std::optional<QString> &value) override { fallback = value; }
    void setLastPersistedEntryID(const std::optional<QUuid> &id) override { lastPersistedEntryID = id; }

    QCoro::Task<void> initialize(bool loadGemma, std::stop_token = {}) override
    {
        initializeCalls.append(loadGemma);
        if (!initializeErrors.isEmpty()) {
            // A null entry is used up like any other but lets its call succeed, so a null followed
            // by an error scripts one success and then one failure. A failing call leaves ready as
            // it was.
            if (auto error = initializeErrors.takeFirst()) {
                setProgressMessage(QStringLiteral("Setup didn't finish — click Retry.")); // as the pipeline does
                std::rethrow_exception(error);
            }
        }
        ready = true;
        co_return;
    }
    QCoro::Task<void> emptyAsyncHook() override { co_return; }
    QCoro::Task<void> processRecording(std::vector<float> samples, std::optional<TranscriptOrigin>, bool recordStats,
                                       std::stop_token stop = {}) override
    {
        processedSampleCounts.append(samples.size());
        processRecordStats.append(recordStats);
        // The outcome is taken before the gate, so overlapping calls get their outcomes in the
        // order they were made, however they resume. Without a script, three samples give "text of
        // 3 samples".
        const Outcome outcome = processOutcomes.isEmpty()
                                    ? Outcome(QStringLiteral("text of %1 samples").arg(samples.size()))
                                    : processOutcomes.takeFirst();
        if (processGate) {
            // A stopped caller stops waiting at once, as the interface promises.
            auto wait = awaitUnlessCancelled(processGate->wait(), stop);
            co_await wait;
        }
        // Checked with or without a gate, and before the scripted outcome, so a stop wins over
        // both a text and an error. The outcome has been used up by then, and the texts keep their
        // former values.
        if (stop.stop_requested())
            throw CancellationError();
        if (auto *error = std::get_if<std::exception_ptr>(&outcome))
            std::rethrow_exception(*error);
        current = std::get<QString>(outcome);
        processed = std::get<QString>(outcome);
    }
    QCoro::Task<void> refineExternalText(QString text, std::optional<RefinementStyle> style) override
    {
        refineCalls.append({text, style});
        const Outcome outcome =
            refineOutcomes.isEmpty()
                ? Outcome(rawValue(style.value_or(RefinementStyle::polished)) + QStringLiteral(": ") + text)
                : refineOutcomes.takeFirst();
        // Stays true while the call waits at the gate, which is when a test can observe it. It is
        // cleared before the outcome is looked at, so a failed refinement does not leave it set.
        externalActive = true;
        if (refineGate) {
            auto wait = refineGate->wait();
            co_await wait;
        }
        externalActive = false;
        if (auto *error = std::get_if<std::exception_ptr>(&outcome))
            std::rethrow_exception(*error);
        processed = std::get<QString>(outcome);
    }
    QCoro::Task<void> updateLivePreview(std::vector<float> samples, int session) override
    {
        previewCalls.append({samples.size(), session});
        if (previewGate) {
            auto wait = previewGate->wait();
            co_await wait;
        }
        // A preview that comes back late is dropped. If it was started with session 1 and cancel
        // or endLivePreviewSession has since moved sessionID to 2, the current text stays
        // untouched.
        if (session == sessionID)
            current = QStringLiteral("preview of %1").arg(samples.size());
    }
    void cancel() override
    {
        // Opens no gate: a processRecording call held at its gate ends through its stop token,
        // while a held refinement goes on waiting and still writes its text when released.
        ++cancelCalls;
        current.clear();
        processed.clear();
        suggested.reset();
        progress = QStringLiteral("Canceled");
        ++sessionID;
    }
    int beginLivePreviewSession() override
    {
        current.clear();
        processed.clear();
        suggested.reset();
        return ++sessionID;
    }
    void endLivePreviewSession() override
    {
        // Ends the session by changing the number, but unlike cancel and beginLivePreviewSession
        // keeps the texts.
        ++endPreviewCalls;
        ++sessionID;
    }
};

class FakePasteboard : public Pasteboard
{
public:
    QList<Representation> items;
    bool readable = true;
    QStringList writes;
    QList<Representation> contents(bool *complete) override
    {
        // The caller may pass null when it does not need to know whether the read was complete.
        // The items are returned even when readable is false.
        if (complete)
            *complete = readable;
        return items;
    }
    void setText(const QString &value) override
    {
        writes.append(value);
        items = {{QStringLiteral("text/plain"), value.toUtf8()}};
    }
    QString text() override { return items.isEmpty() ? QString() : QString::fromUtf8(items.first().data); }
    bool setPrimaryText(const QString &value) override
    {
        // Without support for the primary selection the stored value is left alone, so a test can
        // tell a refused write from an accepted one.
        if (!primarySupported)
            return false;
        primary = value;
        return true;
    }
    std::optional<QString> primary;
    bool primarySupported = true;
};

class FakeKeySynthesizer : public KeySynthesizer
{
public:
    bool available = true;
    bool failPosting = false;
    QList<PasteKeys> chords; ///< the keys of every posted paste
    std::function<void()> onPost;
    bool isAvailable() override { return available; }
    bool postPasteChord(bool withShift) override
    {
        return postPasteKeys(withShift ? PasteKeys::ctrlShiftV : PasteKeys::ctrlV);
    }
    bool postPasteKeys(PasteKeys keys) override
    {
        if (failPosting)
            return false;
        // Recorded before the hook runs, so onPost already sees this paste in the list. A failed
        // post is neither recorded nor announced.
        chords.append(keys);
        if (onPost)
            onPost();
        return true;
    }
    quint32 keyCodeForV() override { return 55; }
};

class FakeWorkspace : public Workspace
{
public:
    std::optional<RunningApplication> front;
    QList<RunningApplication> activated;
    QList<qint64> terminated;
    /// Activation brings the target to the front unless this is false.
    bool activationWorks = true;
    std::optional<RunningApplication> frontmostApplication() override { return front; }
    bool activate(const RunningApplication &app) override
    {
        activated.append(app);
        if (activationWorks)
            front = app;
        // Reports success even when activationWorks is false, which plays a request that was
        // accepted but had no effect; the difference shows in frontmostApplication.
        return true;
    }
    bool isTerminated(const RunningApplication &app) override { return terminated.contains(app.processIdentifier); }
};

class FakeKeyEventSource : public KeyEventSource
{
    Q_OBJECT
public:
    bool monitoring = false;
    bool monitoringWorks = true;
    quint32 held = 0;
    QList<KeyCombination> grabs;
    bool startMonitoring() override
    {
        monitoring = monitoringWorks;
        return monitoring;
    }
    void stopMonitoring() override { monitoring = false; }
    bool isMonitoring() const override { return monitoring; }
    quint32 currentModifiers() override { return held; }
    bool grab(const KeyCombination &combination) override
    {
        // Repeated grabs of one combination are kept as separate entries, yet a single ungrab
        // removes them all.
        grabs.append(combination);
        return true;
    }
    void ungrab(const KeyCombination &combination) override { grabs.removeAll(combination); }

    void setModifiers(quint32 flags)
    {
        // The held modifiers change even while nothing is monitoring, so currentModifiers reports
        // them although no signal is sent.
        held = flags;
        if (monitoring)
            Q_EMIT modifiersChanged(flags);
    }
    void pressKey(quint32 keysym = 0x61)
    {
        if (monitoring)
            Q_EMIT keyPressed(keysym);
    }
    void pressGrabbed(const KeyCombination &combination)
    {
        // Depends on the grab alone, not on monitoring, so a grabbed key still arrives after
        // stopMonitoring.
        if (grabs.contains(combination))
            Q_EMIT grabbedKeyPressed(combination);
    }
};

inline RunningApplication app(qint64 pid, const QString &cls, quint64 window = 0)
{
    RunningApplication a;
    a.processIdentifier = pid;
    // A window of 0 asks for an id derived from the process: pid 5 gives 80. Different positive
    // pids thus get different windows without the test naming them.
    a.windowId = window ? window : quint64(pid) * 16;
    a.bundleIdentifier = cls;
    a.localizedName = cls;
    return a;
}

} // namespace quorvel::testing
