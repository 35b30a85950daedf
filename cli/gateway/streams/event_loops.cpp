/*
 * Creates the event loops and runs each on one thread, the caller's included.
 */
#include "gateway/streams/event_loops.hpp"

#include <algorithm>
#include <thread>

#include "gateway/streams/listener.hpp"

namespace tunnel {

EventLoops makeEventLoops(std::size_t wanted)
{
    // The system may report 0 cores when it cannot tell; at least one loop must exist, because
    // firstLoop and runEventLoops use the front one unchecked.
    const std::size_t count = wanted > 0 ? wanted : std::max(1u, std::thread::hardware_concurrency());
    EventLoops out;
    // One thread each: Asio then takes the faster single-threaded paths
    // inside each loop.
    for (std::size_t i = 0; i < count; ++i) out.loops.push_back(std::make_unique<asio::io_context>(1));
    return out;
}

asio::io_context& firstLoop(EventLoops& loops) { return *loops.loops.front(); }

void runEventLoops(EventLoops& loops)
{
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < loops.loops.size(); ++i)
        threads.emplace_back([&io = *loops.loops[i]] { io.run(); });
    loops.loops.front()->run();
    // A thread still joinable when destroyed would terminate the process.
    for (auto& thread : threads) thread.join();
}

}  // namespace tunnel
