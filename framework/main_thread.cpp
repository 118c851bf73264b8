/*
 * Queues closures on GLib's default main context and compares thread ids to decide whether a call
 * can run directly; until mark_main_thread has run, on_main_thread is false and on_main queues its
 * work.
 */
#include "framework/main_thread.h"

#include <glib.h>

#include <atomic>
#include <thread>

namespace framework {
namespace {

std::atomic<std::thread::id> g_main_thread{};

gboolean run_closure(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void free_closure(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void mark_main_thread() { g_main_thread.store(std::this_thread::get_id()); }

bool on_main_thread() { return g_main_thread.load() == std::this_thread::get_id(); }

void run_on_main(std::function<void()> fn) {
  // The heap copy outlives this call and belongs to the source: run_closure runs it once, then
  // GLib releases it through free_closure.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_closure, new std::function<void()>(std::move(fn)), free_closure);
}

void on_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
  } else {
    run_on_main(std::move(fn));
  }
}

}  // namespace framework
