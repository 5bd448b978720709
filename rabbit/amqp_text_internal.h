// Conversions between the client library's byte strings and std::string, and
// the text of a broker's close reason, for the files that speak to the
// library. Not for use outside rabbit/.
#pragma once

#include <amqp.h>
#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "base/quote.h"

namespace rabbit {

inline std::string text(amqp_bytes_t b) {
  return b.len == 0 ? std::string() : std::string(static_cast<const char*>(b.bytes), b.len);
}

// Points into s, which must outlive the result.
inline amqp_bytes_t bytes(const std::string& s) {
  return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}

inline std::string exceptionText(uint16_t code, amqp_bytes_t reply) {
  return fmt::format("Exception ({}) Reason: {}", code, base::Quote(text(reply)));
}

}  // namespace rabbit
