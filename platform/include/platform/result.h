// Result<T>: a value or a readable error message. The shell's fallible operations
// return one of these; the message is what ends up in logs and command answers.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace platform {

// A fallible operation returns Result<T>, holding either a T or an Error with its message;
// Result<void>, named Status, holds success or a message, and make_error and ok_status build them.
struct Error {
    std::string message;
};

inline Error make_error(std::string message) { return Error{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
public:
    // Both constructors are implicit, so a function returning Result<T> may return a bare T or an
    // Error; variant index 0 is the value, 1 the error.
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // On a failed result value() throws std::bad_variant_access, as error() does on a success, so
    // check ok() first.
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const std::string& error() const { return std::get<1>(v_).message; }
    Error take_error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    // Here error() on a success returns an empty message instead of throwing.
    Result(Error e) : ok_(false), error_(std::move(e.message)) {}

    bool ok() const { return ok_; }
    explicit operator bool() const { return ok_; }
    const std::string& error() const { return error_; }
    Error take_error() && { return Error{std::move(error_)}; }

private:
    bool ok_ = true;
    std::string error_;
};

using Status = Result<void>;

inline Status ok_status() { return Status{}; }

}  // namespace platform
