#include "platform/inference/ThreadPool.h"

#include "platform/inference/AllowedCpus.h"

#include <algorithm>
#include <array>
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
thread_local int t_sleepScopes = 0; // live SleepBetweenRegions on this thread
std::atomic<int> g_budget{0};

// Two of the processors this process may use stay free for audio capture and the interface.
int defaultBudget()
{
    return std::max(1, allowedCpuCount() - 2);
}

// How a thread waits, for a new region or for the end of one. A decoded token runs a few hundred
// regions a few microseconds apart, and waking a sleeping thread costs more than many of them,
// so a wait starts with a spin. After kPauseFor the spin yields instead of pausing: a waiting
// thread that shares its processor with another program then hands it over, which measured
// 5-25 % faster generation with one busy core than pausing throughout (in-process A/B, 8
// threads). The spin lasts long enough to outlast a region held up by a preempted thread, after
// which a pool that had gone to sleep would start every following region by waking its threads
// (in a virtual machine, by waiting for the host to run their idle processors again: 300 us
// measured 10-25 % slower generation there than 2 ms). The pause phase is timed, not counted,
// since a pause takes 10 to 150 cycles depending on the processor.
constexpr std::chrono::microseconds kPauseFor{60};
constexpr std::chrono::microseconds kSpinBeforeSleep{2000};

// Whether `done` came true within the spin. While pausing, the clock is read every few dozen
// rounds only.
template <typename Predicate> bool spin(Predicate done)
{
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    bool yielding = false;
    for (int i = 0;; ++i) {
        if (done())
            return true;
        if (yielding)
            std::this_thread::yield();
        else
            _mm_pause();
        if (yielding || (i & 31) == 31) {
            const auto spent = Clock::now() - start;
            if (spent > kSpinBeforeSleep)
                return false;
            yielding = spent > kPauseFor;
        }
    }
}

void futexWait(std::atomic<uint32_t> &word, uint32_t value)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void futexWake(std::atomic<uint32_t> &word, int count)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// A region's chunks are dealt out in contiguous runs, one per thread. Each run has a claim word
// on a cache line of its own: generation (32 bits) | end (16 bits) | next chunk (16 bits). A
// thread claims the chunks of its own run first, with fetch-adds on a line no other thread writes
// while its run lasts, then takes what is left of the others' runs: a thread that is late (slow to
// wake, or preempted) delays only the chunk it holds. A claim made by a thread still looking at an
// earlier region lands in a word of the newer generation and is a valid claim of that region.
// Every thread overshoots `next` by at most one failed claim per run and region, so chunk counts
// stay below kMaxChunks to keep `next` within its 16 bits.
constexpr std::size_t kMaxChunks = 0xFFFF - 512;
constexpr uint64_t claimWord(uint32_t generation, uint32_t end, uint32_t next)
{
    return (uint64_t(generation) << 32) | (uint64_t(end) << 16) | next;
}

// What one thread did in a region: generation (32 bits) | chunks it ran (32 bits), on its own line.
// The caller adds these up: no counter that every thread writes at the end of every region.
constexpr uint64_t doneWord(uint32_t generation, uint32_t ran)
{
    return (uint64_t(generation) << 32) | ran;
}

struct alignas(64) Run {
    std::atomic<uint64_t> claim{0};
};

struct alignas(64) Done {
    std::atomic<uint64_t> word{0};
};

// Memory a region's caller reads next. Threads read these while the caller may already be setting
// up a later region, so they are atomics: a stale range only prefetches the wrong bytes.
struct PrefetchRange {
    std::atomic<const std::byte *> begin{nullptr};
    std::atomic<std::size_t> bytes{0};
};
constexpr std::size_t kPrefetchRanges = 6;
// Of each range, a thread prefetches at most the start of its share: what arrives within a serial
// step of a few microseconds. More would compete for memory with the product that follows.
constexpr std::size_t kPrefetchShareLines = (std::size_t(64) << 10) / 64;

// The chunks of a region of `chunks` that thread `self` of `threads` has in its own run.
struct RunBounds {
    std::size_t first, end;
};
RunBounds runOf(std::size_t chunks, int self, int threads)
{
    return {chunks * std::size_t(self) / std::size_t(threads), chunks * std::size_t(self + 1) / std::size_t(threads)};
}

// Brings this thread's share of `ranges` into its caches: the share its own run of the region
// over that memory reads, the region being split into `chunks` (0: unknown, an even share). The
// caller (index 0) takes none: it runs the serial step that follows.
void prefetchShare(const std::array<PrefetchRange, kPrefetchRanges> &ranges, std::size_t count, std::size_t chunks,
                   int self, int threads)
{
    if (self == 0)
        return;
    const std::size_t parts = chunks ? chunks : std::size_t(threads);
    const RunBounds mine = runOf(parts, self, threads);
    if (mine.first == mine.end)
        return;
    for (std::size_t r = 0; r < std::min(count, kPrefetchRanges); ++r) {
        const std::byte *begin = ranges[r].begin.load(std::memory_order_relaxed);
        const std::size_t lines = (ranges[r].bytes.load(std::memory_order_relaxed) + 63) / 64;
        const std::size_t first = lines * mine.first / parts;
        const std::size_t last = std::min(lines * mine.end / parts, first + kPrefetchShareLines);
        for (std::size_t line = first; line < last; ++line)
            _mm_prefetch(reinterpret_cast<const char *>(begin + line * 64), _MM_HINT_T0);
    }
}

} // namespace

struct ThreadPool::Impl {
    int threads = 1;
    std::vector<std::thread> workers;
    std::unique_ptr<Run[]> runs;
    std::unique_ptr<Done[]> done;
    std::mutex dispatch;
    alignas(64) std::atomic<uint32_t> generation{0};
    // Workers asleep on `generation`: a region wakes them only when there are any.
    std::atomic<int> sleepers{0};
    // Whether the latest region's caller had a SleepBetweenRegions: its workers then skip the spin.
    std::atomic<bool> sleepAfter{false};
    std::atomic<bool> stopping{false};
    const std::function<void(std::size_t)> *job = nullptr;
    std::array<PrefetchRange, kPrefetchRanges> prefetch;
    std::atomic<std::size_t> prefetchCount{0};
    std::atomic<std::size_t> prefetchChunks{0};
    // The caller of a long region sleeps on `wake`; a thread that reports while it does wakes it.
    alignas(64) std::atomic<uint32_t> wake{0};
    std::atomic<bool> callerAsleep{false};
    std::mutex errorMutex;
    std::exception_ptr error;

    void start(int count)
    {
        threads = std::max(1, count);
        runs = std::make_unique<Run[]>(std::size_t(threads));
        done = std::make_unique<Done[]>(std::size_t(threads));
        stopping = false;
        const uint32_t current = generation.load();
        for (int i = 1; i < threads; ++i)
            workers.emplace_back([this, i, current] { work(i, current); });
    }

    void stop()
    {
        stopping = true;
        generation.fetch_add(1, std::memory_order_seq_cst);
        futexWake(generation, INT_MAX);
        for (auto &worker : workers)
            worker.join();
        workers.clear();
    }

    void report(int self, uint32_t gen, uint32_t ran)
    {
        if (!ran)
            return;
        // Only this thread writes its word. It adds to what it reported already: a thread that came
        // late to a region and took chunks of the next one runs that next one again on its own.
        std::atomic<uint64_t> &word = done[std::size_t(self)].word;
        const uint64_t before = word.load(std::memory_order_relaxed);
        word.store(uint32_t(before >> 32) == gen ? before + ran : doneWord(gen, ran), std::memory_order_seq_cst);
        if (self != 0 && callerAsleep.load(std::memory_order_seq_cst)) {
            wake.fetch_add(1, std::memory_order_seq_cst);
            futexWake(wake, 1);
        }
    }

    // Claims and runs chunks, its own run first, until every run is exhausted, then reports how
    // many it ran. A claim that lands in a newer region (the caller started it in between) means
    // the region this thread was looking at is over, and so that it ran nothing of it.
    void runAll(int self, uint32_t gen)
    {
        uint32_t ran = 0;
        for (int k = 0; k < threads; ++k) {
            Run &run = runs[std::size_t((self + k) % threads)];
            for (;;) {
                const uint64_t seen = run.claim.load(std::memory_order_acquire);
                if (uint32_t(seen >> 32) != gen || (seen & 0xFFFF) >= ((seen >> 16) & 0xFFFF))
                    break;
                const uint64_t word = run.claim.fetch_add(1, std::memory_order_acq_rel);
                if (uint32_t(word >> 32) != gen) {
                    report(self, gen, ran);
                    ran = 0;
                    gen = uint32_t(word >> 32);
                }
                if ((word & 0xFFFF) >= ((word >> 16) & 0xFFFF))
                    break;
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
        // Read before reporting: once the last chunk is counted, the caller may set up the next region.
        const std::size_t prefetches = prefetchCount.load(std::memory_order_relaxed);
        const std::size_t nextChunks = prefetchChunks.load(std::memory_order_relaxed);
        report(self, gen, ran);
        if (prefetches)
            prefetchShare(prefetch, prefetches, nextChunks, self, threads);
    }

    // A sleeper counts itself before its last look at `generation`, and a region reads the count
    // after storing its generation: either the sleeper sees the new region or the region wakes it.
    void awaitGeneration(uint32_t seen)
    {
        const auto arrived = [&] { return generation.load(std::memory_order_acquire) != seen; };
        if (!sleepAfter.load(std::memory_order_relaxed) && spin(arrived))
            return;
        while (generation.load(std::memory_order_seq_cst) == seen) {
            sleepers.fetch_add(1, std::memory_order_seq_cst);
            if (generation.load(std::memory_order_seq_cst) == seen)
                futexWait(generation, seen);
            sleepers.fetch_sub(1, std::memory_order_seq_cst);
        }
    }

    void work(int self, uint32_t seen)
    {
        t_inRegion = true;
        for (;;) {
            awaitGeneration(seen);
            seen = generation.load(std::memory_order_acquire);
            if (stopping.load(std::memory_order_acquire))
                return;
            runAll(self, seen);
        }
    }

    uint32_t counted(uint32_t gen) const
    {
        uint32_t total = 0;
        for (int t = 0; t < threads; ++t) {
            const uint64_t word = done[std::size_t(t)].word.load(std::memory_order_acquire);
            if (uint32_t(word >> 32) == gen)
                total += uint32_t(word);
        }
        return total;
    }

    // Spins while the region is short, then sleeps until a thread reports. The flag is set before
    // the last look at the counts, and a reporting thread reads it after its count is written, so
    // either the caller sees the count or the thread sees the flag and moves `wake`.
    void awaitRegion(uint32_t gen, uint32_t count)
    {
        if (spin([&] { return counted(gen) == count; }))
            return;
        for (;;) {
            const uint32_t before = wake.load(std::memory_order_seq_cst);
            callerAsleep.store(true, std::memory_order_seq_cst);
            if (counted(gen) == count)
                break;
            futexWait(wake, before);
        }
        callerAsleep.store(false, std::memory_order_relaxed);
    }

    void run(std::size_t count, const std::function<void(std::size_t)> &body,
             std::span<const std::span<const std::byte>> next = {}, std::size_t nextChunks = 0)
    {
        std::lock_guard lock(dispatch);
        job = &body;
        error = nullptr;
        const std::size_t ranges = std::min(next.size(), kPrefetchRanges);
        for (std::size_t r = 0; r < ranges; ++r) {
            prefetch[r].begin.store(next[r].data(), std::memory_order_relaxed);
            prefetch[r].bytes.store(next[r].size(), std::memory_order_relaxed);
        }
        prefetchCount.store(ranges, std::memory_order_relaxed);
        prefetchChunks.store(nextChunks, std::memory_order_relaxed);
        sleepAfter.store(t_sleepScopes > 0, std::memory_order_relaxed);
        const uint32_t gen = generation.load(std::memory_order_relaxed) + 1;
        for (int t = 0; t < threads; ++t) {
            const RunBounds own = runOf(count, t, threads);
            runs[std::size_t(t)].claim.store(claimWord(gen, uint32_t(own.end), uint32_t(own.first)),
                                             std::memory_order_release);
        }
        generation.store(gen, std::memory_order_seq_cst);
        if (sleepers.load(std::memory_order_seq_cst) > 0)
            futexWake(generation, INT_MAX);
        t_inRegion = true;
        runAll(0, gen);
        t_inRegion = false;
        awaitRegion(gen, uint32_t(count));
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
    m_impl->run(std::size_t(n), chunk);
}

ThreadPool::SleepBetweenRegions::SleepBetweenRegions()
{
    ++t_sleepScopes;
}

ThreadPool::SleepBetweenRegions::~SleepBetweenRegions()
{
    --t_sleepScopes;
}

int ThreadPool::sleepingWorkers() const
{
    return m_impl->sleepers.load(std::memory_order_relaxed);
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

void ThreadPool::parallelFor(std::size_t count, std::size_t grain,
                             const std::function<void(std::size_t, std::size_t)> &body, std::size_t maxChunk)
{
    parallelFor(count, grain, body, maxChunk, {});
}

std::size_t ThreadPool::chunkCount(std::size_t count, std::size_t grain, std::size_t maxChunk) const
{
    if (count == 0 || m_impl->threads == 1)
        return 1;
    grain = std::max<std::size_t>(grain, 1);
    // A few chunks per thread, so that a thread slowed down by other work is balanced out; more
    // when chunks would exceed maxChunk. The claim word counts chunks in 16 bits.
    std::size_t wanted = std::size_t(m_impl->threads) * 3;
    if (maxChunk > 0)
        wanted = std::max(wanted, (count + maxChunk - 1) / maxChunk);
    std::size_t chunks = std::min<std::size_t>({wanted, (count + grain - 1) / grain, kMaxChunks});
    // Fewer chunks than wanted (the grain allows no more): a whole number of them per thread, since
    // a region lasts as long as its busiest thread (18 chunks on 16 threads take as long as 32 do).
    const std::size_t threads = std::size_t(m_impl->threads);
    if (chunks < wanted && chunks > threads)
        chunks = chunks / threads * threads;
    return std::max<std::size_t>(chunks, 1);
}

void ThreadPool::parallelFor(std::size_t count, std::size_t grain,
                             const std::function<void(std::size_t, std::size_t)> &body, std::size_t maxChunk,
                             std::span<const std::span<const std::byte>> next, std::size_t nextChunks)
{
    if (count == 0)
        return;
    const std::size_t chunks = chunkCount(count, grain, maxChunk);
    if (chunks <= 1 || t_inRegion) {
        body(0, count);
        return;
    }
    const std::function<void(std::size_t)> chunk = [&](std::size_t i) {
        const std::size_t begin = count * i / chunks;
        const std::size_t end = count * (i + 1) / chunks;
        if (begin < end)
            body(begin, end);
    };
    m_impl->run(chunks, chunk, next, nextChunks);
}

} // namespace quorvel::inference
