#pragma once

#include <QJsonObject>
#include <QString>

namespace quorvel {

/// One word of a cached transcript, with its lookup form.
struct CachedWord {
    QString text;
    QString normalized;
    float confidence = 0;

    /// Trims blanks, then punctuation, symbols and blanks from both ends, then lower-cases.
    static QString normalize(const QString &text);

    QJsonObject toJson() const;
    static CachedWord fromJson(const QJsonObject &object);

    /// Confidences compare as floats (0.0 equals -0.0; NaN equals nothing).
    friend bool operator==(const CachedWord &, const CachedWord &) = default;
};

size_t qHash(const CachedWord &word, size_t seed = 0);

} // namespace quorvel
