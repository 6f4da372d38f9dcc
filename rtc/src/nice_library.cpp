#include "nice_library.hpp"

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/thread_safety.hpp"
#include "log.hpp"

namespace rtc::detail {
namespace {

// GLib's own libraries are opened by name too, so that a symbol is looked up
// in the library that defines it rather than through libnice's dependencies.
constexpr const char* kGlibLibraryNames[] = {"libglib-2.0.so.0", "libgobject-2.0.so.0", "libgio-2.0.so.0"};

base::Mutex load_mutex;
std::string library_name GUARDED_BY(load_mutex) = kNiceLibraryName;
NiceLibrary table;  // written once, under load_mutex
std::atomic<const NiceLibrary*> loaded{nullptr};
std::optional<Error> failure GUARDED_BY(load_mutex);  // the first failed load

std::string dl_error() {
  const char* e = dlerror();
  return e ? e : "unknown error";
}

// Loads everything into `table`; on a failure closes what it opened.
Result<> load_all() REQUIRES(load_mutex) {
  // Libraries stay loaded for the life of the process once the load has
  // succeeded (GLib cannot be unloaded).
  std::vector<void*> handles;
  auto failed = [&](std::string message) -> Result<> {
    for (auto it = handles.rbegin(); it != handles.rend(); ++it) dlclose(*it);
    return fail(std::move(message));
  };
  void* nice = dlopen(library_name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!nice) return failed(cat("ICE: cannot load ", library_name, ": ", dl_error()));
  handles.push_back(nice);
  for (const char* name : kGlibLibraryNames) {
    void* h = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!h) return failed(cat("ICE: cannot load ", name, ": ", dl_error()));
    handles.push_back(h);
  }
  NiceLibrary t;
  auto find = [&](const char* symbol) -> void* {
    for (void* h : handles) {
      if (void* f = dlsym(h, symbol)) return f;
    }
    return nullptr;
  };
#define RTC_NICE_LOOKUP(name)                               \
  t.name = reinterpret_cast<decltype(t.name)>(find(#name)); \
  if (!t.name) return failed(cat("ICE: ", library_name, " or GLib has no function " #name));
  RTC_NICE_FUNCTIONS(RTC_NICE_LOOKUP)
#undef RTC_NICE_LOOKUP
  table = t;
  loaded.store(&table, std::memory_order_release);
  return {};
}

}  // namespace

Result<> load_nice_library() {
  if (loaded.load(std::memory_order_acquire)) return {};
  base::MutexLock lock(load_mutex);
  if (loaded.load(std::memory_order_relaxed)) return {};
  // A library that cannot be loaded will not load on the next try either:
  // every later caller gets the first failure without touching the disk.
  if (failure) return std::unexpected(*failure);
  auto r = load_all();
  if (!r) failure = r.error();
  return r;
}

const NiceLibrary& nice_library() { return *loaded.load(std::memory_order_acquire); }

void set_nice_library_name(const char* soname) {
  base::MutexLock lock(load_mutex);
  library_name = soname;
  failure.reset();
}

}  // namespace rtc::detail
