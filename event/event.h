// The envelope of a catalog event as it arrives from the broker. The command
// only ever decodes it: routing reads Meta["tenant"] and Source, and Payload
// keeps the exact JSON text of the update batch for the catalog decoder.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace event {

// The event type name. The handler does not interpret it; only the routing
// key of the binding selects events.
using Type = std::string;

// A point in time read from RFC 3339 text, with the offset it was written in.
// Whole seconds and their fraction are kept apart: the text's years run from
// 0000 to 9999, far beyond what one 64-bit count of nanoseconds holds (1677
// to 2262).
struct Timestamp {
  std::chrono::sys_seconds utc{};
  std::chrono::nanoseconds fraction{};  // 0 up to a second
  int offsetMinutes = 0;
  bool set = false;
};

struct Event {
  std::string ID;
  ::event::Type Type;
  std::string Source;
  std::string Subject;
  std::string Payload;  // exact JSON text of "payload"; "null" for a null payload
  Timestamp Time;
  std::map<std::string, std::string> Meta;
};

// Decodes a delivery body: one JSON object (or null, giving an empty
// envelope) with optional surrounding white space. Keys match exactly or,
// failing that, without regard to letter case; later keys win. Wrong kinds
// fail: "id", "type", "source", "subject" strings; "meta" an object of
// strings; "time" an RFC 3339 string; "payload" any JSON value.
base::Result<Event> Decode(std::string_view body);

// Reads an RFC 3339 timestamp such as 2026-12-15T10:00:00.5+01:00.
base::Result<Timestamp> ParseRFC3339(std::string_view text);

}  // namespace event
