#pragma once

#include <QCoroFuture>
#include <QCoroTask>
#include <QtConcurrent>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace quorvel {

/// Runs `work` on the global thread pool and resumes the awaiting coroutine with its result, or
/// rethrows its exception there (QFuture alone would swallow the error's type).
/// Name both the work and the task before awaiting (`auto task = runDetached(std::move(work));
/// co_await task;`): GCC 12 destroys a temporary argument of a coroutine call inside a co_await
/// expression twice.
template <typename F, typename R = std::invoke_result_t<F>> QCoro::Task<R> runDetached(F work)
{
    struct Outcome {
        std::optional<R> value;
        std::exception_ptr error;
    };
    QFuture<Outcome> future = QtConcurrent::run([work = std::move(work)]() mutable {
        Outcome outcome;
        try {
            outcome.value.emplace(work());
        } catch (...) {
            outcome.error = std::current_exception();
        }
        return outcome;
    });
    Outcome outcome = co_await future;
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    co_return std::move(*outcome.value);
}

} // namespace quorvel
