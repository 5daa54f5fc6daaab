#include "platform/audio/ExceptionCatchingBridge.h"

#include "platform/audio/PlatformException.h"

namespace quorvel {

QString BridgedError::localizedDescription() const
{
    return userInfo.value(ExceptionCatchingBridge::localizedDescriptionKey).toString();
}

std::optional<BridgedError> ExceptionCatchingBridge::runBlock(const std::function<void()> &block)
{
    const std::function<void()> held = block;
    try {
        held();
    } catch (const PlatformException &exception) {
        BridgedError error;
        error.domain = errorDomain;
        error.code = -1;
        if (exception.name())
            error.userInfo.insert(nameKey, *exception.name());
        error.userInfo.insert(localizedDescriptionKey, exception.reason().value_or(unknownExceptionDescription));
        if (exception.userInfo())
            error.userInfo.insert(userInfoKey, *exception.userInfo());
        return error;
    }
    return std::nullopt;
}

} // namespace quorvel
