#include "wms/http_post.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <optional>

#include "core/ascii.h"
#include "wms/curl_library.h"
#include "wms/proxy_env.h"
#include "wms/wms_message.h"

namespace {

constexpr long kMaxRedirects = 10;

// What kind of failure a libcurl result code is.
ErrorKind curlErrorKind(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return ErrorKind::TimedOut;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return ErrorKind::LinkBroken;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING: return ErrorKind::Malformed;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return ErrorKind::Config;
    default: return ErrorKind::Other;
  }
}

// Whether the exchange failed before a connection to the server (or proxy) was made.
bool isConnectFailure(CURLcode code) {
  return code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY;
}

// The one place where a libcurl failure becomes an Error: libcurl's detailed text when it
// left one, its generic text otherwise.
Error curlError(const CurlLibrary& curl, CURLcode code, const char* detail) {
  if (detail != nullptr && *detail != '\0') return Error{detail, curlErrorKind(code)};
  return Error{curl.easyStrerror(code), curlErrorKind(code)};
}

std::string_view reasonPhrase(long code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

// The scheme of `url` ("http" in "http://…"), empty when it has none.
std::string_view schemeOf(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == url.npos || colon == 0) return {};
  const std::string_view scheme = url.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return {};
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
  }
  return scheme;
}

bool isHttpScheme(std::string_view scheme) {
  return (scheme.size() == 4 || scheme.size() == 5) && startsWithIgnoringCase("https", scheme);
}

bool isFollowedRedirect(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

}  // namespace

Status checkReportUrl(const std::string& url) {
  const std::string_view scheme = schemeOf(url);
  if (scheme.empty()) return fail(ErrorKind::Config, "HTTP请求失败: unsupported protocol scheme \"\"");
  const auto curl = loadCurl();
  if (!curl) return std::unexpected(wrapError("创建HTTP请求失败", curl.error()));
  CURLU* parsed = (*curl)->url();
  if (parsed == nullptr) return fail("创建HTTP请求失败: out of memory");
  const CURLUcode rc = (*curl)->urlSet(parsed, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  (*curl)->urlCleanup(parsed);
  if (rc == CURLUE_NO_HOST) return fail(ErrorKind::Config, "HTTP请求失败: no host in request URL");
  if (rc != CURLUE_OK) {
    return failf(ErrorKind::Config, "创建HTTP请求失败: parse \"{}\": {}", maskUrlPassword(url),
                 (*curl)->urlStrerror(rc));
  }
  if (!isHttpScheme(scheme))
    return failf(ErrorKind::Config, "HTTP请求失败: unsupported protocol scheme \"{}\"", scheme);
  return {};
}

// The libcurl handle and the state of the exchange in progress.
struct HttpPost::Impl {
  // Loaded with the handle, on the first exchange.
  const CurlLibrary* curl = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::array<char, CURL_ERROR_SIZE> errorText{};
  size_t maxAnswerBytes = 0;
  LinkMetrics* link = nullptr;  // the WMS link's metrics, null when not counted
  curl_off_t exchangeUs = 0;    // libcurl's time for all hops of the latest exchange
  // The last URL text checked and its verdict; the proxy settings handed to libcurl.
  std::optional<std::string> checkedUrl;
  Status urlVerdict;
  std::optional<ProxyChoice> appliedProxy;

  // The latest response seen in this exchange (a followed redirect is replaced by the
  // next response).
  std::string statusText;
  bool headersComplete = false;
  bool hasLocation = false;
  // Set by the response's first Content-Encoding header.
  std::optional<bool> gzipBody;
  std::string answer;
  // Why the body was not taken whole: more bytes than maxAnswerBytes, or a gzip stream
  // that does not decode. Either ends the transfer and fails the exchange.
  bool answerTooLarge = false;
  bool gzipBroken = false;
  // Inflates a gzip body; libcurl's own decoding is off so that an answer with any other
  // Content-Encoding is judged as received.
  z_stream inflater{};
  bool inflating = false;

  ~Impl() {
    endInflate();
    if (curl == nullptr) return;
    if (easy != nullptr) curl->easyCleanup(easy);
    curl->slistFreeAll(headers);
  }

  void endInflate() {
    if (inflating) inflateEnd(&inflater);
    inflating = false;
  }

  void resetExchange() {
    resetResponse();
    exchangeUs = 0;
    errorText[0] = '\0';
  }

  // Hands libcurl the proxy settings for `target` when they differ from those it has.
  void applyProxy(std::string_view target) {
    ProxyChoice proxy = chooseProxy(schemeOf(target), [](const char* name) { return std::getenv(name); });
    if (!appliedProxy || appliedProxy->proxy != proxy.proxy || appliedProxy->noProxy != proxy.noProxy) {
      // An empty proxy text means a direct connection and keeps libcurl from reading the
      // environment on its own.
      curl->easySetopt(easy, CURLOPT_PROXY, proxy.proxy.c_str());
      curl->easySetopt(easy, CURLOPT_NOPROXY, proxy.noProxy.empty() ? nullptr : proxy.noProxy.c_str());
      appliedProxy = std::move(proxy);
    }
  }

  // POSTs `body` to `url` and returns the final response, following 301/302/303 (as GET)
  // and 307/308 (as POST) up to kMaxRedirects in a row, all hops within `timeout`.
  // Errors: "HTTP请求失败: …" and "创建HTTP请求失败: …" when no final response came.
  Result<HttpAnswer> post(const std::string& url, const std::string& body, std::chrono::milliseconds timeout);

  // Loads libcurl and prepares the handle, once, before the first exchange. Errors:
  // "HTTP请求失败: cannot load libcurl: …", "HTTP请求失败: cannot create an HTTP client".
  Status open();

  static size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    const size_t total = size * count;
    std::string_view line(data, total);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new response: an interim answer or a redirect came before it.
      self->resetResponse();
      const size_t space = line.find(' ');
      std::string_view status = space == line.npos ? std::string_view{} : line.substr(space + 1);
      while (!status.empty() && status.back() == ' ') status.remove_suffix(1);
      self->statusText = std::string(status);
    } else if (line.empty()) {
      self->headersComplete = true;
    } else if (startsWithIgnoringCase(line, "location:")) {
      self->hasLocation = true;
    } else if (startsWithIgnoringCase(line, "content-encoding:") && !self->gzipBody) {
      const std::string_view value = trimBlanks(line.substr(std::string_view("content-encoding:").size()));
      self->gzipBody = value.size() == 4 && startsWithIgnoringCase(value, "gzip");
    }
    return total;
  }

  // Appends the piece; false (and the answer marked too large) when it does not fit.
  bool keep(const char* data, size_t size) {
    if (size > maxAnswerBytes - answer.size()) {
      answerTooLarge = true;
      return false;
    }
    answer.append(data, size);
    return true;
  }

  // Inflates one piece of a gzip body (members may follow each other); false on a
  // broken stream or a full answer, which ends the transfer.
  bool inflatePiece(char* data, size_t size) {
    if (!inflating) {
      inflater = z_stream{};
      if (inflateInit2(&inflater, 15 + 16) != Z_OK) {
        gzipBroken = true;
        return false;
      }
      inflating = true;
    }
    inflater.next_in = reinterpret_cast<Bytef*>(data);
    inflater.avail_in = static_cast<uInt>(size);
    std::array<char, 16384> out;
    while (inflater.avail_in > 0) {
      inflater.next_out = reinterpret_cast<Bytef*>(out.data());
      inflater.avail_out = static_cast<uInt>(out.size());
      const int rc = inflate(&inflater, Z_NO_FLUSH);
      if (!keep(out.data(), out.size() - inflater.avail_out)) return false;
      if (rc == Z_STREAM_END) {
        // Resets the counts too: total_in above zero means a member is still open.
        if (inflateReset(&inflater) != Z_OK) gzipBroken = true;
      } else if (rc != Z_OK) {
        gzipBroken = true;
      }
      if (gzipBroken) return false;
    }
    return true;
  }

  static size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    const size_t total = size * count;
    const bool more = self->gzipBody.value_or(false) ? self->inflatePiece(data, total) : self->keep(data, total);
    return more ? total : 0;  // 0 stops the transfer; what was read is judged
  }

  // Whether a gzip body ended inside a member: the answer was cut short.
  [[nodiscard]] bool gzipCut() const { return inflating && inflater.total_in > 0; }

  // Why an answer whose headers came in full was not taken: a body not read whole is a
  // failed exchange, never a shorter answer.
  [[nodiscard]] Error bodyError(CURLcode rc) const {
    if (answerTooLarge) return failf(ErrorKind::Malformed, "HTTP请求失败: answer larger than {} bytes", maxAnswerBytes).error();
    if (gzipBroken) return Error{"HTTP请求失败: gzip answer does not decode", ErrorKind::Malformed};
    if (rc == CURLE_OK) return Error{"HTTP请求失败: gzip answer cut short", ErrorKind::LinkBroken};
    return wrapError("HTTP请求失败", curlError(*curl, rc, errorText.data()));
  }

  void resetResponse() {
    statusText.clear();
    headersComplete = false;
    hasLocation = false;
    gzipBody.reset();
    answer.clear();
    answerTooLarge = false;
    gzipBroken = false;
    endInflate();
  }
};

HttpPost::HttpPost(size_t maxAnswerBytes, LinkMetrics* link) : impl_(std::make_unique<Impl>()) {
  impl_->maxAnswerBytes = maxAnswerBytes;
  impl_->link = link;
}

Status HttpPost::Impl::open() {
  const auto loaded = loadCurl();
  if (!loaded) return std::unexpected(wrapError("HTTP请求失败", loaded.error()));
  curl = *loaded;
  Impl& t = *this;
  t.easy = curl->easyInit();
  if (t.easy == nullptr) return fail("HTTP请求失败: cannot create an HTTP client");
  // A report carries no header beyond Host, Content-Type, Content-Length, User-Agent and
  // Accept-Encoding. An empty header drops one libcurl would add: Expect keeps it from
  // waiting for "100 Continue", Accept and Proxy-Connection (sent through an HTTP proxy)
  // are not needed.
  t.headers = curl->slistAppend(nullptr, "Content-Type: application/json");
  t.headers = curl->slistAppend(t.headers, "Expect:");
  t.headers = curl->slistAppend(t.headers, "Accept:");
  t.headers = curl->slistAppend(t.headers, "Proxy-Connection:");
  const std::string userAgent = "scanbridge";
  CURL* e = t.easy;
  curl->easySetopt(e, CURLOPT_NOSIGNAL, 1L);
  curl->easySetopt(e, CURLOPT_ERRORBUFFER, t.errorText.data());
  curl->easySetopt(e, CURLOPT_HTTPHEADER, t.headers);
  curl->easySetopt(e, CURLOPT_USERAGENT, userAgent.c_str());  // libcurl copies strings
  // Redirects are followed in post(): libcurl would follow a Location on any 3xx.
  curl->easySetopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl->easySetopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl->easySetopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl->easySetopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);  // gzip is inflated in onBody
  curl->easySetopt(e, CURLOPT_PATH_AS_IS, 1L);             // the target exactly as configured
  curl->easySetopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl->easySetopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl->easySetopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl->easySetopt(e, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
  curl->easySetopt(e, CURLOPT_HEADERDATA, &t);
  curl->easySetopt(e, CURLOPT_WRITEFUNCTION, &Impl::onBody);
  curl->easySetopt(e, CURLOPT_WRITEDATA, &t);
  return {};
}

Result<HttpAnswer> HttpPost::Impl::post(const std::string& url, const std::string& body,
                                        std::chrono::milliseconds timeout) {
  // The URL is checked again only when the setting's text changed.
  if (!checkedUrl || *checkedUrl != url) {
    urlVerdict = checkReportUrl(url);
    checkedUrl = url;
  }
  if (!urlVerdict) return std::unexpected(urlVerdict.error());
  if (easy == nullptr) {
    if (Status opened = open(); !opened) return std::unexpected(opened.error());
  }

  resetExchange();
  CURL* e = easy;
  curl->easySetopt(e, CURLOPT_URL, url.c_str());
  curl->easySetopt(e, CURLOPT_POSTFIELDS, body.data());
  curl->easySetopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  applyProxy(url);

  // One exchange per hop; the time-out covers all hops together.
  const curl_off_t limitUs = static_cast<curl_off_t>(timeout.count()) * 1000;
  curl_off_t spentUs = 0;
  long code = 0;
  for (long redirects = 0;; ++redirects) {
    curl->easySetopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<curl_off_t>(1, (limitUs - spentUs) / 1000)));
    const CURLcode rc = curl->easyPerform(e);
    if (link != nullptr) {
      curl_off_t hop = 0;
      curl->easyGetinfo(e, CURLINFO_TOTAL_TIME_T, &hop);
      exchangeUs += hop;
      long connects = 0;
      curl->easyGetinfo(e, CURLINFO_NUM_CONNECTS, &connects);
      const bool connectFailed = isConnectFailure(rc);
      link->connectAttempts.inc(static_cast<uint64_t>(connects) + (connectFailed ? 1 : 0));
      if (connectFailed) link->connectFailures.inc();
    }
    curl->easyGetinfo(e, CURLINFO_RESPONSE_CODE, &code);
    const bool redirect = isFollowedRedirect(code) && hasLocation;
    if (rc != CURLE_OK) {
      // Once the headers are in, the error came while reading the body: the answer did not
      // arrive whole (cut short, too large, or not decodable) and is not judged.
      const bool answered = headersComplete && code != 0;
      if (!answered) return std::unexpected(wrapError("HTTP请求失败", curlError(*curl, rc, errorText.data())));
      return std::unexpected(bodyError(rc));
    }
    if (!redirect) {
      if (gzipCut()) return std::unexpected(bodyError(rc));
      break;
    }

    // 301, 302 and 303 repeat as GET without body, 307 and 308 repeat the POST.
    if (redirects == kMaxRedirects) return failf("HTTP请求失败: Maximum ({}) redirects followed", kMaxRedirects);
    char* next = nullptr;
    curl->easyGetinfo(e, CURLINFO_REDIRECT_URL, &next);
    // A Location that names no address this client would post to leaves the redirect
    // itself as the final answer, so its status is judged like any other.
    if (next == nullptr || !checkReportUrl(next)) break;
    curl_off_t hopUs = 0;
    curl->easyGetinfo(e, CURLINFO_TOTAL_TIME_T, &hopUs);
    spentUs += hopUs;
    if (spentUs >= limitUs) {
      return failf(ErrorKind::TimedOut, "HTTP请求失败: Operation timed out after {} milliseconds following redirects",
                   spentUs / 1000);
    }
    const std::string target = next;  // owned by the handle until the next transfer
    curl->easySetopt(e, CURLOPT_URL, target.c_str());
    if (code == 301 || code == 302 || code == 303) curl->easySetopt(e, CURLOPT_HTTPGET, 1L);
    applyProxy(target);
  }

  HttpAnswer result{code, statusText, std::move(answer)};
  if (result.statusText.size() <= 3) {
    // No reason phrase on the wire (HTTP/2, or an HTTP/1 line without one).
    result.statusText = std::to_string(code);
    const std::string_view reason = reasonPhrase(code);
    if (!reason.empty()) result.statusText.append(" ").append(reason);
  }
  return result;
}

HttpPost::~HttpPost() = default;

Result<HttpAnswer> HttpPost::post(const std::string& url, const std::string& body, std::chrono::milliseconds timeout) {
  return impl_->post(url, body, timeout);
}

std::chrono::microseconds HttpPost::lastExchangeTime() const { return std::chrono::microseconds(impl_->exchangeUs); }
