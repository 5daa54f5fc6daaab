#pragma once

#include "SharedCore/history/VocabularyDocument.h"
#include "platform/kvstore/KeyValueNotificationCenter.h"
#include "platform/kvstore/KeyValueSyncing.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

namespace quorvel {

/// Moves the vocabulary document in and out of the synced key-value store and hands documents that
/// other machines stored to `onRemoteDocument`. It never merges; the settings decide. Main thread.
class VocabularySyncCoordinator : public QObject
{
    Q_OBJECT
public:
    static inline const QString documentKey = QStringLiteral("Vostrimane.vocabularyDocument.v1");

    /// `store` is shared; `notificationCenter` announces external changes and must outlive this.
    VocabularySyncCoordinator(std::shared_ptr<KeyValueSyncing> store, KeyValueNotificationCenter *notificationCenter,
                              QObject *parent = nullptr);
    ~VocabularySyncCoordinator() override;

    /// Stores the document in canonical order and asks for a synchronisation, even when unchanged.
    void writeRemote(const VocabularyDocument &document);
    /// Starts observing external changes; again does nothing.
    void start();
    bool isObserving() const { return static_cast<bool>(m_observer); }
    /// The stored document, or none when nothing usable is stored.
    std::optional<VocabularyDocument> readRemote() const;
    /// Schedules the delivery of the stored document to `onRemoteDocument`.
    void handleExternalChange();

    std::function<void(const VocabularyDocument &)> onRemoteDocument;

    KeyValueSyncing &store() const { return *m_store; }

private:
    std::shared_ptr<KeyValueSyncing> m_store;
    QPointer<KeyValueNotificationCenter> m_notificationCenter;
    QMetaObject::Connection m_observer;
};

} // namespace quorvel
