#pragma once

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <stdexcept>
#include <stop_token>
#include <vector>

/// The speech toolkit's offline speaker diarizer: where its models live, what it needs there, and
/// turning a whole recording into timed segments tagged with speaker identifiers.
namespace quorvel::speech {

struct DiarizedSegment {
    QString speakerId;
    float start = 0; ///< seconds
    float end = 0;
};

struct DiarizationResult {
    QList<DiarizedSegment> segments;
};

/// The toolkit's error for a diarizer used before its models were loaded.
class ModelNotLoadedError : public std::runtime_error
{
public:
    explicit ModelNotLoadedError(const QString &modelName)
        : std::runtime_error(("The model " + modelName + " is not loaded.").toStdString())
        , m_modelName(modelName)
    { }
    const QString &modelName() const { return m_modelName; }

private:
    QString m_modelName;
};

class OfflineDiarizer
{
public:
    virtual ~OfflineDiarizer() = default;
    /// Prepares the models from the toolkit's model cache folder.
    virtual QCoro::Task<void> prepareModels(QString modelCacheFolder, std::stop_token stop) = 0;
    /// Diarizes 16 kHz mono samples held in memory.
    virtual QCoro::Task<DiarizationResult> process(std::vector<float> samples, std::stop_token stop) = 0;
};

class DiarizerToolkit
{
public:
    virtual ~DiarizerToolkit() = default;
    /// The toolkit's model cache: one folder per model repository.
    virtual QString modelCacheFolder() const = 0;
    /// The name of the diarizer repository's folder inside the model cache.
    virtual QString diarizerRepoFolderName() const = 0;
    /// The file or folder names the offline diarizer needs inside that folder.
    virtual QStringList requiredModelNames() const = 0;
    /// The model hub's base address, without a trailing slash.
    virtual QString modelHubBaseURL() const = 0;
    /// An offline diarizer with the toolkit's default configuration.
    virtual std::shared_ptr<OfflineDiarizer> makeOfflineDiarizer() = 0;
};

} // namespace quorvel::speech
