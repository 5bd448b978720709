// Money amounts: whole minor currency units (100 to the major unit) in a
// signed 64-bit integer, so a price never passes through floating point once
// it has been read.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace money {

inline constexpr int64_t minorPerMajor = 100;

inline constexpr base::Sentinel ErrParse{"money: parse"};

// An amount in minor units. A plain value: copied freely, no allocation.
class Cents {
 public:
  constexpr Cents() = default;
  constexpr Cents(int64_t minor) : v_(minor) {}  // NOLINT: amounts convert from integers
  constexpr int64_t Int64() const { return v_; }
  // Major units with exactly two fraction digits: 12.50, -0.05.
  std::string String() const;
  friend constexpr auto operator<=>(Cents, Cents) = default;

 private:
  int64_t v_ = 0;
};

// Reads a decimal amount in major units with at most two fraction digits.
// Every error wraps ErrParse; the amount is then 0.
base::Result<Cents> ParseCents(std::string_view s);

}  // namespace money
