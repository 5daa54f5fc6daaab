#pragma once

#include <QCoroTask>

#include <exception>
#include <optional>
#include <utility>

namespace quorvel::testing {

// QCoro 0.8's waitFor never returns when the task ends with an exception; this settles the task
// inside a coroutine first and rethrows here.
template <typename T> QCoro::Task<std::pair<std::optional<T>, std::exception_ptr>> settle(QCoro::Task<T> &task)
{
    std::pair<std::optional<T>, std::exception_ptr> out;
    try {
        out.first.emplace(co_await task);
    } catch (...) {
        out.second = std::current_exception();
    }
    co_return out;
}

inline QCoro::Task<bool> settleVoid(QCoro::Task<void> &task, std::exception_ptr &error)
{
    try {
        co_await task;
    } catch (...) {
        error = std::current_exception();
    }
    co_return true;
}

template <typename T> T awaitTask(QCoro::Task<T> task)
{
    auto settled = settle(task);
    auto result = QCoro::waitFor(settled);
    if (result.second)
        std::rethrow_exception(result.second);
    return std::move(*result.first);
}

inline void awaitTask(QCoro::Task<void> task)
{
    std::exception_ptr error;
    auto settled = settleVoid(task, error);
    QCoro::waitFor(settled);
    if (error)
        std::rethrow_exception(error);
}

} // namespace quorvel::testing
