#pragma once
// How network backends fail: creation, run and stop.

#include "util/debug_quote.hpp"
#include <string>
#include <system_error>

#include "util/error.hpp"

namespace korvane::backend {

class BackendError {
public:
    enum class Kind { InitError, EnvironmentIncompatible, NotAvailable, IoError };

    BackendError() : kind_(Kind::InitError) {}

    static BackendError init(std::string text) { return {Kind::InitError, std::move(text), {}}; }
    static BackendError environment(std::string text) { return {Kind::EnvironmentIncompatible, std::move(text), {}}; }
    static BackendError not_available(std::string text) { return {Kind::NotAvailable, std::move(text), {}}; }
    static BackendError io(std::error_code ec) { return {Kind::IoError, {}, ec}; }

    Kind kind() const { return kind_; }
    // The payload text (for IoError the I/O error's own message).
    std::string payload() const;
    const std::error_code& io_error() const { return io_; }

    // "Failed to initialize backend: {}", "Backend cannot run on this
    // kernel/environment: {}", "Backend not available: {}", "IO error: {}".
    std::string message() const;
    // Variant name and the payload's debug form: NotAvailable("...").
    std::string debug() const;

    Error to_error() const { return Error(message()); }

private:
    BackendError(Kind k, std::string t, std::error_code ec) : kind_(k), text_(std::move(t)), io_(ec) {}
    Kind kind_;
    std::string text_;
    std::error_code io_;
};

using korvane::debug_quote;

}  // namespace korvane::backend
