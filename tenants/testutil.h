// Helpers of the tenants' own tests: update batches written as calls, and a
// tenant's state over a snapshot path of the test's choosing.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "catalog/projection.h"
#include "store/file_ops.h"
#include "store/holder.h"
#include "store/testutil.h"
#include "tenants/tenant_state.h"

namespace vessand::testutil {

// The update that stores p.
inline catalog::ProjectionUpdate put(const catalog::Projection& p) {
  catalog::ProjectionUpdate u;
  static_cast<catalog::Projection&>(u) = p;
  return u;
}

// The update that stores the store's small projection of sku.
inline catalog::ProjectionUpdate put(const std::string& sku, const std::string& title = "") {
  return put(store::testutil::MakeProjection(sku, title));
}

// The update that deletes sku.
inline catalog::ProjectionUpdate del(const std::string& sku) {
  catalog::ProjectionUpdate u;
  u.SKU = sku;
  u.Deleted = true;
  return u;
}

// A state of tenant publishing at path, on the real file system, with a
// drain grace no test waits out.
inline std::unique_ptr<TenantState> newTestState(const std::string& path,
                                                 std::string tenant = "shop",
                                                 PublishOptions publish = {}) {
  return newTenantState(std::move(tenant), catalog::Schema{},
                        store::NewSnapshotHolder(std::chrono::seconds(30)), path,
                        store::RealFileOps(), publish);
}

}  // namespace vessand::testutil
