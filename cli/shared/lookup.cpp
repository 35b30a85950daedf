#include "shared/lookup.hpp"

#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

namespace tunnel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int maxHelpers = 64;
constexpr auto helperIdleTime = std::chrono::seconds(30);

struct LookupJob {
    std::string host;
    std::string port;
    asio::any_io_executor executor;
    std::mutex mutex;
    bool waiting = true;  // under mutex: the coroutine still wants the answer
    LookupResult result;  // written by the helper before it posts
    // On the io thread only.
    asio::steady_timer* wake = nullptr;
    bool done = false;
};

struct HelperPool {
    std::mutex mutex;
    std::condition_variable work;
    std::deque<std::shared_ptr<LookupJob>> queue;
    int idle = 0;
    int helpers = 0;
};

// Never destroyed: helpers may still wait on it while the process exits.
HelperPool& helperPool()
{
    static HelperPool* pool = new HelperPool;
    return *pool;
}

std::error_code lookupError(int code)
{
    switch (code) {
    case EAI_NONAME:
#if defined(EAI_NODATA) && EAI_NODATA != EAI_NONAME
    case EAI_NODATA:
#endif
        return asio::error::host_not_found;
    case EAI_AGAIN: return asio::error::host_not_found_try_again;
    case EAI_SERVICE: return asio::error::service_not_found;
    case EAI_MEMORY: return asio::error::no_memory;
    case EAI_SYSTEM: return {errno, std::system_category()};
    default: return asio::error::no_recovery;
    }
}

LookupResult resolveNow(const std::string& host, const std::string& port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    LookupResult out;
    int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
    if (rc != 0) {
        out.ec = lookupError(rc);
        return out;
    }
    for (addrinfo* a = list; a; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
        Endpoint endpoint;
        std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
        endpoint.resize(a->ai_addrlen);
        out.endpoints.push_back(endpoint);
    }
    ::freeaddrinfo(list);
    if (out.endpoints.empty()) out.ec = asio::error::host_not_found;
    return out;
}

void deliver(const std::shared_ptr<LookupJob>& job, LookupResult result)
{
    std::lock_guard lock(job->mutex);
    if (!job->waiting) return;
    job->result = std::move(result);
    asio::post(job->executor, [job] {
        if (!job->wake) return;
        job->done = true;
        job->wake->cancel();
    });
}

void helperLoop()
{
    HelperPool& pool = helperPool();
    std::unique_lock lock(pool.mutex);
    for (;;) {
        ++pool.idle;
        bool woke = pool.work.wait_for(lock, helperIdleTime, [&] { return !pool.queue.empty(); });
        --pool.idle;
        if (!woke) {
            --pool.helpers;
            return;
        }
        auto job = std::move(pool.queue.front());
        pool.queue.pop_front();
        lock.unlock();
        deliver(job, resolveNow(job->host, job->port));
        job.reset();
        lock.lock();
    }
}

// Starts a detached helper; the system's error when it has no thread to
// give (short of memory or of threads), which std::thread would throw.
int startHelper()
{
    pthread_t thread;
    const int rc = ::pthread_create(
        &thread, nullptr,
        [](void*) -> void* {
            helperLoop();
            return nullptr;
        },
        nullptr);
    if (rc == 0) ::pthread_detach(thread);
    return rc;
}

// Queues the job for a helper, starting one when all are busy. Fails only
// when no helper runs at all and none can be started: a queued job would
// then wait for ever.
std::error_code submit(std::shared_ptr<LookupJob> job)
{
    HelperPool& pool = helperPool();
    std::lock_guard lock(pool.mutex);
    pool.queue.push_back(std::move(job));
    if (pool.idle >= static_cast<int>(pool.queue.size()) || pool.helpers >= maxHelpers) {
        pool.work.notify_one();
        return {};
    }
    const int rc = startHelper();
    if (rc == 0) {
        ++pool.helpers;
        return {};
    }
    // The helpers that run take the job in turn.
    if (pool.helpers > 0) return {};
    pool.queue.pop_back();
    return {rc, std::system_category()};
}

// Marks the job abandoned however the waiting coroutine ends, so a late
// answer touches nothing of it.
struct StopWaiting {
    LookupJob& job;
    ~StopWaiting()
    {
        std::lock_guard lock(job.mutex);
        job.waiting = false;
        job.wake = nullptr;
    }
};

}  // namespace

Task<LookupResult> lookupHost(std::string host, std::string port, std::optional<Clock::time_point> deadline)
{
    auto ex = co_await asio::this_coro::executor;
    auto job = std::make_shared<LookupJob>();
    job->host = std::move(host);
    job->port = std::move(port);
    job->executor = ex;
    asio::steady_timer wake(ex, deadline ? *deadline : Clock::time_point::max());
    job->wake = &wake;
    StopWaiting stop{*job};
    if (auto ec = submit(job)) co_return LookupResult{ec, {}};
    co_await wake.async_wait(useTuple);
    if (!job->done) co_return LookupResult{asio::error::timed_out, {}};
    co_return std::move(job->result);
}

}  // namespace tunnel
