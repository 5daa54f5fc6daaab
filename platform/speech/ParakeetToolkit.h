#pragma once

#include "platform/speech/ParakeetRecognition.h"
#include "platform/speech/SpeechToolkit.h"

#include <QStringList>

namespace quorvel::speech {

/// The speech toolkit of Linux: Parakeet TDT on our own inference core, from the NeMo
/// checkpoint's parameters in safetensors form with its config (JSON) and vocabulary. It keeps
/// the set in a folder of its own, can download it from the model hub at a pinned revision, and
/// recognises on the inference core's worker pool.
class ParakeetToolkit : public SpeechToolkit
{
public:
    struct Options {
        QString repository; ///< "org/name" on the model hub
        QString revision; ///< the pinned commit
        /// The files of the set; every one must be present for the set to be complete.
        QStringList files{QStringLiteral("config.json"), QStringLiteral("model.safetensors")};
        /// Empty: defaultModelFolder(repository).
        QString modelFolder;
        QString hubBaseURL; ///< empty: the hub's default address
        /// Whether downloadParakeetModels may fetch a missing set itself (unverified). Off where a
        /// verifying downloader puts the set in place first.
        bool downloads = true;
        /// 8-bit weights by default (about 0.65 GB for the 0.6B model); fp32 for reference checks.
        inference::MatrixFormat weights = inference::MatrixFormat::q8;
        parakeet::WindowOptions windows;
    };

    explicit ParakeetToolkit(Options options);

    /// "<Application Support>/Quorvel/SpeechModels/org--name".
    static QString defaultModelFolder(const QString &repository);

    /// The folder Quorvel downloads the set into.
    const QString &ownModelFolder() const { return m_options.modelFolder; }

    QString name() const override;
    /// Our own folder, or the hub cache's snapshot of the pinned revision when only that is complete
    /// and none of its files was set aside.
    QString parakeetModelFolder() const override;
    /// Every file present, and of the size the set's download record gives where it has one.
    bool modelsExist(const QString &folder) const override;
    QString modelHubBaseURL() const override;
    QCoro::Task<QString> downloadParakeetModels(ToolkitProgressHandler progress, std::stop_token stop) override;
    QCoro::Task<std::shared_ptr<ParakeetModels>> loadParakeetModels(QString folder, std::stop_token stop) override;
    QCoro::Task<void> verifyParakeetModels(QString folder, std::function<void(double)> progress,
                                           std::stop_token stop) override;
    bool setAsideParakeetModels(const QString &folder) override;
    std::optional<QString> setAsideParakeetCopy() const override;
    std::shared_ptr<ParakeetRecognizer> makeRecognizer() override;
    DecoderState makeDecoderState(int layers) override;

private:
    Options m_options;
};

} // namespace quorvel::speech
