#pragma once

#include <QString>

#include <QCoroTask>

#include <exception>
#include <optional>

namespace quorvel {

/// What the settings and their policies need of the dictation pipeline. The pipeline implements it
/// and registers itself with `setShared`; the settings never include the pipeline.
class DictationPipelineHooks
{
public:
    virtual ~DictationPipelineHooks() = default;

    /// Brings the pipeline in line with the settings (speech engine loaded and, with
    /// `loadGemmaIfEnabled`, the selected tier loaded and warmed up); returns at once when it already
    /// is. A setup superseded by a newer one ends with the cancellation error.
    virtual QCoro::Task<void> initialize(bool loadGemmaIfEnabled) = 0;

    /// The one-line notice about a refinement that fell back to the raw text.
    virtual std::optional<QString> refinementFallbackMessage() const = 0;
    virtual void setRefinementFallbackMessage(const std::optional<QString> &message) = 0;

    /// True when `error` is the pipeline's "busy" error (a refinement requested while another runs).
    virtual bool isBusyError(const std::exception_ptr &error) const = 0;

    /// The registered pipeline, or null before it exists.
    static DictationPipelineHooks *shared();
    static void setShared(DictationPipelineHooks *pipeline);
};

} // namespace quorvel
