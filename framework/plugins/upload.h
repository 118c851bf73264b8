#pragma once
// The "upload" plug-in: `upload` sends a local file as the body of an HTTP request, `download`
// saves what a URL answers into a local file. Both run as tasks, report progress as events and can
// be cancelled through `plugin:resources|close` with the transfer's resource id.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "framework/app_handle.h"
#include "framework/plugin.h"
#include "framework/resource_table.h"

namespace framework::plugins {

/// Creates the "upload" plug-in with its default settings.
std::unique_ptr<Plugin> make_upload_plugin();

/// Creates the "upload" plug-in trusting one more CA file (PEM) for https transfers.
std::unique_ptr<Plugin> make_upload_plugin(std::string extra_ca_file);

namespace upload {

/// A running transfer as the page sees it in the resource table: closing it cancels the transfer.
class Transfer final : public Resource {
 public:
  /// Asks the transfer to stop at its next progress step.
  void close() override { cancelled_.store(true); }
  /// Whether the page cancelled the transfer.
  bool cancelled() const { return cancelled_.load(); }

 private:
  std::atomic<bool> cancelled_{false};
};

/// Sends progress events {rid, transferred, total} for one transfer: one at the start, then at
/// most one per interval, and one at the end.
class ProgressEmitter {
 public:
  ProgressEmitter(AppHandle app, std::string event, ResourceId rid,
                  std::chrono::milliseconds interval = std::chrono::milliseconds(100));
  /// Reports that nothing has been transferred yet.
  void start(std::optional<std::int64_t> total);
  /// Reports progress when the interval has passed since the last event.
  void update(std::int64_t transferred, std::optional<std::int64_t> total);
  /// Reports the final amount (always sent).
  void finish(std::int64_t transferred, std::optional<std::int64_t> total);

 private:
  void send(std::int64_t transferred, std::optional<std::int64_t> total);
  AppHandle app_;
  std::string event_;
  ResourceId rid_;
  std::chrono::milliseconds interval_;
  std::chrono::steady_clock::time_point last_{};
  std::int64_t last_sent_ = -1;
};

}  // namespace upload
}  // namespace framework::plugins
