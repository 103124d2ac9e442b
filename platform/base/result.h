#pragma once
// Result<T, E>: what a function that can fail returns, either its value or the error that says
// why there is none (E carries the context: a D-Bus error name and its text, say). The error is
// made with unexpected(e), so that a T and an E of the same type cannot be mistaken for each
// other. Result<void, E> is a success or an error. Reading the value of an error (or the error
// of a value) is a programming fault and aborts, whatever the build.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace addons {

template <typename E>
struct Unexpected {
    E error;
};

template <typename E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
    return {std::forward<E>(error)};
}

namespace result_detail {
template <typename U>
struct is_unexpected : std::false_type {};
template <typename E>
struct is_unexpected<Unexpected<E>> : std::true_type {};

[[noreturn]] inline void misuse(const char* what) {
    std::fprintf(stderr, "Result: %s\n", what);
    std::abort();
}
}  // namespace result_detail

template <typename T, typename E>
class [[nodiscard]] Result {
public:
    // Implicit, so that `return value;` and `return unexpected(error);` both read naturally.
    template <typename U = T,
              typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                          !std::is_same_v<std::decay_t<U>, Result> &&
                                          !result_detail::is_unexpected<std::decay_t<U>>::value>>
    Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}
    Result(Unexpected<E> error) : state_(std::in_place_index<1>, std::move(error.error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        if (!ok()) result_detail::misuse("value() of an error");
        return std::get<0>(state_);
    }
    const T& value() const& {
        if (!ok()) result_detail::misuse("value() of an error");
        return std::get<0>(state_);
    }
    T&& value() && {
        if (!ok()) result_detail::misuse("value() of an error");
        return std::get<0>(std::move(state_));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    template <typename U>
    T value_or(U&& fallback) const& {
        return ok() ? std::get<0>(state_) : static_cast<T>(std::forward<U>(fallback));
    }

    const E& error() const& {
        if (ok()) result_detail::misuse("error() of a value");
        return std::get<1>(state_);
    }
    E&& error() && {
        if (ok()) result_detail::misuse("error() of a value");
        return std::get<1>(std::move(state_));
    }

private:
    std::variant<T, E> state_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    Result(Unexpected<E> error) : error_(std::move(error.error)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }

    const E& error() const& {
        if (ok()) result_detail::misuse("error() of a success");
        return *error_;
    }
    E&& error() && {
        if (ok()) result_detail::misuse("error() of a success");
        return *std::move(error_);
    }

private:
    std::optional<E> error_;
};

}  // namespace addons
