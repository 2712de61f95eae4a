// Payroll arithmetic: every division of money is one division of the multiplied
// factors in 128-bit integers, rounded to the nearest dollar with halves away
// from zero; a result outside the signed 64-bit range is no value, and the
// caller stops the run with its own text. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>

namespace veko::payroll {

using Money = std::int64_t;

// (product of factors) / divisor, rounded; none on overflow. Requires: divisor > 0.
inline std::optional<Money> mul_div(std::initializer_list<__int128> factors, __int128 divisor) {
  __int128 n = 1;
  for (__int128 f : factors)
    if (__builtin_mul_overflow(n, f, &n)) return std::nullopt;
  __int128 q = n / divisor;
  const __int128 r = n % divisor;
  const __int128 twice = r < 0 ? -2 * r : 2 * r;
  if (twice >= divisor) q += n < 0 ? -1 : 1;
  if (q > INT64_MAX || q < INT64_MIN) return std::nullopt;
  return static_cast<Money>(q);
}

inline std::optional<Money> add(Money a, Money b) {
  Money out;
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}

inline std::optional<Money> sub(Money a, Money b) {
  Money out;
  if (__builtin_sub_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// Sums into `total`; false once it left the range.
class CheckedSum {
 public:
  void add(Money v) {
    if (ok_ && __builtin_add_overflow(total_, v, &total_)) ok_ = false;
  }
  std::optional<Money> value() const { return ok_ ? std::optional<Money>(total_) : std::nullopt; }

 private:
  Money total_ = 0;
  bool ok_ = true;
};

}  // namespace veko::payroll
