#include "SharedCore/model/LLMModel.h"

#include "SharedCore/model/DownloadProgressFormatter.h"
#include "SharedCore/model/PinnedDownload.h"

#include <array>

namespace quorvel {

namespace {
struct Row {
    LLMModel value;
    const char *raw;
    const char *displayName;
    const char *speedLabel;
    const char *architectureName;
    const char *sizeDescription;
    const char *speedDescription;
    const char *summary;
    double minRAMGB;
    double minDiskGB;
    double residentGB;
    qint64 residentBytes;
    qint64 downloadBytes;
};
constexpr std::array<Row, 6> kRows{{
    {LLMModel::gemma4E2B, "gemma4_e2b_it_4bit", "Standard", "Fast", "Gemma 2B", "~3.6 GB · 6 GB RAM",
     "Quicker refinement, great for everyday dictation",
     "Fast, lightweight refinement. Great on iPhone and Apple Silicon Macs.", 6, 2.5, 1.6, 1'717'986'918,
     1'300'000'000},
    {LLMModel::gemma4E4B, "gemma4_e4b_it_4bit", "Enhanced", "Quality", "Gemma 4B", "~5.2 GB · 8 GB RAM",
     "Higher-quality refinement, noticeably slower",
     "Higher-fidelity rewrites with better tone control. Recommended for Mac.", 8, 5, 2.8, 3'006'477'107,
     2'700'000'000},
    {LLMModel::qwen3_0_6b, "qwen3_0_6b_4bit", "Lite (Qwen3)", "Lite (Qwen3)", "Qwen3 0.6B", "~350 MB · 1 GB RAM",
     "Fast, lightweight refinement",
     "Fast, lightweight on-device refinement. Trained on 36 trillion tokens (Apr 2025).", 1, 1, 0.4, 429'496'729,
     350'000'000},
    {LLMModel::qwen2_5_0_5b, "qwen2_5_0_5b_4bit", "Lite (Qwen2.5 0.5B)", "Lite (Qwen2.5 0.5B)", "Qwen2.5 0.5B",
     "~350 MB · 1 GB RAM", "Fast, lightweight refinement — smallest download",
     "Fast, lightweight on-device refinement — the smallest download, runs on most iPhones. Great for "
     "punctuation, capitalization, and paragraph cleanup.",
     1, 0.7, 0.4, 429'496'729, 350'000'000},
    {LLMModel::smolLM_135m, "smolLM_135M_4bit", "Ultra Lite", "Ultra Lite", "SmolLM 135M", "~75 MB · 0.5 GB RAM",
     "Basic punctuation and capitalization cleanup only",
     "Basic cleanup only — fixes punctuation and capitalization. Limited restructuring capability.", 0.5, 0.3, 0.15,
     161'061'273, 75'000'000},
    {LLMModel::qwen2_5_1_5b, "qwen2_5_1_5b_4bit", "Lite", "Lite", "Qwen2.5 1.5B", "~880 MB · 2 GB RAM",
     "Fast, lightweight refinement — smaller download, clean across all styles",
     "Fast, lightweight on-device refinement — a smaller, quicker download than Standard that stays clean "
     "across every refinement style. Runs on every supported iPhone and iPad.",
     2, 2, 0.9, 966'367'641, 900'000'000},
}};

const Row &row(LLMModel model)
{
    return rowFor(kRows, model);
}
} // namespace

QString rawValue(LLMModel model)
{
    return QString::fromUtf8(row(model).raw);
}

QString displayName(LLMModel model)
{
    return QString::fromUtf8(row(model).displayName);
}

QString speedLabel(LLMModel model)
{
    return QString::fromUtf8(row(model).speedLabel);
}

QString architectureName(LLMModel model)
{
    return QString::fromUtf8(row(model).architectureName);
}

QString sizeDescription(LLMModel model)
{
    return QString::fromUtf8(row(model).sizeDescription);
}

QString speedDescription(LLMModel model)
{
    return QString::fromUtf8(row(model).speedDescription);
}

QString summary(LLMModel model)
{
    return QString::fromUtf8(row(model).summary);
}

double minRecommendedRAMGB(LLMModel model)
{
    return row(model).minRAMGB;
}

double minimumDiskSpaceGB(LLMModel model)
{
    return row(model).minDiskGB;
}

double approximateResidentMemoryGB(LLMModel model)
{
    return row(model).residentGB;
}

qint64 approximateResidentMemoryBytes(LLMModel model)
{
    return row(model).residentBytes;
}

qint64 approximateDownloadBytes(LLMModel model)
{
    return row(model).downloadBytes;
}

bool isLargeDownload(LLMModel model)
{
    return model == LLMModel::gemma4E2B || model == LLMModel::gemma4E4B;
}

bool usesGenerationGuards(LLMModel model)
{
    return !isLargeDownload(model);
}

std::optional<QString> thinkingSuppressionInstruction(LLMModel model)
{
    if (model == LLMModel::qwen3_0_6b)
        return QStringLiteral("/no_think");
    return std::nullopt;
}

QString approximateDownloadSizeDescription(LLMModel model)
{
    // The small tiers keep their round figures; their manifests exist only for verification.
    switch (model) {
    case LLMModel::qwen3_0_6b:
    case LLMModel::qwen2_5_0_5b:
        return QStringLiteral("≈350 MB");
    case LLMModel::smolLM_135m:
        return QStringLiteral("≈75 MB");
    default:
        break;
    }
    if (const auto pinned = pinnedDownload(model))
        return DownloadProgressFormatter::approximateSize(pinned->totalBytes);
    return QStringLiteral("≈900 MB");
}

QString firstPaintDownloadMessage(LLMModel model)
{
    return QStringLiteral("Downloading the ") + displayName(model) + QStringLiteral(" model (") +
           architectureName(model) + QStringLiteral(", ") + approximateDownloadSizeDescription(model) +
           QStringLiteral(") — first-time setup…");
}

template <> std::optional<LLMModel> fromRaw<LLMModel>(const QString &raw)
{
    return lookupRaw<LLMModel>(kRows, raw);
}

template <> QList<LLMModel> allCases<LLMModel>()
{
    return casesOf<LLMModel>(kRows);
}

} // namespace quorvel
