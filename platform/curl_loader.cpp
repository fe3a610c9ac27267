#include "platform/curl_loader.hpp"

#include <dlfcn.h>

#include <cstdlib>

namespace lf::platform::http::detail {

namespace {

#ifdef __APPLE__
constexpr const char* library_name = "libcurl.4.dylib";
#else
constexpr const char* library_name = "libcurl.so.4";
#endif

std::string last_dl_error() {
  const char* text = dlerror();
  return text != nullptr ? std::string(text) : std::string("unknown reason");
}

template <class Pointer>
void look_up(void* library, const char* name, Pointer& into, std::string& problem) {
  if (!problem.empty()) return;
  dlerror();  // clear any earlier report
  void* found = dlsym(library, name);
  if (found == nullptr) {
    problem = last_dl_error();  // names the missing symbol
    return;
  }
  // POSIX guarantees that a data pointer from dlsym converts to a function pointer.
  into = reinterpret_cast<Pointer>(found);
}

tl::expected<Libcurl, std::string> open_libcurl() {
  // RTLD_LOCAL: libcurl's symbols stay out of the global namespace, so nothing else in the
  // process binds to them by accident.
  void* library = dlopen(library_name, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    return tl::unexpected("libcurl could not be loaded: " + last_dl_error());
  }
  Libcurl api{};
  std::string problem;
  look_up(library, "curl_global_init", api.global_init, problem);
  look_up(library, "curl_easy_init", api.easy_init, problem);
  look_up(library, "curl_easy_setopt", api.easy_setopt, problem);
  look_up(library, "curl_easy_getinfo", api.easy_getinfo, problem);
  look_up(library, "curl_easy_strerror", api.easy_strerror, problem);
  look_up(library, "curl_easy_cleanup", api.easy_cleanup, problem);
  look_up(library, "curl_multi_init", api.multi_init, problem);
  look_up(library, "curl_multi_add_handle", api.multi_add_handle, problem);
  look_up(library, "curl_multi_remove_handle", api.multi_remove_handle, problem);
  look_up(library, "curl_multi_perform", api.multi_perform, problem);
  look_up(library, "curl_multi_info_read", api.multi_info_read, problem);
  look_up(library, "curl_multi_poll", api.multi_poll, problem);
  look_up(library, "curl_multi_wakeup", api.multi_wakeup, problem);
  look_up(library, "curl_share_init", api.share_init, problem);
  look_up(library, "curl_share_setopt", api.share_setopt, problem);
  look_up(library, "curl_share_cleanup", api.share_cleanup, problem);
  look_up(library, "curl_slist_append", api.slist_append, problem);
  look_up(library, "curl_slist_free_all", api.slist_free_all, problem);
  look_up(library, "curl_strequal", api.strequal, problem);
  look_up(library, "curl_url", api.url, problem);
  look_up(library, "curl_url_set", api.url_set, problem);
  look_up(library, "curl_url_get", api.url_get, problem);
  look_up(library, "curl_url_strerror", api.url_strerror, problem);
  look_up(library, "curl_url_cleanup", api.url_cleanup, problem);
  look_up(library, "curl_free", api.free, problem);
  if (!problem.empty()) {
    // An older libcurl than the one we were built against; keep it loaded anyway, since
    // unloading a library that may have started threads or registered handlers is unsafe.
    return tl::unexpected("libcurl could not be loaded: " + problem);
  }
  return api;
}

}  // namespace

tl::expected<const Libcurl*, std::string> load_libcurl() {
  // Made once (a thread-safe static) and never destroyed: the transfer thread may still call
  // libcurl while static destructors run at exit.
  static const auto* const loaded = new tl::expected<Libcurl, std::string>(open_libcurl());
  if (!*loaded) return tl::unexpected(loaded->error());
  return &**loaded;
}

const Libcurl& libcurl() {
  auto api = load_libcurl();
  if (!api) std::abort();  // a caller skipped load_libcurl(): a fault in this module
  return **api;
}

}  // namespace lf::platform::http::detail
