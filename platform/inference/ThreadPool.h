#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace quorvel::inference {

/// The one worker pool of the inference core. It has a bounded thread budget so that audio capture
/// and the interface keep their cores; OpenBLAS runs single-threaded inside it. One parallel
/// region runs at a time; a region started from inside a region runs inline.
///
/// A region's chunks are dealt out in one contiguous run per thread; a thread that finishes its
/// run takes chunks from the others' runs, so a thread that is late (preempted by another
/// program, or slow to wake) holds up only the chunk it is running. Threads with nothing to do
/// spin for a few tens of microseconds (the gap between a decoded token's regions), then sleep.
class ThreadPool
{
public:
    /// How many threads a region uses: all of them, or (for work whose speed is memory bandwidth,
    /// such as the matrix-vector products of a decoded token) bandwidthThreadCount(); the others
    /// then sleep and leave their cores to the rest of the machine.
    enum class Width { all, bandwidth };

    /// The process-wide pool. Its size is the budget set by setThreadBudget(), by default the
    /// machine's cores minus two (at least one).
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
    int bandwidthThreadCount() const;

    /// body(i) for every i below count, at least two items per chunk; a single item runs inline
    /// (the per-token work of a decoded token is too small to hand out).
    void forEach(int count, const std::function<void(int)> &body);

    /// Runs body(begin, end) over [0, count) split into contiguous chunks of at least `grain`
    /// items (several per thread), and returns when all are done.
    /// With `maxChunk`, chunks hold at most that many items where `grain` allows: a long region
    /// then ends with a short chunk, not with one thread finishing a large one while the others wait.
    /// Exceptions thrown by the body are rethrown here (the first one); the other chunks still run.
    void parallelFor(std::size_t count, std::size_t grain, const std::function<void(std::size_t, std::size_t)> &body,
                     std::size_t maxChunk = 0, Width width = Width::all);

    /// Runs body(index, threadCount) once for every index below threadCount (each index on some
    /// thread of the pool; inside a region, once inline with threadCount 1).
    void run(const std::function<void(int, int)> &body);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace quorvel::inference
