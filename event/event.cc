/*
 * Turns the JSON body of a message into an Event, and RFC 3339 text into a Timestamp. Decode
 * validates the whole body, then walks the root object once in document order and hands each known
 * member to the reader for its kind. The readers copy what they keep, since the parser's views end
 * with the call. The first error ends the decoding and no partial Event is returned. Absent
 * members keep their defaults, and none is required.
 */
#include "event/event.h"

#include <simdjson.h>

#include "base/json_ondemand.h"
#include "base/json_text.h"
#include "base/keyfold.h"
#include "base/quote.h"

namespace event {
namespace {

using simdjson::error_code;
namespace od = simdjson::ondemand;

using base::json::ParserError;

// none stands for a key that is not in fieldKeys; Decode skips such members.
enum class Field { none, id, type, source, subject, payload, time, meta };

constexpr base::KeyName<Field> fieldKeys[] = {
    {"id", Field::id},           {"type", Field::type},       {"source", Field::source},
    {"subject", Field::subject}, {"payload", Field::payload}, {"time", Field::time},
    {"meta", Field::meta},
};

Field fieldFor(std::string_view key) {
  return base::MatchKey(key, std::span<const base::KeyName<Field>>(fieldKeys), Field::none);
}

// The parser's raw text can run on over the whitespace after a value: for 12 followed by a space
// and a comma it is "12 ". Only the four JSON whitespace characters are cut.
std::string_view trimRight(std::string_view s) {
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Reads a string field; null leaves it unchanged.
base::Error readString(od::value v, std::string_view key, std::string& out) {
  od::json_type t;
  if (auto err = v.type().get(t)) return ParserError(err);
  // With a repeated key, {"id":"a","id":null} keeps "a", whereas a later string replaces an
  // earlier one.
  if (t == od::json_type::null) return {};
  if (t != od::json_type::string) {
    return base::Errorf("json: cannot read a non-string value into a string field {}",
                        base::Quote(key));
  }
  // Decoded into a local first, so out keeps its old value when the string cannot be read.
  std::string s;
  if (auto err = base::json::ReadStringValue(v, s)) {
    return base::Errorf("json: cannot read {} into a string field {}", simdjson::error_message(err),
                        base::Quote(key));
  }
  out = std::move(s);
  return {};
}

// Stores the value's JSON text as written, without decoding it: a string keeps its quotes and
// escapes, and null becomes the four letters null rather than leaving out unchanged.
base::Error readRaw(od::value v, std::string& out) {
  od::json_type t;
  if (auto err = v.type().get(t)) return ParserError(err);
  std::string_view raw;
  switch (t) {
    case od::json_type::object: {
      od::object o;
      if (auto err = v.get_object().get(o)) return ParserError(err);
      if (auto err = o.raw_json().get(raw)) return ParserError(err);
      raw = trimRight(raw);
      break;
    }
    case od::json_type::array: {
      od::array a;
      if (auto err = v.get_array().get(a)) return ParserError(err);
      if (auto err = a.raw_json().get(raw)) return ParserError(err);
      raw = trimRight(raw);
      break;
    }
    default:
      raw = trimRight(v.raw_json_token());
      break;
  }
  // raw views the padded copy of the body, which ends with Decode, so the text is copied.
  out.assign(raw);
  return {};
}

// Adds to meta rather than replacing it: a second "meta" object in the same body merges with the
// first, the later value winning for each name, and a null one changes nothing.
base::Error readMeta(od::value v, const char* end, std::map<std::string, std::string>& meta) {
  bool isNull = false;
  if (auto err = v.is_null().get(isNull)) return ParserError(err);
  if (isNull) return {};
  od::object o;
  if (auto err = v.get_object().get(o)) {
    return base::Errorf(
        "json: cannot read {} into the \"meta\" object",
        err == simdjson::INCORRECT_TYPE ? "a non-object value" : simdjson::error_message(err));
  }
  std::string scratch;
  for (auto member : o) {
    od::field f;
    if (auto err = std::move(member).get(f)) return ParserError(err);
    std::string_view key;
    if (auto err = base::json::ReadMemberName(f, end, scratch, key)) return ParserError(err);
    std::string name(key);
    // Starts empty for each member, so a null value is stored as an empty string, even over an
    // earlier value of the same name.
    std::string value;
    if (auto err = readString(f.value(), "meta." + name, value)) return err;
    meta.insert_or_assign(std::move(name), std::move(value));
  }
  return {};
}

// Null leaves out unchanged, but an empty string is an error, since ParseRFC3339 refuses it.
base::Error readTime(od::value v, Timestamp& out) {
  bool isNull = false;
  if (auto err = v.is_null().get(isNull)) return ParserError(err);
  if (isNull) return {};
  std::string text;
  if (auto err = readString(v, "time", text)) return err;
  auto ts = ParseRFC3339(text);
  if (!ts) return ts.error();
  out = *ts;
  return {};
}

}  // namespace

base::Result<Event> Decode(std::string_view body) {
  // The grammar is checked first, by our own rule: the on-demand reader skips
  // the values it is not asked for without checking them, and it refuses
  // some valid JSON (numbers beyond its range, lone surrogate escapes) that
  // must pass in members nobody reads.
  if (base::Error err = base::json::Validate(body)) return base::Fail(err);
  // One parser per thread, so its buffers are reused from call to call. It serves one document at
  // a time, so nothing read from doc may be kept past this call.
  thread_local od::parser parser;
  // simdjson reads in blocks beyond the end of the text, so it needs a copy with padding behind
  // it.
  base::json::PaddedText padded(body);
  const char* end = padded.Data() + padded.Size();
  od::document doc;
  if (auto err = parser.iterate(base::json::PaddedView(padded)).get(doc)) {
    return base::Fail(ParserError(err));
  }
  od::json_type rootType;
  if (auto err = doc.type().get(rootType)) return base::Fail(ParserError(err));

  Event ev;
  // A body of just null succeeds and gives an Event with its defaults.
  if (rootType == od::json_type::null) return ev;
  if (rootType != od::json_type::object) {
    return base::Fail(base::Error::New("json: cannot read a non-object value into an event"));
  }
  od::object obj;
  if (auto err = doc.get_object().get(obj)) return base::Fail(ParserError(err));
  std::string scratch;
  for (auto member : obj) {
    od::field f;
    if (auto err = std::move(member).get(f)) return base::Fail(ParserError(err));
    std::string_view key;
    if (auto err = base::json::ReadMemberName(f, end, scratch, key))
      return base::Fail(ParserError(err));
    od::value v = f.value();
    base::Error err;
    switch (fieldFor(key)) {
      case Field::id:
        err = readString(v, "id", ev.ID);
        break;
      case Field::type:
        err = readString(v, "type", ev.Type);
        break;
      case Field::source:
        err = readString(v, "source", ev.Source);
        break;
      case Field::subject:
        err = readString(v, "subject", ev.Subject);
        break;
      case Field::payload:
        err = readRaw(v, ev.Payload);
        break;
      case Field::time:
        err = readTime(v, ev.Time);
        break;
      case Field::meta:
        err = readMeta(v, end, ev.Meta);
        break;
      case Field::none:
        break;  // unknown keys are ignored
    }
    // Checked before the loop moves on, so a bad member is reported even when a later one repeats
    // its key.
    if (err) return base::Fail(err);
  }
  return ev;
}

base::Result<Timestamp> ParseRFC3339(std::string_view text) {
  auto bad = [&] {
    return base::Fail(base::Errorf("parsing time {} as RFC 3339: bad format", base::Quote(text)));
  };
  // Reads n digits at pos; text that is too short is a failure, not a read past the end.
  auto digits = [&](size_t pos, size_t n, int& out) {
    int64_t v = 0;
    if (pos + n > text.size() ||
        base::json::ReadDigits(text.substr(pos, n), false, v) != base::json::IntForm::integer) {
      return false;
    }
    out = static_cast<int>(v);  // at most four digits
    return true;
  };
  int year, month, day, hour, minute, second;
  // The order matters: 20 characters, the shortest form ("2024-03-05T10:20:30Z"), are made sure of
  // before any separator is indexed, and all six numbers are set once the condition is false.
  if (!digits(0, 4, year) || text.size() < 20 || text[4] != '-' || !digits(5, 2, month) ||
      text[7] != '-' || !digits(8, 2, day) || (text[10] != 'T' && text[10] != 't') ||
      !digits(11, 2, hour) || text[13] != ':' || !digits(14, 2, minute) || text[16] != ':' ||
      !digits(17, 2, second)) {
    return bad();
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    pos++;
    size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') pos++;
    // A point needs one to nine digits after it; finer fractions are refused, not rounded.
    if (pos == start || pos - start > 9) return bad();
    // Up to nine digits of a second, read as nanoseconds.
    (void)base::json::ReadDigits(text.substr(start, pos - start), false, nanos);
    // Scales to nanoseconds: ".25" reads as 25 and is multiplied by ten seven times, giving
    // 250000000.
    for (size_t d = pos - start; d < 9; d++) nanos *= 10;
  }
  int offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    pos++;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    // Minutes east of UTC: "+02:00" gives 120 and "-05:30" gives -330. The six characters of the
    // offset are then skipped.
    offset = (oh * 60 + om) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  // Anything after the zone is refused.
  if (pos != text.size()) return bad();
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  // ok() knows the length of each month, so 30 February fails here. A leap second written as 60 is
  // refused too.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) {
    return base::Fail(base::Errorf("parsing time {}: value out of range", base::Quote(text)));
  }
  Timestamp ts;
  // The text holds local time, so the offset is subtracted: 01:00 at +02:00 becomes 23:00 UTC on
  // the day before. The fraction is kept apart, leaving utc in whole seconds.
  ts.utc = sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) - minutes(offset);
  ts.fraction = nanoseconds(nanos);
  ts.offsetMinutes = offset;
  ts.set = true;
  return ts;
}

}  // namespace event
