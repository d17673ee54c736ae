/*
 * Gives tests two ways to talk to a server: a complete HTTP exchange through libcurl, and a plain
 * TCP socket whose bytes go out and come back untouched. During an exchange libcurl hands header
 * lines and body pieces to two callbacks, which fill the same HttpReply through their user
 * pointer. On the socket the reading methods all come down to readSome, which also records in
 * closedByPeer_ that the peer has gone; once that is set, no further read is tried.
 */
#include "http_test_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

std::string HttpReply::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return "";
}

bool HttpReply::has(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; });
}

namespace {

size_t onBody(char* data, size_t size, size_t count, void* user) {
  static_cast<HttpReply*>(user)->body.append(data, size * count);
  return size * count;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* reply = static_cast<HttpReply*>(user);
  std::string line(data, size * count);
  const size_t colon = line.find(':');
  // The status line is tested before the colon, because its reason phrase may hold one too.
  // Libcurl also passes the blank line that ends the headers; it has no colon and is dropped.
  if (line.starts_with("HTTP/")) {
    reply->headers.clear();  // a new answer (after a 1xx)
  } else if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    reply->headers.emplace_back(std::move(name), std::move(value));
  }
  return size * count;
}

}  // namespace

HttpReply httpRequest(const std::string& url, const std::string& method, const std::vector<std::string>& headers) {
  HttpReply reply;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  // Proxy variables in the environment are overruled, so the request goes straight to the server.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  // As a custom method, HEAD would leave libcurl waiting for the body that Content-Length
  // announces.
  if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  const CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  } else {
    reply.error = curl_easy_strerror(rc);
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return reply;
}

RawConnection::RawConnection(uint16_t port, const std::string& source, int receiveBuffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The buffer size is set before connect because the TCP window scale is agreed in the handshake.
  if (fd_ >= 0 && receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  if (fd_ >= 0 && !source.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // A send may take only part of the bytes, so the loop goes on from done; MSG_NOSIGNAL turns a
    // closed peer into a false result instead of SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string RawConnection::readUntil(const std::string& needle, std::chrono::milliseconds bound) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + bound;
  // An empty needle would be found at once at position 0; here it means reading on to the close or
  // the bound.
  while (needle.empty() || out.find(needle) == std::string::npos) {
    // The bound covers all reads together: with 500 ms given and 200 ms used, the next read may
    // wait 300 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readSome(out, left)) break;
  }
  return out;
}

bool RawConnection::readSome(std::string& out, std::chrono::milliseconds bound) {
  if (fd_ < 0 || closedByPeer_) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(bound.count())) <= 0) return false;
  char buf[65536];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  // Zero is an orderly close and a negative result an error such as a reset; both count as closed.
  if (n <= 0) {
    closedByPeer_ = true;
    return false;
  }
  out.append(buf, static_cast<size_t>(n));
  return true;
}

std::string RawConnection::readUntilClosed(std::chrono::milliseconds bound) { return readUntil("", bound); }

bool RawConnection::waitClosed(std::chrono::milliseconds bound) {
  readUntilClosed(bound);
  return closedByPeer_;
}

void RawConnection::reset() {
  if (fd_ < 0) return;
  // Linger switched on with a time of zero makes close drop unsent data and send RST.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd_);
  fd_ = -1;
}
