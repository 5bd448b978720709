// What a connection announces and how a refused login reads: the client
// properties it sends and the error of a failed login. Not for use outside
// rabbit/.
#pragma once

#include <amqp.h>

#include <string>

#include "base/error.h"

namespace rabbit {

// An owned amqp_table_t for the client properties: the library merges it over
// its own identification (product, version, platform, capabilities).
class PropertyTable {
 public:
  explicit PropertyTable(const std::string& name);
  PropertyTable(const PropertyTable&) = delete;
  PropertyTable& operator=(const PropertyTable&) = delete;

  // Valid while this table lives.
  const amqp_table_t* get() const { return &table_; }

 private:
  std::string name_;
  amqp_table_entry_t capEntries_[1]{};
  amqp_table_entry_t entries_[2]{};
  amqp_table_t table_{};
};

// The error of a login that did not succeed, with the broker's reason when it
// gave one.
base::Error loginError(const amqp_rpc_reply_t& r);

}  // namespace rabbit
