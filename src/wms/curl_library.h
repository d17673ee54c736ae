// libcurl, loaded the first time a report is sent rather than when the program starts.
//
// Linking libcurl maps it and its whole tree (TLS, Kerberos, LDAP, SSH, HTTP/2, IDN ...)
// into every process that links the WMS client, and its global initialisation sets up
// the TLS library, together several megabytes of resident memory before any report is
// made. Here the program opens "libcurl.so.4" with dlopen on first use, initialises it
// once and keeps it loaded for the rest of the process.
//
// Thread-safe: the first call loads and initialises, later ones return the same table.
#pragma once

#include <curl/curl.h>

#include "core/error.h"

// The libcurl entry points the WMS transport calls.
struct CurlLibrary {
  decltype(&::curl_easy_init) easyInit;
  decltype(&::curl_easy_cleanup) easyCleanup;
  decltype(&::curl_easy_setopt) easySetopt;
  decltype(&::curl_easy_getinfo) easyGetinfo;
  decltype(&::curl_easy_perform) easyPerform;
  decltype(&::curl_easy_strerror) easyStrerror;
  decltype(&::curl_slist_append) slistAppend;
  decltype(&::curl_slist_free_all) slistFreeAll;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) urlCleanup;
  decltype(&::curl_url_set) urlSet;
  decltype(&::curl_url_strerror) urlStrerror;
};

// The loaded and initialised library. Errors (kept: every later call returns the same):
// "cannot load libcurl: <dlerror text>", "cannot load libcurl: <symbol> missing: <dlerror
// text>", "cannot load libcurl: curl_global_init failed: <libcurl's text>".
[[nodiscard]] Result<const CurlLibrary*> loadCurl();
