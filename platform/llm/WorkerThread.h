#pragma once

#include <QCoroFuture>
#include <QCoroTask>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <optional>
#include <type_traits>

namespace quorvel::llm {

namespace detail {
template <typename R> struct Outcome {
    std::optional<R> value;
    std::exception_ptr error;
};
template <> struct Outcome<void> {
    std::exception_ptr error;
};
} // namespace detail

/// Runs `work` on `pool` and resumes the awaiting coroutine on its own thread with the result;
/// an exception thrown by the work is rethrown to the awaiting side unchanged.
template <typename F> auto runOnPool(QThreadPool *pool, F work) -> QCoro::Task<std::invoke_result_t<F>>
{
    using R = std::invoke_result_t<F>;
    auto future = QtConcurrent::run(pool, [work = std::move(work)]() mutable {
        detail::Outcome<R> outcome;
        try {
            if constexpr (std::is_void_v<R>)
                work();
            else
                outcome.value.emplace(work());
        } catch (...) {
            outcome.error = std::current_exception();
        }
        return outcome;
    });
    detail::Outcome<R> outcome = co_await future;
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    if constexpr (!std::is_void_v<R>)
        co_return std::move(*outcome.value);
}

} // namespace quorvel::llm
