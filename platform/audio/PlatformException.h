#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantMap>

#include <exception>
#include <optional>

namespace quorvel {

/// The way our audio platform layer reports a failed call: a named exception with a reason and
/// optional extra information. Only ExceptionCatchingBridge is meant to catch it.
class PlatformException : public std::exception
{
public:
    PlatformException(std::optional<QString> name, std::optional<QString> reason,
                      std::optional<QVariantMap> userInfo = std::nullopt)
        : m_name(std::move(name))
        , m_reason(std::move(reason))
        , m_userInfo(std::move(userInfo))
        , m_utf8(m_reason.value_or(QString()).toUtf8())
    { }

    const std::optional<QString> &name() const noexcept { return m_name; }
    const std::optional<QString> &reason() const noexcept { return m_reason; }
    const std::optional<QVariantMap> &userInfo() const noexcept { return m_userInfo; }
    const char *what() const noexcept override { return m_utf8.constData(); }

private:
    std::optional<QString> m_name;
    std::optional<QString> m_reason;
    std::optional<QVariantMap> m_userInfo;
    QByteArray m_utf8;
};

} // namespace quorvel
