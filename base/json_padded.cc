/*
 * Manages a text buffer with a zeroed tail behind the text, which is written anew whenever the
 * buffer grows or the length changes.
 */
#include "base/json_padded.h"

#include <simdjson.h>

#include <algorithm>
#include <cstring>

namespace base::json {

static_assert(PaddedText::padding >= simdjson::SIMDJSON_PADDING);

void PaddedText::Assign(std::string_view text) {
  if (!data_ || text.size() > cap_) {
    size_ = 0;  // nothing worth copying over
    // Doubling keeps a series of slowly growing texts from reallocating at each step.
    Reserve(std::max(text.size(), cap_ * 2));
  }
  if (!text.empty()) std::memcpy(data_.get(), text.data(), text.size());
  Resize(text.size());
}

void PaddedText::Reserve(size_t capacity) {
  if (data_ && capacity <= cap_) return;
  std::unique_ptr<char[]> d(new char[capacity + padding]);
  if (size_ != 0) std::memcpy(d.get(), data_.get(), size_);
  std::memset(d.get() + size_, 0, padding);
  data_ = std::move(d);
  cap_ = capacity;
}

void PaddedText::Resize(size_t n) {
  // Gives even an empty text a real buffer, so the tail exists.
  if (!data_) Reserve(n);
  size_ = n;
  std::memset(data_.get() + n, 0, padding);
}

}  // namespace base::json
