#pragma once

// A loopback HTTPS server for tests: a throwaway CA and a certificate for
// 127.0.0.1 made with the openssl command, and a thread answering one
// connection at a time from a handler.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "helpers/temp_dir.hpp"

namespace test_support {

// A CA and a server certificate it signed, in a directory of their own.
class TestPki {
 public:
  TestPki() {
    const std::string d = dir_.path().string();
    const std::string cmd =
        "cd '" + d + "' && " +
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
        "-days 2 -subj '/CN=qc test ca' -addext basicConstraints=critical,CA:TRUE "
        "-addext keyUsage=critical,keyCertSign,cRLSign && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
        "-subj '/CN=127.0.0.1' && "
        "printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' > ext && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext "
        "-out server.pem";
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("openssl failed");
  }
  std::filesystem::path ca() const { return dir_ / "ca.pem"; }
  std::filesystem::path cert() const { return dir_ / "server.pem"; }
  std::filesystem::path key() const { return dir_ / "server.key"; }

 private:
  TempDir dir_;
};

struct HttpResponse {
  HttpResponse(int s = 200, std::vector<std::pair<std::string, std::string>> h = {}, std::string b = {},
               std::optional<std::uint64_t> length = std::nullopt)
      : status(s), headers(std::move(h)), body(std::move(b)), content_length(length) {}
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Announced instead of the body's own length.
  std::optional<std::uint64_t> content_length;
  // Sends half the body, then holds the connection until the server stops.
  bool stall = false;
};

class HttpsServer {
 public:
  using Handler = std::function<HttpResponse(const std::string& path)>;

  HttpsServer(const TestPki& pki, Handler handler) : handler_(std::move(handler)) {
    ::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the test
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, pki.cert().c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, pki.key().c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("tls setup failed");
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("listen failed");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~HttpsServer() {
    const std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    thread_.join();
    ::close(stop_fd_);
    ::close(listener_);
    SSL_CTX_free(ctx_);
  }
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> paths() const {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  // Whether the destructor asked the server to stop; with `wait`, blocks until it does.
  bool stopping(bool wait) const {
    pollfd p{stop_fd_, POLLIN, 0};
    return ::poll(&p, 1, wait ? -1 : 0) > 0;
  }

  void loop() {
    while (!stopping(false)) {
      pollfd p[2] = {{listener_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (::poll(p, 2, -1) <= 0 || !(p[0].revents & POLLIN)) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      serve(fd);
      ::close(fd);
    }
  }

  void serve(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      const auto sp1 = request.find(' ');
      const auto sp2 = request.find(' ', sp1 + 1);
      if (sp1 != std::string::npos && sp2 != std::string::npos) {
        const std::string path = request.substr(sp1 + 1, sp2 - sp1 - 1);
        {
          std::lock_guard lock(mu_);
          paths_.push_back(path);
        }
        respond(ssl, handler_(path));
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  }

  void respond(SSL* ssl, const HttpResponse& r) {
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nConnection: close\r\n";
    head += "Content-Length: " + std::to_string(r.content_length.value_or(r.body.size())) + "\r\n";
    for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
    head += "\r\n";
    const std::string_view body = r.stall ? std::string_view(r.body).substr(0, r.body.size() / 2) : r.body;
    const std::string out = head + std::string(body);
    if (SSL_write(ssl, out.data(), static_cast<int>(out.size())) <= 0) return;
    // A stalled answer holds the connection open until the server stops.
    if (r.stall) stopping(true);
  }

  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  // Readable once the server is to stop; it wakes the accept loop and a stalled answer.
  int stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  mutable std::mutex mu_;
  std::vector<std::string> paths_;
  std::thread thread_;
};

}  // namespace test_support
