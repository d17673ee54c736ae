/*
 * Opens the shared libcurl at run time, fills a table of function pointers from it and runs its
 * global initialisation. The caller gets a pointer to that one static table, or an error text if
 * the open, a symbol lookup or the initialisation fails. Control passes from loadCurl() to
 * openCurl(), which calls resolve() once per entry point.
 */
#include "wms/curl_library.h"

#include <dlfcn.h>

#include <string>

namespace {

// Resolves `name` into `slot`; false (with the error noted) when it is missing.
template <typename Fn>
bool resolve(void* handle, const char* name, Fn& slot, std::string& error) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) {
    // dlerror() may return null, and building a std::string from null is undefined, hence the
    // fallback text.
    const char* why = dlerror();
    error = std::string("cannot load libcurl: ") + name + " missing: " + (why != nullptr ? why : "not found");
    return false;
  }
  // Fn is deduced from the slot, so the cast takes the signature declared in curl.h. Nothing
  // checks that the name and the slot belong together: a mismatched pair compiles and calls the
  // wrong function.
  slot = reinterpret_cast<Fn>(symbol);
  return true;
}

Result<const CurlLibrary*> openCurl() {
  // Never closed: handles and connections of the library live as long as the process.
  void* handle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return fail(std::string("cannot load libcurl: ") + (why != nullptr ? why : "dlopen failed"));
  }
  // Static because its address is returned and must stay valid after this function ends.
  static CurlLibrary library{};
  decltype(&::curl_global_init) globalInit = nullptr;
  std::string error;
  // The chain stops at the first missing symbol, so the error names that one and later slots stay
  // null.
  const bool complete = resolve(handle, "curl_global_init", globalInit, error) &&
                        resolve(handle, "curl_easy_init", library.easyInit, error) &&
                        resolve(handle, "curl_easy_cleanup", library.easyCleanup, error) &&
                        resolve(handle, "curl_easy_setopt", library.easySetopt, error) &&
                        resolve(handle, "curl_easy_getinfo", library.easyGetinfo, error) &&
                        resolve(handle, "curl_easy_perform", library.easyPerform, error) &&
                        resolve(handle, "curl_easy_strerror", library.easyStrerror, error) &&
                        resolve(handle, "curl_slist_append", library.slistAppend, error) &&
                        resolve(handle, "curl_slist_free_all", library.slistFreeAll, error) &&
                        resolve(handle, "curl_url", library.url, error) &&
                        resolve(handle, "curl_url_cleanup", library.urlCleanup, error) &&
                        resolve(handle, "curl_url_set", library.urlSet, error) &&
                        resolve(handle, "curl_url_strerror", library.urlStrerror, error);
  if (!complete) return fail(error);
  // Runs after the lookups because a failure is worded through library.easyStrerror.
  if (const CURLcode rc = globalInit(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return fail(std::string("cannot load libcurl: curl_global_init failed: ") + library.easyStrerror(rc));
  }
  return &library;
}

}  // namespace

Result<const CurlLibrary*> loadCurl() {
  // A function-local static: initialised once, by the first caller, whichever thread.
  static const Result<const CurlLibrary*> loaded = openCurl();
  return loaded;
}
