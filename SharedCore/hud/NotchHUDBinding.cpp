#include "SharedCore/hud/NotchHUDBinding.h"

#include "SharedCore/hud/NotchHUDSignals.h"
#include "SharedCore/hud/PropertyRelay.h"

#include <QMetaMethod>
#include <QMetaProperty>
#include <QPointer>

#include <optional>

namespace quorvel {

namespace {

QVariant read(QObject *object, const char *name)
{
    return object ? object->property(name) : QVariant();
}

std::optional<QString> optionalText(const QVariant &value)
{
    if (!value.isValid() || value.isNull())
        return std::nullopt;
    if (value.metaType() == QMetaType::fromType<std::optional<QString>>())
        return value.value<std::optional<QString>>();
    if (value.canConvert<QString>()) {
        const QString text = value.toString();
        return text.isNull() ? std::nullopt : std::optional<QString>(text);
    }
    return std::nullopt;
}

void follow(QObject *source, const char *property, QObject *context, std::function<void()> update)
{
    if (!source)
        return;
    const QMetaObject *meta = source->metaObject();
    const int index = meta->indexOfProperty(property);
    if (index < 0 || !meta->property(index).hasNotifySignal())
        return;
    auto *relay = new PropertyRelay(std::move(update), context);
    QObject::connect(source, meta->property(index).notifySignal(), relay,
                     relay->metaObject()->method(relay->metaObject()->indexOfSlot("fire()")));
}

} // namespace

void followPublishedState(NotchHUDSignals &signals, QObject *coordinator, QObject *pipeline, QObject *injector,
                          QObject *audioEngine)
{
    QPointer<QObject> c(coordinator);
    QPointer<QObject> p(pipeline);
    const auto recordingState = [&signals, c] {
        signals.setRecordingState(read(c, "isRecording").toBool(), read(c, "isProcessing").toBool(),
                                  optionalText(read(c, "lastError")));
    };
    follow(coordinator, "isRecording", &signals, recordingState);
    follow(coordinator, "isProcessing", &signals, recordingState);
    follow(coordinator, "lastError", &signals, recordingState);
    follow(coordinator, "recordingDuration", &signals,
           [&signals, c] { signals.setRecordingDuration(read(c, "recordingDuration").toDouble()); });
    follow(coordinator, "activeLongSession", &signals,
           [&signals, c] { signals.setLongSession(read(c, "activeLongSession").toBool()); });
    const auto texts = [&signals, p] {
        signals.setPipelineTexts(read(p, "processedText").toString(), read(p, "currentTranscription").toString());
    };
    follow(pipeline, "processedText", &signals, texts);
    follow(pipeline, "currentTranscription", &signals, texts);
    if (coordinator && coordinator->metaObject()->indexOfSignal("silenceCountdownChanged(double)") >= 0)
        QObject::connect(coordinator, SIGNAL(silenceCountdownChanged(double)), &signals,
                         SIGNAL(silenceCountdown(double)));
    recordingState();

    QPointer<QObject> i(injector);
    for (const char *refusal : {"lastInjectionFailed", "lastInjectionAccessibilityDenied"})
        follow(injector, refusal, &signals, [&signals, i, refusal] {
            if (read(i, refusal).toBool())
                Q_EMIT signals.deliveryFailed();
        });
    // The flag flips at every clipboard-only delivery, so each change is one.
    follow(injector, "lastInjectionWasClipboardOnly", &signals, [&signals] { Q_EMIT signals.clipboardOnlyDelivery(); });
    QPointer<QObject> a(audioEngine);
    follow(audioEngine, "audioLevel", &signals, [&signals, a] { Q_EMIT signals.audioLevel(read(a, "audioLevel").toFloat()); });

    signals.toggleRecording = [c] {
        if (c)
            QMetaObject::invokeMethod(c, "toggleRecording");
    };
    signals.cancelRecording = [c] {
        if (!c)
            return;
        // The coordinator's cancel is a coroutine; a launcher that starts it may exist.
        if (c->metaObject()->indexOfMethod("requestCancelRecording()") >= 0)
            QMetaObject::invokeMethod(c, "requestCancelRecording");
        else if (c->metaObject()->indexOfMethod("cancelRecording()") >= 0)
            QMetaObject::invokeMethod(c, "cancelRecording");
    };
}

} // namespace quorvel
