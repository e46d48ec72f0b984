#pragma once
// Runs one coroutine to completion on a private io_context (optionally with
// several threads) and returns its value. Tasks it spawned and left running
// are stopped with the io_context.

#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace korvane::testing {

template <class T>
T run_async(boost::asio::awaitable<T> aw, int threads = 1) {
    boost::asio::io_context io;
    std::optional<T> out;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            out.emplace(co_await std::move(aw));
            io.stop();
        },
        boost::asio::detached);
    std::vector<std::thread> extra;
    for (int i = 1; i < threads; ++i) extra.emplace_back([&] { io.run(); });
    io.run();
    for (auto& t : extra) t.join();
    return std::move(*out);
}

}  // namespace korvane::testing
