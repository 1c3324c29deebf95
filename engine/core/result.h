// Failures are values in the engine: every operation that can refuse its
// input answers either its result or one message text.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace fernlock {

struct Failure {
    std::string message;
};

inline Failure fail(std::string message) { return Failure{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure.message)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }

    const std::string& error() const { return std::get<1>(state_); }
    std::string&& take_error() { return std::get<1>(std::move(state_)); }

private:
    std::variant<T, std::string> state_;
};

// The result of an operation that only succeeds or fails.
class [[nodiscard]] Status {
public:
    Status() = default;
    Status(Failure failure) : failed_(true), message_(std::move(failure.message)) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return message_; }
    std::string&& take_error() { return std::move(message_); }

private:
    bool failed_ = false;
    std::string message_;
};

}  // namespace fernlock
