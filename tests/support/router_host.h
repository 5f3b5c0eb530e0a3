// Test helpers for the listeners: a router served on free loopback ports by a
// few threads, and blocking clients (plain and TLS) that keep one connection
// for several requests. Tests of the whole host start it with TestHost
// (host_fixture.h).
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server/http/listener.h"
#include "server/http/router.h"

namespace kestov::http::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

// An answer as a client sees it.
struct Reply {
  unsigned status = 0;
  std::vector<Header> headers{};
  std::string body{};

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (beast::iequals(k, name)) return v;
    }
    return std::nullopt;
  }
};

// A request to send; Host defaults to 127.0.0.1:<port>.
struct Ask {
  std::string method = "GET";
  std::string target = "/";
  std::vector<Header> headers{};
  std::string body{};
  bool chunked = false;  // send the body with chunked transfer coding
};

// A server with its own io_context run by four threads and four event loops
// for its connections (two to a loop before the next takes any), on loopback ports that the system picks.
class RouterHost {
 public:
  explicit RouterHost(std::shared_ptr<Router> router, std::uint64_t max_body = MAX_BODY_BYTES)
      : server_(ioc_, loops_, std::move(router), max_body) {
    auto acceptor = listen_on(ioc_, "127.0.0.1", 0);
    if (!acceptor.ok()) throw std::runtime_error(acceptor.error());
    http_port_ = acceptor->local_endpoint().port();
    server_.serve_http(std::move(*acceptor));
    work_.emplace(net::make_work_guard(ioc_));
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }

  ~RouterHost() {
    server_.stop();
    work_.reset();
    for (auto& t : threads_) t.join();
    loops_.stop();
  }

  void serve_https(std::shared_ptr<net::ssl::context> tls) {
    auto acceptor = listen_on(ioc_, "127.0.0.1", 0);
    if (!acceptor.ok()) throw std::runtime_error(acceptor.error());
    https_port_ = acceptor->local_endpoint().port();
    server_.serve_https(std::move(*acceptor), std::move(tls));
  }

  std::uint16_t http_port() const { return http_port_; }
  std::uint16_t https_port() const { return https_port_; }
  Server& server() { return server_; }
  EventLoops& loops() { return loops_; }
  net::io_context& ioc() { return ioc_; }

  // Lets the io_context and the loops run out of work once stopped, so that the threads end.
  void release_work() { work_.reset(); }
  // Returns once nothing is left to run.
  void join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
    loops_.release();
  }

 private:
  // The loops go last: an accept still pending on ioc_ holds a socket of one of them.
  // Each takes two connections before the next does, so that a test's few
  // connections reach every loop.
  EventLoops loops_{4, 2};
  net::io_context ioc_;
  Server server_;
  std::uint16_t http_port_ = 0;
  std::uint16_t https_port_ = 0;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

inline bhttp::request<bhttp::string_body> make_request(const Ask& ask, std::uint16_t port) {
  bhttp::request<bhttp::string_body> req;
  req.method_string(ask.method);
  req.target(ask.target);
  req.version(11);
  bool has_host = false;
  for (const auto& [k, v] : ask.headers) {
    if (beast::iequals(k, "Host")) has_host = true;
    req.insert(k, v);
  }
  if (!has_host) req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  req.body() = ask.body;
  if (ask.chunked) {
    req.chunked(true);
  } else if (!ask.body.empty() || ask.method == "POST") {
    req.prepare_payload();
  }
  return req;
}

template <class Stream>
Reply exchange(Stream& stream, beast::flat_buffer& buffer, const Ask& ask, std::uint16_t port) {
  auto req = make_request(ask, port);
  bhttp::write(stream, req);
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(boost::none);
  if (ask.method == "HEAD") parser.skip(true);
  bhttp::read(stream, buffer, parser);
  auto& res = parser.get();
  Reply reply;
  reply.status = res.result_int();
  for (const auto& f : res) reply.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  reply.body = res.body();
  return reply;
}

// One plain connection to 127.0.0.1:port.
class Client {
 public:
  explicit Client(std::uint16_t port) : port_(port), socket_(ioc_) {
    socket_.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port));
  }
  Reply send(const Ask& ask) { return exchange(socket_, buffer_, ask, port_); }
  tcp::socket& socket() { return socket_; }
  std::uint16_t local_port() const { return socket_.local_endpoint().port(); }

  // Whether the server has closed the connection (reads EOF or a reset).
  bool closed_by_server() {
    char c;
    boost::system::error_code ec;
    socket_.read_some(net::buffer(&c, 1), ec);
    return ec == net::error::eof || ec == net::error::connection_reset;
  }

 private:
  std::uint16_t port_;
  net::io_context ioc_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// One request on a fresh connection.
inline Reply fetch(std::uint16_t port, const Ask& ask) { return Client(port).send(ask); }

// A gzip body inflated; throws when it is not gzip.
inline std::string gunzip(const std::string& data) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) throw std::runtime_error("inflateInit2");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char chunk[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      throw std::runtime_error("not gzip");
    }
    out.append(chunk, sizeof chunk - zs.avail_out);
  } while (rc != Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

// A self-signed P-256 certificate for IP 127.0.0.1 and its key, as PEM.
struct TestCert {
  std::string cert_pem;
  std::string key_pem;
};

inline std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

inline TestCert make_test_cert() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("loopback test"), -1, -1,
                             0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
  X509_add_ext(x, san, -1);
  X509_EXTENSION_free(san);
  X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
  X509_add_ext(x, bc, -1);
  X509_EXTENSION_free(bc);
  X509_sign(x, key, EVP_sha256());

  TestCert out;
  BIO* cb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, x);
  out.cert_pem = bio_text(cb);
  BIO_free(cb);
  BIO* kb = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.key_pem = bio_text(kb);
  BIO_free(kb);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

inline std::shared_ptr<net::ssl::context> server_tls(const TestCert& cert) {
  auto ctx = std::make_shared<net::ssl::context>(net::ssl::context::tls_server);
  ctx->use_certificate_chain(net::buffer(cert.cert_pem));
  ctx->use_private_key(net::buffer(cert.key_pem), net::ssl::context::pem);
  return ctx;
}

// One TLS connection to 127.0.0.1:port that trusts only `cert`.
class TlsClient {
 public:
  TlsClient(std::uint16_t port, const TestCert& cert) : port_(port), ctx_(net::ssl::context::tls_client) {
    ctx_.add_certificate_authority(net::buffer(cert.cert_pem));
    ctx_.set_verify_mode(net::ssl::verify_peer);
    ctx_.set_verify_callback(net::ssl::host_name_verification("127.0.0.1"));
    stream_.emplace(ioc_, ctx_);
    beast::get_lowest_layer(*stream_).connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port));
    stream_->handshake(net::ssl::stream_base::client);
  }
  Reply send(const Ask& ask) { return exchange(*stream_, buffer_, ask, port_); }

 private:
  std::uint16_t port_;
  net::io_context ioc_;
  net::ssl::context ctx_;
  std::optional<beast::ssl_stream<tcp::socket>> stream_;
  beast::flat_buffer buffer_;
};

// A handler that answers 200 with `text` as plain text.
inline Handler answer_text(std::string text) {
  return [text](Request&&, Respond respond) {
    Response res;
    res.headers.emplace_back("Content-Type", "text/plain");
    res.body = text;
    respond(std::move(res));
  };
}

}  // namespace kestov::http::testing
