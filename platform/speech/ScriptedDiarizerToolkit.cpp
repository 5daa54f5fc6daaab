/*
 * Provides a diarizer that runs no model: it counts calls and answers with the error, function or
 * empty result set on its toolkit.
 */
#include "platform/speech/ScriptedDiarizerToolkit.h"

namespace quorvel::speech {

namespace {
class ScriptedDiarizer : public OfflineDiarizer
{
public:
    explicit ScriptedDiarizer(ScriptedDiarizerToolkit &toolkit)
        : m_toolkit(toolkit)
    { }

    QCoro::Task<void> prepareModels(QString folder, std::stop_token) override
    {
        ++m_toolkit.prepareCalls;
        m_toolkit.preparedFrom.append(folder);
        // The call and folder are recorded first, so a scripted failure is counted too.
        if (m_toolkit.prepareError)
            std::rethrow_exception(m_toolkit.prepareError);
        co_return;
    }
    QCoro::Task<DiarizationResult> process(std::vector<float> samples, std::stop_token) override
    {
        ++m_toolkit.processCalls;
        if (m_toolkit.processing)
            co_return m_toolkit.processing(samples);
        co_return DiarizationResult{};
    }

private:
    // A reference, not a share: the toolkit must outlive its diarizers, which all write to its
    // counters.
    ScriptedDiarizerToolkit &m_toolkit;
};
} // namespace

std::shared_ptr<OfflineDiarizer> ScriptedDiarizerToolkit::makeOfflineDiarizer()
{
    ++diarizersMade;
    return std::make_shared<ScriptedDiarizer>(*this);
}

} // namespace quorvel::speech
