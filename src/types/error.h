#pragma once
// Errors are values: an operation returns an Error (empty on success), or a
// result beside an Error. Messages stay in lower case without a final full
// stop; a caller adding context writes "message, cause" (see wrap).
#include <string>
#include <string_view>
#include <utility>

namespace duvaza {

class Error {
public:
    enum class Kind { none, generic, noRows };

    Error() = default;
    explicit Error(std::string message) : kind_(Kind::generic), message_(std::move(message)) {}

    // The condition of a single-row read that found nothing.
    static Error noRows() { return Error(Kind::noRows, "no rows in result set"); }

    explicit operator bool() const { return kind_ != Kind::none; }
    bool isNoRows() const { return kind_ == Kind::noRows; }
    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }

private:
    Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    friend Error wrap(std::string_view, const Error&);

    Kind kind_ = Kind::none;
    std::string message_;
};

// "message, cause"; the kind of the cause is kept so that callers can still
// recognise a no-rows condition.
inline Error wrap(std::string_view message, const Error& cause) {
    std::string text(message);
    text += ", ";
    text += cause.message();
    return Error(cause.kind() == Error::Kind::none ? Error::Kind::generic : cause.kind(), std::move(text));
}

// A result beside its error, for structured bindings: auto [id, err] = f();
template <class T>
using Res = std::pair<T, Error>;

}  // namespace duvaza
