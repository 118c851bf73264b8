#pragma once
// Resources that the page refers to by a numeric id (rid): images, menus, line readers, watches,
// transfers. One table for the process, shared by every plug-in.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "framework/app_handle.h"
#include "base/result.h"

namespace framework {

/// The id by which the page names a resource; never 0, never reused within the process.
using ResourceId = std::uint32_t;

/// Something the table holds on the page's behalf.
class Resource {
 public:
  virtual ~Resource() = default;
  /// Releases what the resource holds (ends a watch, cancels a transfer); called once when the
  /// page closes the id. The object itself lives on while other holders keep a reference.
  virtual void close() {}
};

/// Thread-safe map from resource id to resource.
class ResourceTable {
 public:
  ResourceTable() = default;
  ResourceTable(const ResourceTable&) = delete;
  ResourceTable& operator=(const ResourceTable&) = delete;

  /// Stores the resource under a fresh id and returns that id.
  ResourceId add(std::shared_ptr<Resource> resource);
  /// The resource with that id, or null.
  std::shared_ptr<Resource> get(ResourceId rid) const;
  /// The resource with that id when it is of type T; the error text otherwise.
  template <class T>
  base::Result<std::shared_ptr<T>> get_as(ResourceId rid) const {
    std::shared_ptr<Resource> r = get(rid);
    if (!r) return base::err(invalid_text(rid));
    std::shared_ptr<T> typed = std::dynamic_pointer_cast<T>(r);
    if (!typed) return base::err(invalid_text(rid));
    return typed;
  }
  /// Removes the resource and returns it without closing it; null when there is none.
  std::shared_ptr<Resource> take(ResourceId rid);
  /// Removes the resource and calls its close(); "resource id {rid} is invalid" when there is none.
  base::Result<void> close(ResourceId rid);
  /// How many resources are held.
  std::size_t size() const;

  /// The error text for an id that names no (suitable) resource.
  static std::string invalid_text(ResourceId rid);

 private:
  mutable std::mutex mutex_;
  std::map<ResourceId, std::shared_ptr<Resource>> entries_;
  ResourceId next_ = 1;
};

/// The resource table of the running application (one per process).
ResourceTable& resources(const AppHandle& app);

/// Reads a resource id from a JSON value: a whole number from 1 to 2^32-1.
base::Result<ResourceId> resource_id_from_json(const Json& value);

}  // namespace framework
