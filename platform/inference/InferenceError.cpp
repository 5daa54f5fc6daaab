#include "platform/inference/InferenceError.h"

namespace quorvel::inference {

QString errorDescription(InferenceErrorCode code, const QString &underlying)
{
    switch (code) {
    case InferenceErrorCode::unreadableFile:
        return QStringLiteral("The model file could not be read: %1").arg(underlying);
    case InferenceErrorCode::malformedFile:
        return QStringLiteral("The model file is damaged: %1").arg(underlying);
    case InferenceErrorCode::invalidConfig:
        return QStringLiteral("The model configuration is invalid: %1").arg(underlying);
    case InferenceErrorCode::unsupportedModel:
        return QStringLiteral("This model is not supported: %1").arg(underlying);
    case InferenceErrorCode::missingTensor:
        return QStringLiteral("The model is missing a weight: %1").arg(underlying);
    case InferenceErrorCode::memoryLimit:
        return QStringLiteral("The model does not fit in its memory limit: %1").arg(underlying);
    case InferenceErrorCode::invalidArgument:
        return QStringLiteral("Invalid request to the model: %1").arg(underlying);
    }
    return underlying;
}

} // namespace quorvel::inference
