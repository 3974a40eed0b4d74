#include "util/termination.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/log.h"

namespace wox::util {
namespace {

constexpr const char* kTarget = "util::termination";

std::string system_error_text(int code) {
    return fmt::format("{} (os error {})", std::generic_category().message(code), code);
}

std::string system_error_text(const boost::system::error_code& ec) {
    return fmt::format("{} (os error {})", ec.message(), ec.value());
}

// A listener that cannot run reports it as one error record and ends; the
// daemon goes on without it.
void report_failure(std::string_view what, const std::string& error) {
    LOG_ERROR(kTarget, "{}: {}", what, error);
}

void request(Sender<TerminationRequest>& sender) {
    if (sender.try_send(TerminationRequest{}) != TrySendResult::sent) {
        LOG_WARN(kTarget, "Termination channel is closed, will exit immediately");
        exit_immediately(1);
    }
}

boost::asio::awaitable<void> listen_termination_signal(std::shared_ptr<boost::asio::signal_set> signals,
                                                       boost::system::error_code install_error,
                                                       Sender<TerminationRequest> sender) {
    if (install_error) {
        report_failure("Failed to listen to event", system_error_text(install_error));
        co_return;
    }
    auto [first_error, first] = co_await signals->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (first_error) {
        report_failure("Failed to listen to event", system_error_text(first_error));
        co_return;
    }
    request(sender);
    LOG_DEBUG(kTarget, "Received termination signal for the first time, will exit gracefully");
    auto [second_error, second] = co_await signals->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (second_error) {
        report_failure("Failed to listen to event", system_error_text(second_error));
        co_return;
    }
    LOG_DEBUG(kTarget, "Received second termination signal, will exit immediately");
    exit_immediately(1);
}

// Blocking reads on a thread of its own: a regular file or /dev/null cannot
// be polled, and a terminal may block for ever.
void listen_stdin_eof(Sender<TerminationRequest> sender) {
    char buffer[1024] = {};
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n > 0) continue;
        if (n < 0) {
            if (errno == EINTR) continue;
            report_failure("Failed to read from stdin", system_error_text(errno));
            return;
        }
        break;
    }
    LOG_DEBUG(kTarget, "Process stdin is closed, signal daemon to exit");
    request(sender);
}

}  // namespace

Receiver<TerminationRequest> start_termination_listeners(const boost::asio::any_io_executor& executor,
                                                         bool listen_stdin) {
    auto [sender, receiver] = unbounded_channel<TerminationRequest>();
    auto signals = std::make_shared<boost::asio::signal_set>(executor);
    boost::system::error_code install_error;
    signals->add(SIGINT, install_error);
    boost::asio::co_spawn(executor, listen_termination_signal(signals, install_error, sender), boost::asio::detached);
    if (listen_stdin) std::thread(listen_stdin_eof, sender).detach();
    return std::move(receiver);
}

void exit_immediately(int status) noexcept {
    wox::log::flush();
    ::_exit(status);
}

}  // namespace wox::util
