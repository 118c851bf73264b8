/*
 * Turns inotify events into page events on a background thread. Setup opens an inotify descriptor
 * and an eventfd, adds the paths, registers the watch as a resource and only then starts the loop,
 * which needs the resource id for its events. The loop maps each watch descriptor back to a path
 * through a map guarded by a mutex. Closing the resource wakes the loop through the eventfd.
 * Renames of whole-file-write temporaries are paired by cookie, so that they show up as one
 * change.
 */
#include "framework/plugins/fs_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/fd.h"
#include "base/os_error.h"
#include "framework/atomic_write.h"

namespace framework::plugins {
namespace {

namespace fs = std::filesystem;

// The event that carries a watch's changes to the page.
constexpr const char* kWatchEvent = "fs-watch";

/// A watch on files and folders: reports changes as "fs-watch" events until it is closed.
class Watch final : public Resource, public std::enable_shared_from_this<Watch> {
 public:
  Watch(int inotify, int wake) : inotify_(inotify), wake_(wake) {}
  void close() override {
    std::uint64_t one = 1;
    // The flag alone would not end a loop asleep in poll, which has no timeout. The write makes
    // the eventfd readable, and as nothing reads it, it stays so.
    closed_ = true;
    (void)!::write(wake_.get(), &one, sizeof one);
  }
  /// Adds a path (and for a recursive watch the folders below it).
  bool add(const fs::path& path, bool recursive) {
    int wd = ::inotify_add_watch(inotify_.get(), path.c_str(), kMask);
    if (wd < 0) return false;
    {
      std::lock_guard<std::mutex> g(lock_);
      dirs_[wd] = path;
    }
    std::error_code ec;
    if (recursive && fs::is_directory(path, ec)) {
      // Unreadable folders are skipped, and another error ends the walk. The watches added so far
      // stay and add still succeeds, because only the top path is required.
      for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) add_one(it->path());
      }
    }
    return true;
  }
  /// Runs the loop on a thread of its own; it ends when the watch is closed.
  void start(AppHandle app, ResourceId rid, bool recursive) {
    // The detached thread holds its own reference, so the watch outlives its removal from the
    // resource table until the loop returns.
    auto self = shared_from_this();
    std::thread([self, app, rid, recursive] { self->loop(app, rid, recursive); }).detach();
  }

 private:
  static constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MODIFY | IN_CLOSE_WRITE |
                                         IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF;

  void add_one(const fs::path& path) {
    int wd = ::inotify_add_watch(inotify_.get(), path.c_str(), kMask);
    if (wd < 0) return;
    std::lock_guard<std::mutex> g(lock_);
    dirs_[wd] = path;
  }

  void loop(AppHandle app, ResourceId rid, bool recursive) {
    alignas(struct inotify_event) char buf[16384];
    while (!closed_) {
      pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (closed_ || (fds[1].revents & POLLIN)) return;
      ssize_t n = ::read(inotify_.get(), buf, sizeof buf);
      // The descriptor is non-blocking, so a read with nothing pending fails at once and the loop
      // goes back to poll.
      if (n <= 0) continue;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<struct inotify_event*>(p);
        // Events vary in length, as len covers the name with its padding. Stepping on before the
        // checks below lets each continue move to the next event.
        p += sizeof(struct inotify_event) + ev->len;
        fs::path where;
        {
          std::lock_guard<std::mutex> g(lock_);
          auto it = dirs_.find(ev->wd);
          if (it == dirs_.end()) continue;
          where = it->second;
          // IN_IGNORED says the kernel has dropped this watch, so its descriptor no longer stands
          // for the path.
          if (ev->mask & IN_IGNORED) dirs_.erase(it);
        }
        if (ev->mask & IN_IGNORED) continue;
        if (ev->len > 0 && is_own_temporary(ev->name)) {
          // A whole-file write: its temporary stays unseen, its rename into place is one change.
          if (ev->mask & IN_MOVED_FROM) temp_cookies_.push_back(ev->cookie);
          continue;
        }
        bool written = false;
        if ((ev->mask & IN_MOVED_TO) && ev->cookie != 0) {
          auto c = std::find(temp_cookies_.begin(), temp_cookies_.end(), ev->cookie);
          // Both halves of a rename carry the same cookie. If a temporary leaves with cookie 7 and
          // a.txt arrives with cookie 7, the page gets "modify" for a.txt instead of "rename".
          if (c != temp_cookies_.end()) {
            temp_cookies_.erase(c);
            written = true;
          }
        }
        // A temporary moved out of the watched folders never has a matching arrival. Dropping the
        // oldest cookie above 64 keeps such leftovers from piling up.
        if (temp_cookies_.size() > 64) temp_cookies_.erase(temp_cookies_.begin());
        if (ev->len > 0) where /= ev->name;
        if (recursive && (ev->mask & (IN_CREATE | IN_MOVED_TO)) && (ev->mask & IN_ISDIR)) add_one(where);
        // The first match wins. An ordinary rename inside a watched folder gives two "rename"
        // events, one with the old path and one with the new.
        const char* kind = written                                         ? "modify"
                           : (ev->mask & IN_CREATE)                        ? "create"
                           : (ev->mask & (IN_DELETE | IN_DELETE_SELF))     ? "remove"
                           : (ev->mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF)) ? "rename"
                           : (ev->mask & IN_ATTRIB)                        ? "metadata"
                                                                           : "modify";
        app.emit(kWatchEvent, Json{{"rid", rid}, {"kind", kind}, {"paths", Json::array({where.string()})}});
      }
    }
  }

  std::mutex lock_;
  std::map<int, fs::path> dirs_;
  std::vector<std::uint32_t> temp_cookies_;  // renames of temporaries whose arrival is pending (loop only)
  base::Fd inotify_;
  base::Fd wake_;
  std::atomic<bool> closed_{false};
};

}  // namespace

base::Result<ResourceId> watch_paths(const AppHandle& app, const std::vector<fs::path>& paths, bool recursive) {
  int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (in < 0) return base::err("failed to watch: " + base::os_error_text(errno));
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    // Saved first, because close may change errno.
    int e = errno;
    ::close(in);
    return base::err("failed to watch: " + base::os_error_text(e));
  }
  auto watch = std::make_shared<Watch>(in, wake);
  for (const auto& p : paths) {
    if (!watch->add(p, recursive)) return base::err("failed to watch " + p.string() + ": " + base::os_error_text(errno));
  }
  ResourceId rid = resources(app).add(watch);
  watch->start(app, rid, recursive);
  return rid;
}

}  // namespace framework::plugins
