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
// sleeping thread costs more than the region itself.
template <typename Predicate>
void spinThenWait(std::atomic<uint32_t> &word, uint32_t value, Predicate done)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::microseconds(200);
    for (int i = 0;; ++i) {
        if (done())
            return;
        _mm_pause();
        if ((i & 255) == 255 && Clock::now() > deadline)
            break;
    }
    while (!done())
        word.wait(value, std::memory_order_acquire);
}

} // namespace

struct ThreadPool::Impl {
    int threads = 1;
    std::vector<std::thread> workers;
    std::mutex dispatch;
    std::atomic<uint32_t> generation{0};
    std::atomic<uint32_t> remaining{0};
    std::atomic<bool> stopping{false};
    const std::function<void(int, int)> *job = nullptr;
    std::mutex errorMutex;
    std::exception_ptr error;

    void start(int count)
    {
        threads = std::max(1, count);
        stopping = false;
        const uint32_t current = generation.load();
        for (int i = 1; i < threads; ++i)
            workers.emplace_back([this, i, current] { work(i, current); });
    }

    void stop()
    {
        stopping = true;
        generation.fetch_add(1, std::memory_order_release);
        generation.notify_all();
        for (auto &worker : workers)
            worker.join();
        workers.clear();
    }

    void runOne(int index)
    {
        try {
            (*job)(index, threads);
        } catch (...) {
            std::lock_guard lock(errorMutex);
            if (!error)
                error = std::current_exception();
        }
    }

    void work(int index, uint32_t seen)
    {
        t_inRegion = true;
        for (;;) {
            spinThenWait(generation, seen,
                         [&] { return generation.load(std::memory_order_acquire) != seen; });
            seen = generation.load(std::memory_order_acquire);
            if (stopping.load(std::memory_order_acquire))
                return;
            runOne(index);
            if (remaining.fetch_sub(1, std::memory_order_acq_rel) == 1)
                remaining.notify_one();
        }
    }

    void run(const std::function<void(int, int)> &body)
    {
        std::lock_guard lock(dispatch);
        job = &body;
        error = nullptr;
        remaining.store(uint32_t(threads - 1), std::memory_order_release);
        generation.fetch_add(1, std::memory_order_acq_rel);
        generation.notify_all();
        t_inRegion = true;
        runOne(0);
        t_inRegion = false;
        for (;;) {
            const uint32_t left = remaining.load(std::memory_order_acquire);
            if (left == 0)
                break;
            spinThenWait(remaining, left,
                         [&] { return remaining.load(std::memory_order_acquire) != left; });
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
    threads = std::clamp(threads, 1, 256);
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
    if (t_inRegion || m_impl->threads == 1) {
        const int n = t_inRegion ? 1 : m_impl->threads;
        for (int i = 0; i < n; ++i)
            body(i, n);
        return;
    }
    m_impl->run(body);
}

void ThreadPool::parallelFor(std::size_t count, std::size_t grain,
                             const std::function<void(std::size_t, std::size_t)> &body)
{
    if (count == 0)
        return;
    grain = std::max<std::size_t>(grain, 1);
    const std::size_t chunks =
        std::min<std::size_t>(std::size_t(m_impl->threads), (count + grain - 1) / grain);
    if (chunks <= 1 || t_inRegion) {
        body(0, count);
        return;
    }
    run([&](int thread, int) {
        if (std::size_t(thread) >= chunks)
            return;
        const std::size_t begin = count * std::size_t(thread) / chunks;
        const std::size_t end = count * (std::size_t(thread) + 1) / chunks;
        if (begin < end)
            body(begin, end);
    });
}

} // namespace quorvel::inference
