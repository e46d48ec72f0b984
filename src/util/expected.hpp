/*
 * Expected keeps either a T (variant index 0) or an E (index 1). Unexpected wraps an error, so a
 * return statement picks the error side by conversion. The void specialization keeps only a
 * success flag and an optional error. The accessors assert on the wrong side, so callers test
 * has_value or the bool conversion first.
 */
#pragma once
// A small value-or-error type: std::expected is C++23 and g++ 12 builds C++20.

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace korvane {

template <class E>
class Unexpected {
public:
    explicit Unexpected(E e) : error_(std::move(e)) {}
    E& error() & { return error_; }
    E&& error() && { return std::move(error_); }
    const E& error() const& { return error_; }

private:
    E error_;
};

template <class E>
Unexpected(E) -> Unexpected<E>;

template <class T, class E>
class [[nodiscard]] Expected {
public:
    // Default-constructs the value side and exists only when T can be default-constructed.
    Expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
    Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
    // Accepts any Unexpected<G> whose error converts to E, as fail() produces for Error; together
    // with the implicit value constructor, a function can return either a T or fail(...).
    template <class G>
    Expected(Unexpected<G> u) : v_(std::in_place_index<1>, E(std::move(u).error())) {}  // NOLINT

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & { assert(has_value()); return std::get<0>(v_); }
    const T& value() const& { assert(has_value()); return std::get<0>(v_); }
    T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { assert(!has_value()); return std::get<1>(v_); }
    const E& error() const& { assert(!has_value()); return std::get<1>(v_); }
    E&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
public:
    // A default-constructed void result is a success.
    Expected() = default;
    template <class G>
    Expected(Unexpected<G> u) : err_(E(std::move(u).error())), ok_(false) {}  // NOLINT

    bool has_value() const { return ok_; }
    explicit operator bool() const { return ok_; }
    // Only checks success, as there is nothing to return.
    void value() const { assert(ok_); }

    E& error() & { assert(!ok_); return *err_; }
    const E& error() const& { assert(!ok_); return *err_; }
    E&& error() && { assert(!ok_); return std::move(*err_); }

private:
    // Optional so that error types without a default value work too.
    std::optional<E> err_;
    bool ok_ = true;
};

}  // namespace korvane
