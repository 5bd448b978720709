// Helpers shared by the snapshot store's tests: a scratch directory, whole
// file reads, and small projections.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "catalog/projection.h"

namespace catalog::testutil {

// A fresh directory under the system's temp dir, removed with its content.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vessand-store-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (made == nullptr) std::abort();
    path_ = made;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteFileBytes(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline Projection MakeProjection(std::string sku, std::string title = "") {
  Projection p;
  p.ID = "id-" + sku;
  p.SKU = std::move(sku);
  p.Title = std::move(title);
  p.PriceIncVat = 1250;
  p.Currency = "EUR";
  p.TaxClass = "standard";
  p.InventoryTracked = true;
  p.UpdatedAt = 1700000000000;
  return p;
}

inline std::string JSONOf(const Projection& p) {
  std::string s;
  AppendJSON(s, p);
  return s;
}

inline uint64_t LE64(std::string_view b, size_t off) {
  uint64_t v = 0;
  std::memcpy(&v, b.data() + off, 8);
  return v;
}

inline uint32_t LE32(std::string_view b, size_t off) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}

}  // namespace catalog::testutil
