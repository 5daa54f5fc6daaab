#pragma once

#include <QString>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace quorvel {

/// The error value a caught platform exception turns into.
struct BridgedError {
    QString domain;
    int code = -1;
    QVariantMap userInfo; ///< "ExceptionName", the localized description, "ExceptionUserInfo"

    /// The exception's reason, or a fixed sentence when it had none.
    QString localizedDescription() const;
};

/// Runs a block and turns a PlatformException raised inside it into an error value, so that
/// audio calls that fail by raising can be handled like any other failure. Any other exception
/// passes through untouched.
class ExceptionCatchingBridge
{
public:
    static inline const QString errorDomain = QStringLiteral("com.vostrimane.ExceptionCatchingBridge");
    static inline const QString nameKey = QStringLiteral("ExceptionName");
    static inline const QString userInfoKey = QStringLiteral("ExceptionUserInfo");
    static inline const QString localizedDescriptionKey = QStringLiteral("NSLocalizedDescription");
    static inline const QString unknownExceptionDescription = QStringLiteral("An unknown exception was raised.");

    static std::optional<BridgedError> runBlock(const std::function<void()> &block);
};

} // namespace quorvel
