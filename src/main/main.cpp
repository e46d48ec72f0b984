// Process entry of korvane-agent: one multi-threaded runtime, the command
// line, the chosen command, and the exit status.
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <future>
#include <iostream>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bpf_support/libbpf_log.hpp"
#include "main/cli.hpp"
#include "main/dispatch.hpp"
#include "util/log.hpp"

namespace asio = boost::asio;
using namespace korvane;

namespace {

unsigned available_cpus() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

int main(int argc, char** argv) {
    log::init_silent();
    // Before any backend loads a kernel object.
    bpf::install_libbpf_log();

    // The runtime lives until the process ends: it is never destroyed, since
    // tasks and detached threads may still hold on to it.
    asio::io_context* io = nullptr;
    try {
        unsigned n = available_cpus();
        io = new asio::io_context(static_cast<int>(n));
        auto* guard = new asio::executor_work_guard<asio::io_context::executor_type>(io->get_executor());
        (void)guard;
        for (unsigned i = 0; i < n; ++i) std::thread([io] { io->run(); }).detach();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        cli::end_process(101);
    }

    auto parsed = cli::parse_cli(argc, argv);
    if (auto* exit = std::get_if<cli::CliExit>(&parsed)) {
        std::cout << exit->out;
        std::cerr << exit->err;
        cli::end_process(exit->status);
    }

    Result<void> result;
    try {
        auto fut = asio::co_spawn(*io, cli::dispatch_command(std::get<cli::Cli>(std::move(parsed)), cli::system_dispatch_env()),
                                  asio::use_future);
        result = fut.get();
    } catch (const std::exception& e) {
        result = fail(e.what());
    }

    // Shut the runtime down; unfinished tasks are dropped, not awaited.
    io->stop();
    if (!result) {
        std::cerr << "Error: " << result.error().report() << "\n";
        cli::end_process(1);
    }
    cli::end_process(0);
}
