/*
 * Keeps shared objects under numeric ids behind one mutex, and turns JSON numbers into such ids.
 * Lookups hand out shared references, so an object taken or closed by one thread stays valid for
 * another that fetched it earlier.
 */
#include "framework/resource_table.h"

#include <limits>

using base::Result;
using base::err;

namespace framework {

ResourceId ResourceTable::add(std::shared_ptr<Resource> resource) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Ids grow monotonically; at 2^32 - 1 the table would wrap, which no session reaches, but an id
  // still in use is never handed out twice.
  while (next_ == 0 || entries_.count(next_)) ++next_;
  ResourceId rid = next_++;
  entries_.emplace(rid, std::move(resource));
  return rid;
}

std::shared_ptr<Resource> ResourceTable::get(ResourceId rid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(rid);
  return it == entries_.end() ? nullptr : it->second;
}

std::shared_ptr<Resource> ResourceTable::take(ResourceId rid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(rid);
  if (it == entries_.end()) return nullptr;
  std::shared_ptr<Resource> r = std::move(it->second);
  entries_.erase(it);
  return r;
}

Result<void> ResourceTable::close(ResourceId rid) {
  // take() gives the entry to one caller: when two threads close the same rid, one runs close()
  // and the other gets the error.
  std::shared_ptr<Resource> r = take(rid);
  if (!r) return err(invalid_text(rid));
  r->close();  // outside the lock: a closing resource may use the table itself
  return {};
}

std::size_t ResourceTable::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

std::string ResourceTable::invalid_text(ResourceId rid) {
  return "resource id " + std::to_string(rid) + " is invalid";
}

ResourceTable& resources(const AppHandle&) {
  // Built on the first call, which C++ makes thread-safe; the handle plays no part in the choice.
  static ResourceTable table;
  return table;
}

Result<ResourceId> resource_id_from_json(const Json& value) {
  if (value.is_number_unsigned() || value.is_number_integer()) {
    // Signed values are compared as signed first, since -1 read as unsigned would become 2^64-1.
    if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() < 1) {
      return err("expected a resource id");
    }
    std::uint64_t n = value.get<std::uint64_t>();
    if (n < 1 || n > std::numeric_limits<ResourceId>::max()) return err("expected a resource id");
    return static_cast<ResourceId>(n);
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    // The range test must precede the cast, which is undefined for a double that does not fit. 3.0
    // gives 3; 3.5 truncates to 3, differs and is refused.
    if (d >= 1 && d <= std::numeric_limits<ResourceId>::max() && d == static_cast<double>(static_cast<std::uint64_t>(d))) {
      return static_cast<ResourceId>(d);
    }
  }
  return err("expected a resource id");
}

}  // namespace framework
