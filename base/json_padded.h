// Text handed to simdjson: the parser reads up to a fixed number of bytes
// past the end of its input, so every reader copies its text into a
// PaddedText first, which keeps those bytes allocated and zeroed. One helper
// for every reader, whether it copies a string once, reuses one buffer per
// thread or reads a file straight into it.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

namespace base::json {

// Owns its bytes; move-only. One thread at a time; the bytes stay where they
// are until Assign or Reserve needs a larger buffer.
class PaddedText {
 public:
  // Bytes kept zeroed after the text (at least what simdjson reads past it).
  static constexpr size_t padding = 64;

  PaddedText() = default;
  explicit PaddedText(std::string_view text) { Assign(text); }
  PaddedText(PaddedText&& other) noexcept
      : data_(std::move(other.data_)),
        size_(std::exchange(other.size_, 0)),
        cap_(std::exchange(other.cap_, 0)) {}
  PaddedText& operator=(PaddedText&& other) noexcept {
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    cap_ = std::exchange(other.cap_, 0);
    return *this;
  }
  PaddedText(const PaddedText&) = delete;
  PaddedText& operator=(const PaddedText&) = delete;

  // Replaces the text with a copy of text, reusing the buffer when it is
  // large enough.
  void Assign(std::string_view text);

  // Makes room for capacity bytes of text, keeping the text there is (and
  // the zeroed padding after it).
  void Reserve(size_t capacity);

  // Sets the text's length to n (at most Capacity()), as after writing its
  // bytes through Data(), and zeroes the padding after it.
  void Resize(size_t n);

  char* Data() { return data_.get(); }
  const char* Data() const { return data_.get(); }
  size_t Size() const { return size_; }
  size_t Capacity() const { return cap_; }
  std::string_view View() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<char[]> data_;  // cap_ + padding bytes once allocated
  size_t size_ = 0;
  size_t cap_ = 0;
};

}  // namespace base::json
