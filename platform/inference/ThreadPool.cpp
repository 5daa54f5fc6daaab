#include "platform/inference/ThreadPool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <immintrin.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" void openblas_set_num_threads(int threads);

namespace quorvel::inference {

namespace {

thread_local bool t_inRegion = false;
std::atomic<int> g_budget{0};

int defaultBudget()
{
    const int cores = int(std::thread::hardware_concurrency());
    return std::max(1, cores - 2);
}

void futexWait(std::atomic<uint32_t> &word, uint32_t value)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void futexWake(std::atomic<uint32_t> &word)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// How long a thread with nothing to do spins before it sleeps. A decoded token runs a hundred or
// more regions a few microseconds apart, and a sleeping thread takes longer than that to wake, so
// waiting threads spin through those gaps. Past it they sleep: the core becomes idle, and the
// scheduler moves a thread of ours that another program preempted (holding a chunk everyone now
// waits for) onto it instead of leaving it queued behind that program for a whole time slice.
constexpr std::chrono::microseconds kSpin{50};

// The calling thread waits longer before it sleeps: on a loaded machine a sleeping caller may wait
// for a core of its own when woken, and every region then ends that much later.
constexpr std::chrono::microseconds kCallerSpin{2000};

// Spins on `word` while it holds `value`, then sleeps on it. `sleepers` counts threads asleep on
// the word, so that the side that changes it makes the system call only when someone sleeps.
void awaitChange(std::atomic<uint32_t> &word, uint32_t value, std::atomic<int> &sleepers,
                 std::chrono::microseconds spin = kSpin)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + spin;
    for (int i = 1;; ++i) {
        if (word.load(std::memory_order_acquire) != value)
            return;
        _mm_pause();
        if ((i & 63) == 0 && Clock::now() > deadline)
            break;
    }
    sleepers.fetch_add(1, std::memory_order_seq_cst);
    while (word.load(std::memory_order_seq_cst) == value)
        futexWait(word, value);
    sleepers.fetch_sub(1, std::memory_order_relaxed);
}

void wakeSleepers(std::atomic<uint32_t> &word, std::atomic<int> &sleepers)
{
    if (sleepers.load(std::memory_order_seq_cst) > 0)
        futexWake(word);
}

// Threads of a region whose speed is memory bandwidth (a decoded token's matrix-vector products):
// about half the cores already read memory as fast as it goes, and every further thread is one
// more that a region may have to wait for when another program takes its core.
int narrowThreads(int threads)
{
    return std::min(threads, std::max(4, (threads + 1) / 2));
}

// A region's chunks are dealt out in contiguous runs, one run per thread. Each run has a claim
// word: generation (32 bits) | end (16 bits) | next chunk (16 bits). A thread claims chunks of its
// own run first, one fetch-add each on a cache line nobody else touches, then claims from the
// other runs in turn: a thread that is late (preempted, or slow to wake) delays only the chunk it
// holds while the others take the rest of its run. A claim made by a thread still looking at an
// earlier region lands in a word of the newer generation and is a valid claim of that region.
// A thread overshoots `next` by at most one failed claim per run and region, so chunk counts stay
// below kMaxChunks to keep `next` within its 16 bits.
constexpr std::size_t kMaxChunks = 0xFFFF - 512;

// Chunks per thread when the grain allows: enough that the others can absorb a late thread's run.
constexpr std::size_t kChunksPerThread = 8;

constexpr uint64_t claimWord(uint32_t generation, uint32_t end, uint32_t next)
{
    return (uint64_t(generation) << 32) | (uint64_t(end) << 16) | next;
}

struct alignas(64) Run {
    std::atomic<uint64_t> claim{0};
};

} // namespace

struct ThreadPool::Impl {
    int threads = 1;
    int narrow = 1; ///< threads of a bandwidth-bound region, the caller included
    std::vector<std::thread> workers;
    std::unique_ptr<Run[]> runs;
    std::mutex dispatch;
    // Every region moves `generation`; regions of all threads also move `wideGeneration`, on which
    // the threads beyond `narrow` wait (asleep while only narrow regions run, so that their cores
    // are free for whatever else the machine runs).
    alignas(64) std::atomic<uint32_t> generation{0};
    std::atomic<int> sleepers{0};
    alignas(64) std::atomic<uint32_t> wideGeneration{0};
    std::atomic<int> wideSleepers{0};
    std::atomic<bool> stopping{false};
    const std::function<void(std::size_t)> *job = nullptr;
    uint32_t chunkCount = 0;
    alignas(64) std::atomic<uint32_t> finished{0};
    std::atomic<int> finishSleepers{0};
    std::mutex errorMutex;
    std::exception_ptr error;

    void start(int count)
    {
        threads = std::max(1, count);
        narrow = narrowThreads(threads);
        runs = std::make_unique<Run[]>(std::size_t(threads));
        stopping = false;
        // Each worker starts from the words as they are now, so that a region or a stop that comes
        // before the thread first runs is still a change it sees.
        const uint32_t current = generation.load();
        const uint32_t currentWide = wideGeneration.load();
        for (int i = 1; i < threads; ++i)
            workers.emplace_back([this, i, current, currentWide] { work(i, i >= narrow ? currentWide : current); });
    }

    void stop()
    {
        stopping = true;
        generation.fetch_add(1, std::memory_order_seq_cst);
        wideGeneration.fetch_add(1, std::memory_order_seq_cst);
        futexWake(generation);
        futexWake(wideGeneration);
        for (auto &worker : workers)
            worker.join();
        workers.clear();
    }

    // Claims and runs chunks, own run first, until every run is exhausted, then reports how many
    // it ran in one addition (one contended write per thread and region, not one per chunk).
    void runAll(int self, uint32_t gen)
    {
        uint32_t ran = 0;
        uint32_t total = 0;
        auto report = [&] {
            if (ran && finished.fetch_add(ran, std::memory_order_seq_cst) + ran == total)
                wakeSleepers(finished, finishSleepers);
            ran = 0;
        };
        for (int k = 0; k < threads; ++k) {
            Run &run = runs[std::size_t((self + k) % threads)];
            for (;;) {
                const uint64_t seen = run.claim.load(std::memory_order_acquire);
                if (uint32_t(seen >> 32) != gen || (seen & 0xFFFF) >= ((seen >> 16) & 0xFFFF))
                    break;
                const uint64_t word = run.claim.fetch_add(1, std::memory_order_acq_rel);
                if (uint32_t(word >> 32) != gen) {
                    // A newer region: what this thread ran so far belongs to the one before.
                    report();
                    gen = uint32_t(word >> 32);
                }
                if ((word & 0xFFFF) >= ((word >> 16) & 0xFFFF))
                    break;
                total = chunkCount;
                try {
                    (*job)(std::size_t(word & 0xFFFF));
                } catch (...) {
                    std::lock_guard lock(errorMutex);
                    if (!error)
                        error = std::current_exception();
                }
                ++ran;
            }
        }
        report();
    }

    void work(int self, uint32_t seen)
    {
        t_inRegion = true;
        const bool wide = self >= narrow;
        std::atomic<uint32_t> &word = wide ? wideGeneration : generation;
        std::atomic<int> &asleep = wide ? wideSleepers : sleepers;
        for (;;) {
            awaitChange(word, seen, asleep);
            seen = word.load(std::memory_order_acquire);
            if (stopping.load(std::memory_order_acquire))
                return;
            runAll(self, generation.load(std::memory_order_acquire));
        }
    }

    void run(std::size_t count, int width, const std::function<void(std::size_t)> &body)
    {
        std::lock_guard lock(dispatch);
        job = &body;
        error = nullptr;
        chunkCount = uint32_t(count);
        finished.store(0, std::memory_order_relaxed);
        const uint32_t gen = generation.load(std::memory_order_relaxed) + 1;
        // Runs beyond the width stay empty: the threads that own them take chunks only from others.
        for (int t = 0; t < threads; ++t) {
            const std::size_t begin = t < width ? count * std::size_t(t) / std::size_t(width) : count;
            const std::size_t end = t < width ? count * std::size_t(t + 1) / std::size_t(width) : count;
            runs[std::size_t(t)].claim.store(claimWord(gen, uint32_t(end), uint32_t(begin)), std::memory_order_release);
        }
        generation.store(gen, std::memory_order_seq_cst);
        wakeSleepers(generation, sleepers);
        if (width > narrow) {
            wideGeneration.fetch_add(1, std::memory_order_seq_cst);
            wakeSleepers(wideGeneration, wideSleepers);
        }
        t_inRegion = true;
        runAll(0, gen);
        t_inRegion = false;
        for (;;) {
            const uint32_t done = finished.load(std::memory_order_acquire);
            if (done == count)
                break;
            awaitChange(finished, done, finishSleepers, kCallerSpin);
        }
        job = nullptr;
        if (error)
            std::rethrow_exception(std::exchange(error, nullptr));
    }
};

ThreadPool &ThreadPool::shared()
{
    static ThreadPool pool(threadBudget());
    return pool;
}

void ThreadPool::setThreadBudget(int threads)
{
    threads = std::clamp(threads, 1, 256); // see kMaxChunks
    g_budget = threads;
    ThreadPool &pool = shared();
    std::lock_guard lock(pool.m_impl->dispatch);
    if (pool.m_impl->threads == threads)
        return;
    pool.m_impl->stop();
    pool.m_impl->start(threads);
}

int ThreadPool::threadBudget()
{
    const int budget = g_budget.load();
    return budget > 0 ? budget : defaultBudget();
}

ThreadPool::ThreadPool(int threads)
    : m_impl(std::make_unique<Impl>())
{
    openblas_set_num_threads(1);
    m_impl->start(threads);
}

ThreadPool::~ThreadPool()
{
    m_impl->stop();
}

int ThreadPool::threadCount() const
{
    return m_impl->threads;
}

void ThreadPool::run(const std::function<void(int, int)> &body)
{
    const int n = t_inRegion ? 1 : m_impl->threads;
    if (n == 1) {
        body(0, 1);
        return;
    }
    const std::function<void(std::size_t)> chunk = [&](std::size_t i) { body(int(i), n); };
    m_impl->run(std::size_t(n), n, chunk);
}

void ThreadPool::forEach(int count, const std::function<void(int)> &body)
{
    if (count == 1) {
        body(0);
        return;
    }
    parallelFor(std::size_t(std::max(count, 0)), 2, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            body(int(i));
    });
}

int ThreadPool::bandwidthThreadCount() const
{
    return m_impl->narrow;
}

void ThreadPool::parallelFor(std::size_t count, std::size_t grain,
                             const std::function<void(std::size_t, std::size_t)> &body, std::size_t maxChunk,
                             Width width)
{
    if (count == 0)
        return;
    grain = std::max<std::size_t>(grain, 1);
    const int threads = width == Width::bandwidth ? m_impl->narrow : m_impl->threads;
    // More chunks when they would exceed maxChunk. The claim words count chunks in 16 bits.
    std::size_t wanted = std::size_t(threads) * kChunksPerThread;
    if (maxChunk > 0)
        wanted = std::max(wanted, (count + maxChunk - 1) / maxChunk);
    const std::size_t chunks = std::min<std::size_t>({wanted, (count + grain - 1) / grain, kMaxChunks});
    if (chunks <= 1 || t_inRegion || threads == 1) {
        body(0, count);
        return;
    }
    const std::function<void(std::size_t)> chunk = [&](std::size_t i) {
        const std::size_t begin = count * i / chunks;
        const std::size_t end = count * (i + 1) / chunks;
        if (begin < end)
            body(begin, end);
    };
    m_impl->run(chunks, threads, chunk);
}

} // namespace quorvel::inference
