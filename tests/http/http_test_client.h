// Test clients for the picture service: a libcurl exchange and a raw socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

struct HttpReply {
  long status = 0;                                           // 0 when the exchange failed
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  std::string error;  // curl's text when status is 0

  // The first header of that (lower-case) name, or "" when absent.
  [[nodiscard]] std::string header(const std::string& name) const;
  [[nodiscard]] bool has(const std::string& name) const;
};

// One request with libcurl; the path is sent as given (no dot-segment removal).
// `method` "HEAD" asks without a body; others are sent as given, letter case kept.
HttpReply httpRequest(const std::string& url, const std::string& method = "GET",
                      const std::vector<std::string>& headers = {});

// A raw TCP connection to 127.0.0.1:port, for requests curl will not send; from the
// loopback address `source` when given, with a receive buffer of `receiveBuffer` bytes
// when above 0.
class RawConnection {
 public:
  explicit RawConnection(uint16_t port, const std::string& source = "", int receiveBuffer = 0);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  [[nodiscard]] bool connected() const { return fd_ >= 0; }
  bool send(const std::string& bytes);
  // Reads until the peer closes or `bound` passes; returns what arrived.
  std::string readUntilClosed(std::chrono::milliseconds bound);
  // Reads until `needle` arrived, the peer closed, or `bound` passed.
  std::string readUntil(const std::string& needle, std::chrono::milliseconds bound);
  // Appends to `out` what one read brings within `bound`; false when nothing came (the
  // bound passed, or the peer closed).
  bool readSome(std::string& out, std::chrono::milliseconds bound);
  // True when the peer closed (or reset) the connection within `bound`.
  bool waitClosed(std::chrono::milliseconds bound);
  // Closes with a reset instead of the orderly close.
  void reset();

 private:
  int fd_ = -1;
  bool closedByPeer_ = false;
};
