// The C++ face of libvessand: RAII handles, std::string_view and
// std::optional over the C ABI of <vessand/vessand.h>, header only, so a
// C++ service needs no C and links the same libvessand.so.1.
//
// Opening throws vessand::Error (its what() is the library's message);
// lookups return std::nullopt for a miss and throw only for a caller's
// mistake, such as a follower view lookup without a ReadScope.
//
//   vessand::Snapshot snap("out/shop.bin");
//   if (auto json = snap.Get("SKU-1")) std::cout << *json << '\n';
//   for (const vessand::Entry& e : snap) std::cout << e.sku << ' ' << e.json << '\n';
//
//   vessand::Follower follow("out/shop.bin");
//   {
//     vessand::ReadScope scope;                 // views stay valid inside it
//     if (auto json = follow.Get(scope, "SKU-1")) std::cout << *json << '\n';
//   }
//   std::optional<std::string> copy = follow.GetCopy("SKU-1");  // no scope
#pragma once

#include <chrono>
#include <cstdint>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "vessand/vessand.h"

namespace vessand {

// A failed call: the status (VESSAND_E...) and the library's message.
class Error : public std::runtime_error {
 public:
  Error(int status, const std::string& message) : std::runtime_error(message), code(status) {}
  int Status() const { return code; }

 private:
  int code;
};

namespace detail {
[[noreturn]] inline void Throw(int status) {
  const char* msg = vessand_errmsg();
  throw Error(status, msg != nullptr && *msg != '\0' ? msg : vessand_strerror(status));
}
// Found: the view; missing: nullopt; anything else throws.
inline std::optional<std::string_view> Found(int status, const char* json, size_t len) {
  if (status == VESSAND_OK) return std::string_view(json, len);
  if (status == VESSAND_NOTFOUND) return std::nullopt;
  Throw(status);
}
// Runs copy(buf, cap, &len) with a buffer that grows to the text's size.
template <class CopyFn>
std::optional<std::string> CopyOut(CopyFn copy) {
  std::string out(512, '\0');
  for (;;) {
    size_t len = 0;
    const int st = copy(out.data(), out.size(), &len);
    if (st == VESSAND_OK) {
      out.resize(len);
      return out;
    }
    if (st == VESSAND_NOTFOUND) return std::nullopt;
    if (st != VESSAND_ERANGE) Throw(st);
    out.resize(len);  // a swap between the calls may change the size again
  }
}
}  // namespace detail

// One projection met while iterating: views into the snapshot's mapping.
struct Entry {
  std::string_view sku;
  std::string_view json;
};

// One snapshot file (and the delta beside it), mapped and validated; move-only. Reads may run on
// any number of threads at once; views live as long as the Snapshot.
class Snapshot {
 public:
  // flags: 0 or VESSAND_OPEN_SCAN (for walking the whole file).
  explicit Snapshot(const std::string& path, unsigned flags = 0) {
    if (const int st = vessand_snapshot_open_flags(path.c_str(), flags, &h); st != VESSAND_OK) {
      detail::Throw(st);
    }
  }
  // Takes over a handle from the C API (such as vessand_follower_snapshot's).
  static Snapshot Adopt(vessand_snapshot* handle) { return Snapshot(handle); }
  Snapshot(Snapshot&& o) noexcept : h(std::exchange(o.h, nullptr)) {}
  Snapshot& operator=(Snapshot&& o) noexcept {
    if (this != &o) {
      vessand_snapshot_close(h);
      h = std::exchange(o.h, nullptr);
    }
    return *this;
  }
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  ~Snapshot() { vessand_snapshot_close(h); }

  std::optional<std::string_view> Get(std::string_view sku) const {
    const char* json = nullptr;
    size_t len = 0;
    const int st = vessand_snapshot_get(h, sku.data(), sku.size(), &json, &len);
    return detail::Found(st, json, len);
  }
  bool Contains(std::string_view sku) const { return Get(sku).has_value(); }
  std::string_view Tenant() const { return vessand_snapshot_tenant(h); }
  uint64_t Count() const { return vessand_snapshot_count(h); }
  vessand_stat Stat() const {
    vessand_stat s{};
    if (const int st = vessand_snapshot_stat(h, &s); st != VESSAND_OK) detail::Throw(st);
    return s;
  }
  // The base and the delta the snapshot was read from.
  vessand_layers Layers() const {
    vessand_layers l{};
    if (const int st = vessand_snapshot_layers(h, &l); st != VESSAND_OK) detail::Throw(st);
    return l;
  }

  // Walks the projections in SKU order.
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = const Entry*;
    using reference = const Entry&;

    Iterator() = default;
    const Entry& operator*() const { return cur; }
    const Entry* operator->() const { return &cur; }
    Iterator& operator++() {
      advance();
      return *this;
    }
    void operator++(int) { advance(); }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.h == b.h; }
    friend bool operator!=(const Iterator& a, const Iterator& b) { return a.h != b.h; }

   private:
    friend class Snapshot;
    explicit Iterator(const vessand_snapshot* snap) : h(snap) { advance(); }
    void advance() {
      const char *sku = nullptr, *json = nullptr;
      size_t skuLen = 0, jsonLen = 0;
      const int st = vessand_snapshot_next(h, &cursor, &sku, &skuLen, &json, &jsonLen);
      if (st == VESSAND_OK) {
        cur = Entry{std::string_view(sku, skuLen), std::string_view(json, jsonLen)};
        return;
      }
      h = nullptr;
      if (st != VESSAND_NOTFOUND) detail::Throw(st);
    }
    const vessand_snapshot* h = nullptr;  // null at the end
    uint64_t cursor = 0;
    Entry cur;
  };
  Iterator begin() const { return Iterator(h); }
  Iterator end() const { return Iterator(); }

  vessand_snapshot* Handle() const { return h; }

 private:
  explicit Snapshot(vessand_snapshot* handle) : h(handle) {}
  vessand_snapshot* h = nullptr;
};

// A read scope on this thread (vessand_read_begin/end): follower views
// taken inside it stay valid until it ends. Cheap; keep it short.
class ReadScope {
 public:
  ReadScope() { vessand_read_begin(); }
  ~ReadScope() { vessand_read_end(); }
  ReadScope(const ReadScope&) = delete;
  ReadScope& operator=(const ReadScope&) = delete;
};

// The snapshot published at a path, swapped in as new files are renamed
// onto it; move-only. Reads may run on any number of threads at once.
class Follower {
 public:
  explicit Follower(const std::string& path,
                    std::chrono::milliseconds grace = std::chrono::milliseconds(0)) {
    const auto ms = static_cast<uint32_t>(grace.count() < 0 ? 0 : grace.count());
    if (const int st = vessand_follower_open(path.c_str(), ms, &h); st != VESSAND_OK) {
      detail::Throw(st);
    }
  }
  Follower(Follower&& o) noexcept : h(std::exchange(o.h, nullptr)) {}
  Follower& operator=(Follower&& o) noexcept {
    if (this != &o) {
      vessand_follower_close(h);
      h = std::exchange(o.h, nullptr);
    }
    return *this;
  }
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;
  ~Follower() { vessand_follower_close(h); }

  // A view valid while scope lives.
  std::optional<std::string_view> Get(const ReadScope& scope, std::string_view sku) const {
    (void)scope;
    const char* json = nullptr;
    size_t len = 0;
    const int st = vessand_follower_get(h, sku.data(), sku.size(), &json, &len);
    return detail::Found(st, json, len);
  }
  std::optional<std::string> GetCopy(std::string_view sku) const {
    return detail::CopyOut([&](char* buf, size_t cap, size_t* len) {
      return vessand_follower_copy(h, sku.data(), sku.size(), buf, cap, len);
    });
  }
  // The snapshot served now, pinned until the returned Snapshot goes.
  std::optional<Snapshot> Current() const {
    vessand_snapshot* s = nullptr;
    const int st = vessand_follower_snapshot(h, &s);
    if (st == VESSAND_NOTFOUND) return std::nullopt;
    if (st != VESSAND_OK) detail::Throw(st);
    return Snapshot::Adopt(s);
  }
  uint64_t Count() const { return vessand_follower_count(h); }
  uint64_t Swaps() const { return vessand_follower_swaps(h); }
  uint64_t Failures() const { return vessand_follower_failures(h); }
  std::optional<std::string> LastError() const {
    std::string out(256, '\0');
    for (;;) {
      size_t len = 0;
      const int st = vessand_follower_last_error(h, out.data(), out.size(), &len);
      if (st == VESSAND_NOTFOUND) return std::nullopt;
      if (st != VESSAND_OK) detail::Throw(st);
      if (len < out.size()) {  // whole, with its terminator
        out.resize(len);
        return out;
      }
      out.resize(len + 1);  // cut to fit: ask again with room for all of it
    }
  }

  vessand_follower* Handle() const { return h; }

 private:
  vessand_follower* h = nullptr;
};

}  // namespace vessand
