#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <functional>
#include <stop_token>

namespace quorvel::llm {

/// Fetches a model-hub repository snapshot for the runtime (the model-hub layer implements it).
class ModelDownloader
{
public:
    virtual ~ModelDownloader() = default;
    /// Downloads the files of `repository` ("owner/name") at `revision` ("main" when empty) that
    /// match `patterns` (globs such as "*.safetensors") and returns the local folder that holds
    /// them. `progress` gets fractions 0…1 on the awaiting thread. Throws
    /// LanguageModelException(invalidRepositoryIdentifier) for an identifier that is not
    /// owner/name, before any network access; CancellationError when `stop` fires.
    virtual QCoro::Task<QString> download(QString repository, QString revision, QStringList patterns,
                                          std::function<void(double)> progress, std::stop_token stop) = 0;
};

} // namespace quorvel::llm
