// Where a tenant's snapshot path puts its files: the directory the writer
// publishes into and the name it publishes.
#pragma once

#include <string>
#include <utility>

#include "store/file_ops.h"

namespace vessand {

// The directory part of a cleaned path and its last element.
inline std::pair<std::string, std::string> splitPath(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  std::string dir = slash == 0 ? std::string("/") : store::JoinClean(path.substr(0, slash), "");
  return {dir, path.substr(slash + 1)};
}

}  // namespace vessand
