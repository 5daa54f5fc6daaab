#include "platform/inference/ThreadPool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <immintrin.h>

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

// Spin briefly before sleeping: a decoded token runs a few hundred short regions, and waking a
// sleeping thread costs more than the region itself. After the first few microseconds the spin
// yields, so that on a busy machine a preempted thread of ours that holds a chunk gets the core.
template <typename Predicate> void spinThenWait(std::atomic<uint32_t> &word, uint32_t value, Predicate done)
{
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    for (int i = 0;; ++i) {
        if (done())
            return;
        if (i < 2048) {
            _mm_pause();
            continue;
        }
        std::this_thread::yield();
        if ((i & 15) == 0 && Clock::now() - start > std::chrono::microseconds(300))
            break;
    }
    while (!done())
        word.wait(value, std::memory_order_acquire);
}

// The claim word of a region: generation (32 bits) | chunk count (16 bits) | next chunk (16 bits).
// Chunks are claimed one by one, so a thread that the system preempts delays only the chunk it
// holds, and a thread that wakes after its region ended sees another generation and claims nothing.
// Every thread overshoots `next` by at most one failed claim per region, so counts stay below
// kMaxChunks to keep `next` within its 16 bits.
constexpr std::size_t kMaxChunks = 0xFFFF - 512;
constexpr uint64_t claimWord(uint32_t generation, uint32_t count, uint32_t next)
{
    return (uint64_t(generation) << 32) | (uint64_t(count) << 16) | next;
}

} // namespace

struct ThreadPool::Impl {
    int threads = 1;
    std::vector<std::thread> workers;
    std::mutex dispatch;
    std::atomic<uint32_t> generation{0};
    std::atomic<uint64_t> claim{0};
    std::atomic<uint32_t> finished{0};
    std::atomic<bool> stopping{false};
    const std::function<void(std::size_t)> *job = nullptr;
    std::mutex errorMutex;
    std::exception_ptr error;

    void start(int count)
    {
        threads = std::max(1, count);
        stopping = false;
        const uint32_t current = generation.load();
        for (int i = 1; i < threads; ++i)
            workers.emplace_back([this, current] { work(current); });
    }

    void stop()
    {
        stopping = true;
        generation.fetch_add(1, std::memory_order_acq_rel);
        generation.notify_all();
        for (auto &worker : workers)
            worker.join();
        workers.clear();
    }

    // Claims and runs chunks until none is left, then reports how many it ran in one addition (one
    // contended write per thread, not one per chunk). A claim is a single fetch-add, which never
    // retries under contention. Only a claim made while `gen` may still be running is attempted;
    // one that lands in a newer region (the caller started it in between) is a valid claim of that
    // region: its job is set and its chunk cannot finish before this one is counted.
    void runAll(uint32_t gen)
    {
        uint32_t ran = 0;
        uint32_t count = 0;
        for (;;) {
            const uint64_t seen = claim.load(std::memory_order_acquire);
            if (uint32_t(seen >> 32) != gen || (seen & 0xFFFF) >= ((seen >> 16) & 0xFFFF))
                break;
            const uint64_t word = claim.fetch_add(1, std::memory_order_acq_rel);
            const uint32_t next = uint32_t(word & 0xFFFF);
            count = uint32_t(word >> 16) & 0xFFFF;
            gen = uint32_t(word >> 32);
            if (next >= count)
                break;
            try {
                (*job)(std::size_t(next));
            } catch (...) {
                std::lock_guard lock(errorMutex);
                if (!error)
                    error = std::current_exception();
            }
            ++ran;
        }
        if (ran && finished.fetch_add(ran, std::memory_order_acq_rel) + ran == count)
            finished.notify_one();
    }

    void work(uint32_t seen)
    {
        t_inRegion = true;
        for (;;) {
            spinThenWait(generation, seen, [&] { return generation.load(std::memory_order_acquire) != seen; });
            seen = generation.load(std::memory_order_acquire);
            if (stopping.load(std::memory_order_acquire))
                return;
            runAll(seen);
        }
    }

    void run(std::size_t count, const std::function<void(std::size_t)> &body)
    {
        std::lock_guard lock(dispatch);
        job = &body;
        error = nullptr;
        finished.store(0, std::memory_order_relaxed);
        const uint32_t gen = generation.load(std::memory_order_relaxed) + 1;
        claim.store(claimWord(gen, uint32_t(count), 0), std::memory_order_release);
        generation.store(gen, std::memory_order_release);
        generation.notify_all();
        t_inRegion = true;
        runAll(gen);
        t_inRegion = false;
        for (;;) {
            const uint32_t done = finished.load(std::memory_order_acquire);
            if (done == count)
                break;
            spinThenWait(finished, done, [&] { return finished.load(std::memory_order_acquire) != done; });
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
    m_impl->run(std::size_t(n), chunk);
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
    if (count == 0)
        return;
    grain = std::max<std::size_t>(grain, 1);
    // A few chunks per thread, so that a thread slowed down by other work is balanced out; more
    // when chunks would exceed maxChunk. The claim word counts chunks in 16 bits.
    std::size_t wanted = std::size_t(m_impl->threads) * 3;
    if (maxChunk > 0)
        wanted = std::max(wanted, (count + maxChunk - 1) / maxChunk);
    const std::size_t chunks = std::min<std::size_t>({wanted, (count + grain - 1) / grain, kMaxChunks});
    if (chunks <= 1 || t_inRegion || m_impl->threads == 1) {
        body(0, count);
        return;
    }
    const std::function<void(std::size_t)> chunk = [&](std::size_t i) {
        const std::size_t begin = count * i / chunks;
        const std::size_t end = count * (i + 1) / chunks;
        if (begin < end)
            body(begin, end);
    };
    m_impl->run(chunks, chunk);
}

} // namespace quorvel::inference
