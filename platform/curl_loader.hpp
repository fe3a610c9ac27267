// libcurl, loaded when the first HTTP client is made rather than when the program starts.
// Linking it would load some thirty more shared libraries (TLS stacks, Kerberos, LDAP, SSH)
// into every program at start-up, costing about 12 ms and several MiB of private memory, for
// a feature that many runs never use. Everything in the HTTP client calls libcurl through the
// table below; <curl/curl.h> still provides the types and constants.
#pragma once

#include <curl/curl.h>

#include <string>
#include <tl/expected.hpp>

namespace lf::platform::http::detail {

// One pointer per libcurl function the client uses, typed from the declarations in curl.h.
// curl.h wraps the variadic setopt/getinfo functions in type-checking macros; calls through
// these pointers skip that check, so pass exactly the types libcurl expects (long for numbers,
// curl_off_t for *_LARGE options, pointers for pointers).
struct Libcurl {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_share_cleanup) share_cleanup;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_strequal) strequal;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_strerror) url_strerror;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_free) free;
};

// Loads the library and looks up every function, once per process (later calls give the same
// answer, from any thread). The library is never unloaded. The error is one line of text.
tl::expected<const Libcurl*, std::string> load_libcurl();

// The loaded table; only for code that runs after load_libcurl() has succeeded.
const Libcurl& libcurl();

}  // namespace lf::platform::http::detail
