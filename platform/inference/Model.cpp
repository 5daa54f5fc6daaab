#include "platform/inference/Model.h"

#include "platform/inference/ThreadPool.h"
#include "platform/inference/Transformer.h"

namespace quorvel::inference {

Model::Model(std::unique_ptr<Transformer> transformer)
    : m_transformer(std::move(transformer))
{ }

Model::~Model() = default;

std::shared_ptr<const Model> Model::load(const std::filesystem::path &folder, const LoadOptions &options)
{
    const ThreadPool::SleepBetweenRegions quiet;
    return std::shared_ptr<const Model>(new Model(Transformer::load(folder, options)));
}

std::shared_ptr<const Model> Model::random(const ModelConfig &config, WeightFormat weights, std::uint64_t seed,
                                           int groupSize)
{
    return std::shared_ptr<const Model>(new Model(Transformer::random(config, weights, seed, groupSize)));
}

const ModelConfig &Model::config() const
{
    return m_transformer->config();
}

int Model::vocabSize() const
{
    return m_transformer->config().vocabSize;
}

const std::vector<int32_t> &Model::eosTokenIds() const
{
    return m_transformer->config().eosTokenIds;
}

std::size_t Model::weightBytes() const
{
    return m_transformer->weightBytes();
}

std::size_t Model::streamedBytesPerToken() const
{
    return m_transformer->streamedBytesPerToken();
}

std::size_t Model::sessionBytes(int capacity) const
{
    return SessionState::bytesFor(m_transformer->config(), capacity);
}

const Transformer &Model::transformer() const
{
    return *m_transformer;
}

} // namespace quorvel::inference
