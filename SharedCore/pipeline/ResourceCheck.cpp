#include "SharedCore/pipeline/ResourceCheck.h"

#include "platform/hub/HubListing.h"

#include <QDir>
#include <QFileInfo>

#include <array>

namespace quorvel::pipeline {

namespace {

// Largest first: a request steps down this ladder, never up. Each tier's needs are its own
// minimum memory and free storage.
constexpr std::array<LLMModel, 3> kFallback{LLMModel::gemma4E4B, LLMModel::gemma4E2B, LLMModel::qwen2_5_1_5b};

// Storage that cannot be read counts as plenty, so a failed probe never turns refinement off.
constexpr double kUnknownStorageGB = 100.0;

} // namespace

ResourceDecision checkLLMResources(LLMModel requested, std::optional<double> freeStorageGB, double ramGB)
{
    qsizetype start = -1;
    for (qsizetype i = 0; i < qsizetype(kFallback.size()); ++i)
        if (kFallback[size_t(i)] == requested)
            start = i;
    if (start < 0)
        return {requested, std::nullopt};

    const double storage = freeStorageGB.value_or(kUnknownStorageGB);
    const QString ram = QString::asprintf("%.0f", ramGB);
    const QString free = freeStorageGB ? QString::asprintf("%.1f", *freeStorageGB) : QStringLiteral("unknown");

    const auto fits = [&](LLMModel tier) {
        return ramGB >= minRecommendedRAMGB(tier) && storage >= minimumDiskSpaceGB(tier);
    };
    for (size_t i = size_t(start); i < kFallback.size(); ++i) {
        const LLMModel tier = kFallback[i];
        if (!fits(tier))
            continue;
        if (tier == requested)
            return {requested, std::nullopt};
        const QString label = displayName(requested);
        const QString chosen = displayName(tier);
        const QString r = QString::number(minRecommendedRAMGB(requested));
        const QString s = QString::asprintf("%.1f", minimumDiskSpaceGB(requested));
        const bool ramEnough = ramGB >= minRecommendedRAMGB(requested);
        const bool storageEnough = storage >= minimumDiskSpaceGB(requested);
        QString message;
        if (ramEnough && !storageEnough)
            message = label + QStringLiteral(" needs ") + s + QStringLiteral(" GB free storage; this device has ") +
                      free + QStringLiteral(" GB. Using ") + chosen + QStringLiteral(" instead.");
        else if (storageEnough && !ramEnough)
            message = label + QStringLiteral(" needs ") + r + QStringLiteral(" GB RAM; this device has ") + ram +
                      QStringLiteral(" GB. Using ") + chosen + QStringLiteral(" instead.");
        else
            message = label + QStringLiteral(" needs ") + r + QStringLiteral(" GB RAM and ") + s +
                      QStringLiteral(" GB free storage. This device has ") + ram + QStringLiteral(" GB RAM and ") +
                      free + QStringLiteral(" GB free. Using ") + chosen + QStringLiteral(" instead.");
        return {tier, message};
    }

    const LLMModel last = kFallback.back();
    return {std::nullopt, QStringLiteral("Insufficient resources for any LLM tier. Available: ") + ram +
                              QStringLiteral(" GB RAM, ") + free + QStringLiteral(" GB storage. Minimum: ") +
                              QString::asprintf("%.1f", minRecommendedRAMGB(last)) + QStringLiteral(" GB RAM, ") +
                              QString::asprintf("%.1f", minimumDiskSpaceGB(last)) +
                              QStringLiteral(" GB storage. AI Refinement disabled.")};
}

bool modelFilesPresent(const QString &folder, const QList<RemoteFile> &manifest)
{
    if (manifest.isEmpty())
        return false;
    // Sizes the manifest leaves open are those the download recorded from the hub's list.
    const auto record = hub::readPinRecord(folder);
    const QDir dir(folder);
    for (const RemoteFile &entry : manifest) {
        std::optional<qint64> expected = entry.size;
        if (!expected && record) {
            for (const hub::ListedFile &listed : record->files)
                if (listed.path == entry.path)
                    expected = listed.size;
        }
        if (!expected && entry.optional && record)
            continue; // not part of this repository
        const QFileInfo info(dir.filePath(entry.path));
        const qint64 size = info.isFile() ? info.size() : 0;
        if (!expected || size != *expected)
            return false;
    }
    return true;
}

} // namespace quorvel::pipeline
