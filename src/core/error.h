// Errors as values. Every fallible call returns Result<T>; the Error carries the
// Traditional Chinese text a user will see and, where callers must tell failures
// apart, a short ASCII code ("busy", "constraint", "not_found", ...).
// Only src/main turns an Error into an exit status; only the HTTP router turns it
// into a status and JSON answer.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace veko {

struct Error {
  std::string message;
  std::string code;  // empty when the message alone is enough

  bool has_code(std::string_view c) const { return code == c; }
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message, std::string code = {}) {
  return std::unexpected<Error>(Error{std::move(message), std::move(code)});
}

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace veko

// Propagates an error from an expression returning Result<...>; evaluates to nothing.
#define VEKO_TRY(expr)                                             \
  do {                                                             \
    if (auto veko_try_result_ = (expr); !veko_try_result_)         \
      return std::unexpected(std::move(veko_try_result_).error()); \
  } while (0)

// Binds the value of a Result<T> expression to `var`, or returns its error.
#define VEKO_TRY_ASSIGN(var, expr) VEKO_TRY_ASSIGN_IMPL_(var, expr, VEKO_CONCAT_(veko_r_, __LINE__))
#define VEKO_CONCAT_INNER_(a, b) a##b
#define VEKO_CONCAT_(a, b) VEKO_CONCAT_INNER_(a, b)
#define VEKO_TRY_ASSIGN_IMPL_(var, expr, tmp)                \
  auto tmp = (expr);                                         \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  var = std::move(*tmp)
