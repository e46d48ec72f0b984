/*
 * Renders a BackendError three ways: as its payload, as a user-facing message, and as a debug
 * form. IoError takes its text from the stored error_code, while every other kind uses the stored
 * text.
 */
#include "backend/mod/error.hpp"

#include <fmt/format.h>

namespace korvane::backend {

std::string BackendError::payload() const { return kind_ == Kind::IoError ? io_.message() : text_; }

std::string BackendError::message() const {
    switch (kind_) {
        case Kind::InitError: return "Failed to initialize backend: " + text_;
        case Kind::EnvironmentIncompatible: return "Backend cannot run on this kernel/environment: " + text_;
        case Kind::NotAvailable: return "Backend not available: " + text_;
        case Kind::IoError: return "IO error: " + io_.message();
    }
    // Reached only for a kind value outside the enum, and then falls back to the raw text.
    return text_;
}

std::string BackendError::debug() const {
    switch (kind_) {
        case Kind::InitError: return "InitError(" + debug_quote(text_) + ")";
        case Kind::EnvironmentIncompatible: return "EnvironmentIncompatible(" + debug_quote(text_) + ")";
        case Kind::NotAvailable: return "NotAvailable(" + debug_quote(text_) + ")";
        case Kind::IoError:
            // The doubled braces print literal braces, giving for example IoError(Os { code: 2,
            // message: "..." }) with the error code's own message quoted.
            return fmt::format("IoError(Os {{ code: {}, message: {} }})", io_.value(), debug_quote(io_.message()));
    }
    return text_;
}

}  // namespace korvane::backend
