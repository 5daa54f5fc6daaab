#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>

namespace quorvel::inference {

/// The one worker pool of the inference core. It has a bounded thread budget so that audio capture
/// and the interface keep their cores; OpenBLAS runs single-threaded inside it. One parallel
/// region runs at a time; a region started from inside a region runs inline.
class ThreadPool
{
public:
    /// The process-wide pool. Its size is the budget set by setThreadBudget(), by default the
    /// processors this process may use (affinity and cgroup quota) minus two, at least one.
    static ThreadPool &shared();

    /// Sets the budget (threads including the caller). Takes effect for the shared pool
    /// at once when it is idle.
    static void setThreadBudget(int threads);
    static int threadBudget();

    explicit ThreadPool(int threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool &) = delete;
    ThreadPool &operator=(const ThreadPool &) = delete;

    int threadCount() const;

    /// body(i) for every i below count, at least two items per chunk; a single item runs inline
    /// (the per-token work of a decoded token is too small to hand out).
    void forEach(int count, const std::function<void(int)> &body);

    /// Runs body(begin, end) over [0, count) split into contiguous chunks of at least `grain`
    /// items, and returns when all are done. Each thread has a run of a few chunks (a whole number
    /// per thread in a short region); one that is late has the rest of its run taken over by the
    /// others. With `maxChunk`, chunks hold at most that many items where `grain` allows: a long
    /// region then ends with a short chunk, not with one thread finishing a large one while the
    /// others wait. Exceptions thrown by the body are rethrown here (the first one).
    void parallelFor(std::size_t count, std::size_t grain, const std::function<void(std::size_t, std::size_t)> &body,
                     std::size_t maxChunk = 0);

    /// parallelFor(), and memory the caller reads soon after it: each worker left without a chunk
    /// prefetches the start of its share of `next` into its caches (at most 64 KB of each range).
    /// A decoded token's small products are bound by memory latency, not bandwidth, and the serial
    /// steps between them leave memory idle; the prefetch keeps it busy through those gaps. At most
    /// six ranges. `nextChunks` is the chunk count of the region that reads `next`, when known
    /// (chunkCount()): a thread's share is then what its own run of that region reads, which
    /// matters when that region has fewer chunks than there are threads.
    void parallelFor(std::size_t count, std::size_t grain, const std::function<void(std::size_t, std::size_t)> &body,
                     std::size_t maxChunk, std::span<const std::span<const std::byte>> next,
                     std::size_t nextChunks = 0);

    /// The number of chunks parallelFor() splits `count` items into (1: it runs them inline).
    std::size_t chunkCount(std::size_t count, std::size_t grain, std::size_t maxChunk = 0) const;

    /// Runs body(index, threadCount) once for every index below threadCount (each index on some
    /// thread of the pool; inside a region, once inline with threadCount 1).
    void run(const std::function<void(int, int)> &body);

    /// While one is alive, the regions this thread starts let the workers go to sleep as soon as
    /// they end instead of spinning for the next one: loading a model runs long regions between
    /// long serial steps (files read, text parsed), where a spinning worker only takes a processor
    /// from the rest of the system. Regions other threads start keep the spin.
    class SleepBetweenRegions
    {
    public:
        SleepBetweenRegions();
        ~SleepBetweenRegions();
        SleepBetweenRegions(const SleepBetweenRegions &) = delete;
        SleepBetweenRegions &operator=(const SleepBetweenRegions &) = delete;
    };

    /// Workers asleep now, waiting for a region (diagnostics and tests).
    int sleepingWorkers() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace quorvel::inference
