#include "server/http/listener.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/http/compress.h"
#include "server/http/websocket_upgrade.h"
#include "core/util/text.h"

namespace kestov::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// After a 413 the rest of an oversized body is read and dropped for at most
// this long, so that closing the socket with unread data (a TCP reset) does
// not destroy the answer before the client has read it.
constexpr std::chrono::seconds LINGER_TIMEOUT{2};
// A client that does not answer our TLS close_notify is not waited for long.
constexpr std::chrono::seconds TLS_SHUTDOWN_TIMEOUT{5};
// After a failed accept (e.g. out of descriptors) wait before the next, rather than spin.
constexpr std::chrono::milliseconds ACCEPT_RETRY_DELAY{100};

constexpr std::string_view CONTINUE_100 = "HTTP/1.1 100 Continue\r\n\r\n";

// A response body read from an open descriptor with pread, one piece at a
// time, so a large file never sits in memory. The descriptor belongs to the
// BodyFile the session holds until the answer is sent.
struct FileSource {
  struct value_type {
    int fd = -1;
    std::uint64_t size = 0;
  };
  static std::uint64_t size(const value_type& v) { return v.size; }

  class writer {
   public:
    using const_buffers_type = net::const_buffer;
    // Read per piece: large enough for few system calls, small beside the
    // memory a connection may cost.
    static constexpr std::size_t PIECE_BYTES = 64 * 1024;

    template <bool isRequest, class Fields>
    writer(const bhttp::header<isRequest, Fields>&, const value_type& v) : v_(v), piece_(PIECE_BYTES) {}
    void init(error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(error_code& ec) {
      ec = {};
      if (offset_ >= v_.size) return boost::none;
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece_.size(), v_.size - offset_));
      const ssize_t n = ::pread(v_.fd, piece_.data(), want, static_cast<off_t>(offset_));
      if (n <= 0) {
        ec = n == 0 ? error_code(net::error::eof) : error_code(errno, boost::system::system_category());
        return boost::none;
      }
      offset_ += static_cast<std::uint64_t>(n);
      return std::make_pair(net::const_buffer(piece_.data(), static_cast<std::size_t>(n)), offset_ < v_.size);
    }

   private:
    value_type v_;
    std::uint64_t offset_ = 0;
    std::vector<char> piece_;
  };
};

// A response body held in memory: the answer's own text, or bytes kept
// elsewhere for longer than the connection (Response::kept_body), sent as
// they lie.
struct TextBody {
  std::string owned;
  std::string_view kept;
  std::shared_ptr<const SharedText> kept_owner;  // holds `kept` when set
  std::string_view bytes() const { return kept.empty() ? std::string_view(owned) : kept; }
  void clear() {
    owned.clear();
    kept = {};
    kept_owner.reset();
  }
};

// What Server::stop reaches: the listeners and the open connections.
class Stoppable {
 public:
  virtual ~Stoppable() = default;
  virtual void shutdown() = 0;
};
bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (ascii_iequals(item, token)) return true;
  }
  return false;
}

// Header text with line breaks replaced, so that no value can start a header of its own.
std::string header_safe(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

// The header block of an answer held in memory, as Beast's serializer writes
// it: the status line, the fields in order (a name given twice kept
// together), "Connection: close" when the connection ends after it, and the
// body's length unless the status has no body.
void write_head(std::string& out, unsigned status, const std::vector<Header>& fields, bool keep_alive,
                std::optional<std::uint64_t> length) {
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  const auto same_name = [&](std::size_t a, std::size_t b) { return ascii_iequals(fields[a].first, fields[b].first); };
  for (std::size_t i = 0; i < fields.size(); ++i) {
    bool written = false;  // with an earlier field of its name
    for (std::size_t j = 0; j < i && !written; ++j) written = same_name(j, i);
    if (written) continue;
    for (std::size_t j = i; j < fields.size(); ++j) {
      if (j != i && !same_name(j, i)) continue;
      out += fields[j].first;
      out += ": ";
      out += fields[j].second;
      out += "\r\n";
    }
  }
  if (!keep_alive) out += "Connection: close\r\n";
  if (length) {
    out += "Content-Length: ";
    out += std::to_string(*length);
    out += "\r\n";
  }
  out += "\r\n";
}

// The request as handlers see it; the body is moved out of `breq`.
Request to_request(BeastRequest& breq, const std::string& peer_ip, std::uint16_t peer_port, bool secure) {
  Request req;
  req.method = std::string(breq.method_string());
  req.target = std::string(breq.target());
  std::size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  for (const auto& field : breq) req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  req.body = std::move(breq.body());
  req.peer_ip = peer_ip;
  req.peer_port = peer_port;
  req.secure = secure;
  return req;
}

}  // namespace

struct Server::Core {
  EventLoops* loops = nullptr;  // outlives the Server
  std::shared_ptr<Router> router;
  std::uint64_t max_body_bytes = MAX_BODY_BYTES;
  ConnectionCounter connections{caps_for_this_process()};
  std::atomic<std::int64_t> transfer_grace_ms{std::chrono::milliseconds(TRANSFER_GRACE).count()};

  // Each route bounds the body it reads (the router knows its limit).
  std::uint64_t body_limit_for(Router::View& view, std::string_view method, std::string_view target) const {
    return std::min(router->body_limit(view, method, target), max_body_bytes);
  }

  std::mutex mutex;
  bool stopped = false;
  std::unordered_map<const Stoppable*, std::weak_ptr<Stoppable>> members;

  // Registers `member` for stop(); false (and nothing registered) once stopped.
  bool enroll(const std::shared_ptr<Stoppable>& member) {
    std::lock_guard lock(mutex);
    if (stopped) return false;
    members.emplace(member.get(), member);
    return true;
  }
  void leave(const Stoppable* member) {
    std::lock_guard lock(mutex);
    members.erase(member);
  }
  void stop() {
    std::vector<std::shared_ptr<Stoppable>> live;
    {
      std::lock_guard lock(mutex);
      stopped = true;
      for (auto& [ptr, weak] : members) {
        if (auto m = weak.lock()) live.push_back(std::move(m));
      }
    }
    for (auto& m : live) m->shutdown();
  }
};

namespace {

using Core = Server::Core;

// One accepted connection. All its work runs on its event loop, one thread;
// only the Respond of a request is called from elsewhere, and it posts back
// to that loop.
template <class Stream>
class Session : public Stoppable, public std::enable_shared_from_this<Session<Stream>> {
  static constexpr bool TLS = std::is_same_v<Stream, TlsStream>;

 public:
  // `loop_place` is the connection's place on its loop (EventLoops::pick).
  Session(tcp::socket&& socket, std::shared_ptr<Core> core, std::shared_ptr<ssl::context> tls,
          std::shared_ptr<void> loop_place)
      : loop_(socket.get_executor()), stream_(make_stream(std::move(socket), tls)), core_(std::move(core)),
        tls_(std::move(tls)), loop_place_(std::move(loop_place)) {}

  ~Session() override { core_->leave(this); }

  // `peer` is the connection's remote end as accepted.
  void start(tcp::endpoint peer) {
    auto address = peer.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
      address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
    }
    peer_ip_ = address.to_string();
    peer_port_ = peer.port();
    admission_ = core_->connections.admit(peer_ip_);
    if (admission_ == Admission::Refused) return;  // over the caps: the connection just closes
    // Given back when the connection closes, here or, after an upgrade, in
    // the code that serves its WebSocket.
    place_ = std::shared_ptr<void>(nullptr, [core = core_, ip = peer_ip_, admission = admission_,
                                             loop_place = loop_place_](void*) {
      core->connections.release(ip, admission);
    });
    if (!core_->enroll(this->shared_from_this())) return;  // stopping: the connection just closes
    net::dispatch(loop_, beast::bind_front_handler(&Session::on_start, this->shared_from_this()));
  }

  void shutdown() override {
    net::post(loop_, [self = this->shared_from_this()] {
      if (self->handed_over_) return;
      self->closing_ = true;
      beast::get_lowest_layer(self->stream_).close();
    });
  }

 private:
  static Stream make_stream(tcp::socket&& socket, const std::shared_ptr<ssl::context>& tls) {
    if constexpr (TLS) {
      return Stream(beast::tcp_stream(std::move(socket)), *tls);
    } else {
      return Stream(std::move(socket));
    }
  }

  void on_start() {
    if constexpr (TLS) {
      beast::get_lowest_layer(stream_).expires_after(HANDSHAKE_TIMEOUT);
      stream_.async_handshake(ssl::stream_base::server,
                              beast::bind_front_handler(&Session::on_handshake, this->shared_from_this()));
    } else {
      do_read();
    }
  }

  void on_handshake(error_code ec) {
    if (ec) return;  // a failed handshake ends this connection only
    do_read();
  }

  void do_read() {
    if (closing_) return;
    parser_.emplace();
    // Longer bodies are refused with 413 before any handler sees them; the
    // route's own limit is set once the header tells which route it is.
    parser_->body_limit(core_->max_body_bytes);
    parser_->header_limit(HEADER_LIMIT);
    consumed_ = 0;
    if (buffer_.size() == 0 && buffer_.capacity() > KEPT_BUFFER_BYTES) buffer_.shrink_to_fit();
    // One deadline for the whole header, however it is split.
    beast::get_lowest_layer(stream_).expires_after(IDLE_TIMEOUT);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             beast::bind_front_handler(&Session::on_header, this->shared_from_this()));
  }

  // Handles the read errors that get an answer; true when `ec` was one.
  bool answer_read_error(error_code ec) {
    if (ec == bhttp::error::body_limit) {
      answer_and_close(core_->router->body_too_large(), /*linger=*/true);
      return true;
    }
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      answer_and_close(text_response(431, "request header fields too large"), /*linger=*/true);
      return true;
    }
    // Malformed requests; a client that went away mid-request is not answered.
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
        ec != bhttp::error::partial_message && ec != bhttp::error::end_of_stream) {
      answer_and_close(text_response(400, "bad request"), /*linger=*/true);
      return true;
    }
    return false;
  }

  void on_header(error_code ec, std::size_t bytes) {
    if (ec == bhttp::error::end_of_stream) return do_close();
    if (answer_read_error(ec)) return;
    if (ec) return;  // timeout, reset, TLS truncation: the connection ends
    consumed_ += bytes;

    const auto& head = parser_->get();
    // Without one Host a request cannot be told apart from one meant for
    // another site; with both lengths a proxy in front and this server could
    // disagree on where the body ends.
    if (head.version() >= 11 && head.count(bhttp::field::host) != 1) {
      return answer_and_close(text_response(400, "bad request: one Host header is required"), /*linger=*/true);
    }
    if (head.count(bhttp::field::content_length) != 0 && head.count(bhttp::field::transfer_encoding) != 0) {
      return answer_and_close(text_response(400, "bad request: Content-Length beside Transfer-Encoding"),
                              /*linger=*/true);
    }
    const std::string_view method(head.method_string().data(), head.method_string().size());
    const std::string_view target(head.target().data(), head.target().size());
    if (admission_ == Admission::Reserved && !is_loopback_peer(peer_ip_) &&
        target.substr(0, target.find('?')) != HEALTH_PATH) {
      Response busy = text_response(503, "the host has too many connections: try again shortly");
      busy.headers.emplace_back("Retry-After", "5");
      return answer_and_close(std::move(busy), /*linger=*/true);
    }
    body_limit_ = core_->body_limit_for(view_, method, target);
    if (auto length = parser_->content_length(); length && *length > body_limit_) {
      return answer_and_close(core_->router->body_too_large(), /*linger=*/true);
    }
    parser_->body_limit(body_limit_);
    if (auto length = parser_->content_length(); length && *length > buffer_.capacity()) {
      // Read the body in large pieces rather than at the header's size.
      buffer_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, BODY_PIECE_BYTES)));
    }
    body_started_ = std::chrono::steady_clock::now();

    auto expect = parser_->get()[bhttp::field::expect];
    if (!parser_->is_done() && ascii_iequals(expect, "100-continue")) {
      beast::get_lowest_layer(stream_).expires_after(IDLE_TIMEOUT);
      net::async_write(stream_, net::buffer(CONTINUE_100.data(), CONTINUE_100.size()),
                       beast::bind_front_handler(&Session::on_continue_sent, this->shared_from_this()));
      return;
    }
    read_body();
  }

  void on_continue_sent(error_code ec, std::size_t) {
    if (ec) return;
    read_body();
  }

  // Reads the body piece by piece. The deadline grows only by the time the
  // bytes received so far may take at the minimum rate, so a dribbling
  // client runs out of it.
  void read_body() {
    if (parser_->is_done()) return on_request();
    beast::get_lowest_layer(stream_).expires_at(transfer_deadline(body_started_, consumed_));
    bhttp::async_read_some(stream_, buffer_, *parser_,
                           beast::bind_front_handler(&Session::on_body, this->shared_from_this()));
  }

  void on_body(error_code ec, std::size_t bytes) {
    if (answer_read_error(ec)) return;
    if (ec) return;
    consumed_ += bytes;
    // Every byte read for one request is bounded, the chunk framing included.
    if (consumed_ > body_limit_ + HEADER_LIMIT + FRAMING_ALLOWANCE) {
      return answer_and_close(text_response(413, "request too large"), /*linger=*/true);
    }
    read_body();
  }

  std::chrono::steady_clock::time_point transfer_deadline(std::chrono::steady_clock::time_point start,
                                                          std::uint64_t bytes) const {
    return start + std::chrono::milliseconds(core_->transfer_grace_ms.load()) +
           std::chrono::milliseconds(bytes * 1000 / MIN_TRANSFER_RATE);
  }

  void on_request() {
    beast::get_lowest_layer(stream_).expires_never();
    BeastRequest breq = parser_->release();
    parser_.reset();
    Request req = to_request(breq, peer_ip_, peer_port_, TLS);
    head_ = breq.method() == bhttp::verb::head;
    version_ = breq.version();
    keep_alive_ = breq.keep_alive();
    if (auto ae = req.header("Accept-Encoding")) {
      accept_encoding_ = std::string(*ae);
    } else {
      accept_encoding_.reset();
    }

    if (beast::websocket::is_upgrade(breq)) {
      if (auto ws = core_->router->websocket_handler(view_, req.path)) {
        if (auto refusal = core_->router->refuse_foreign(view_, req, OriginPolicy::kWrite)) {
          keep_alive_ = false;
          pack(*refusal, accept_encoding_);
          return send_response(std::move(*refusal));
        }
        return hand_over(*ws, std::move(breq), std::move(req));
      }
    }

    auto once = std::make_shared<std::atomic<bool>>(false);
    // The answer is compressed on the thread that gives it: packing a large
    // answer on the loop would hold every other connection of the loop.
    Respond respond = [self = this->shared_from_this(), once, accept = accept_encoding_](Response res) {
      if (once->exchange(true)) return;
      pack(res, accept);
      // An answer given by the handler itself is sent once it returns.
      if (self->on_loop_thread() && self->handling_) {
        self->given_.emplace(std::move(res));
        return;
      }
      net::post(self->loop_, [self, res = std::move(res)]() mutable { self->send_response(std::move(res)); });
    };
    gone_ = std::make_shared<std::atomic<bool>>(false);
    req.client_gone = gone_;
    req.on_own_loop = [loop = loop_](std::function<void()> task) { net::post(loop, std::move(task)); };
    answering_ = true;
    handling_ = true;
    try {
      core_->router->handle(view_, std::move(req), respond);
    } catch (...) {
      respond(text_response(500, "internal server error"));
    }
    handling_ = false;
    if (given_) {
      Response res = std::move(*given_);
      given_.reset();
      return send_response(std::move(res));
    }
    // Queued behind an answer given from elsewhere before this point, which
    // then needs no watching.
    net::post(loop_, [weak = std::weak_ptr<Session>(this->shared_from_this())] {
      if (auto self = weak.lock(); self && self->answering_) self->watch_client();
    });
  }

  // While the answer is being made, keep one read open on the connection: a
  // client that closes or resets it is marked gone (a write it asked for and
  // that has not started is then dropped); bytes of a next request wait in
  // the buffer. The read holds the session weakly, so that a handler that
  // drops its Respond still ends the connection.
  void watch_client() {
    if (watching_ || buffer_.size() >= READ_BUFFER_LIMIT) return;
    watching_ = true;
    beast::get_lowest_layer(stream_).expires_never();
    auto space = buffer_.prepare(std::min<std::size_t>(WATCH_PIECE_BYTES, READ_BUFFER_LIMIT - buffer_.size()));
    std::weak_ptr<Session> weak = this->shared_from_this();
    stream_.async_read_some(space, net::bind_executor(loop_, [weak](error_code ec, std::size_t bytes) {
                              if (auto self = weak.lock()) self->on_watch(ec, bytes);
                            }));
  }

  void on_watch(error_code ec, std::size_t bytes) {
    auto hold = this->shared_from_this();
    keeper_.cancel();
    watching_ = false;
    buffer_.commit(bytes);
    if (ec && ec != net::error::operation_aborted) {
      gone_->store(true, std::memory_order_release);
      client_gone_ = true;
    }
    if (after_watch_) {
      auto next = std::exchange(after_watch_, nullptr);
      return (this->*next)();
    }
    if (answering_ && !client_gone_) watch_client();
  }

  // Runs `next` now, or once the watching read has been called off.
  void after_answer(void (Session::*next)()) {
    if (!watching_) return (this->*next)();
    after_watch_ = next;
    // The watching read holds the session only weakly: a wait that never
    // ends keeps it until the read comes back. The wait belongs to the io
    // context, so a context that is stopped and destroyed first still frees
    // the session (a member holding it would keep it for ever).
    keeper_.expires_at(std::chrono::steady_clock::time_point::max());
    keeper_.async_wait([self = this->shared_from_this()](error_code) {});
    error_code ignored;
    beast::get_lowest_layer(stream_).socket().cancel(ignored);
  }

  void hand_over(const WebSocketHandler& handler, BeastRequest&& breq, Request&& req) {
    handed_over_ = true;
    core_->leave(this);
    WebSocketUpgrade up{std::variant<PlainStream, TlsStream>(std::in_place_type<Stream>, std::move(stream_)),
                        std::move(breq), std::move(req), tls_, std::move(place_)};
    try {
      handler(std::move(up));
    } catch (...) {
      // The connection belonged to the handler; whatever it left is closed with it.
    }
  }

  // Compresses `res` when the request accepts gzip and the answer qualifies
  // (compress.h); a file answer is sent as it lies.
  static void pack(Response& res, const std::optional<std::string>& accept_encoding) {
    if (res.file || res.stream) return;
    try {
      compress_response(res, accept_encoding ? std::optional<std::string_view>(*accept_encoding) : std::nullopt);
    } catch (...) {
      // Not compressing is always a valid answer.
    }
  }

  void answer_and_close(Response res, bool linger) {
    keep_alive_ = false;
    linger_ = linger;
    accept_encoding_.reset();
    head_ = false;
    send_response(std::move(res));
  }

  void send_response(Response res) {
    answering_ = false;
    const unsigned status = res.status >= 200 && res.status <= 999 ? res.status : 500;
    std::vector<Header> fields;
    fields.reserve(res.headers.size());
    for (auto& [name, value] : res.headers) {
      if (name.empty() || ascii_iequals(name, "Content-Length") || ascii_iequals(name, "Transfer-Encoding")) continue;
      if (ascii_iequals(name, "Connection")) {
        if (has_token(value, "close")) keep_alive_ = false;
        continue;
      }
      fields.emplace_back(header_safe(name), header_safe(value));
    }
    if (res.file || res.stream) {
      bhttp::response_header<> head;
      head.version(11);
      head.result(status);
      for (auto& [name, value] : fields) head.insert(name, value);
      if (res.file) return send_file(std::move(head), std::move(res.file));
      return send_stream(std::move(head), std::move(res.stream));
    }
    // An answer held in memory goes out as its header block and its bytes
    // in one gathered write.
    const bool bodiless = status == 204 || status == 304;
    if (!bodiless) {
      held_body_.owned = std::move(res.body);
      held_body_.kept = res.kept_body;
      held_body_.kept_owner = std::move(res.shared_body);
    }
    held_head_.clear();
    held_sent_ = 0;
    write_head(held_head_, status, fields, keep_alive_,
               bodiless ? std::nullopt : std::optional<std::uint64_t>(held_body_.bytes().size()));
    // A HEAD answer carries the headers of the GET answer and no body.
    if (head_) held_body_.clear();
    start_transfer(held_head_.size() + held_body_.bytes().size());
  }

  // A body read from an open file as the connection takes it.
  void send_file(bhttp::response_header<>&& head, std::shared_ptr<BodyFile> file) {
    file_res_.emplace(std::move(head));
    file_res_->keep_alive(keep_alive_);
    file_res_->content_length(file->size());
    file_ = std::move(file);
    file_res_->body() = FileSource::value_type{file_->fd(), file_->size()};
    file_sr_.emplace(*file_res_);
    // A HEAD answer carries the headers of the GET answer and no body.
    if (head_) file_sr_->split(true);
    start_transfer(head_ ? 0 : file_->size());
  }

  // A body sent piece by piece as it is written, each piece as one chunk.
  void send_stream(bhttp::response_header<>&& head, std::shared_ptr<TextStream> text) {
    // HTTP/1.0 knows no chunks: there the body ends where the connection does.
    if (version_ < 11) keep_alive_ = false;
    stream_res_.emplace(std::move(head));
    stream_res_->keep_alive(keep_alive_);
    stream_res_->chunked(version_ >= 11);
    stream_res_->body().data = nullptr;
    stream_res_->body().more = true;
    text_ = std::move(text);
    text_over_ = text_failed_ = false;
    stream_sr_.emplace(*stream_res_);
    beast::get_lowest_layer(stream_).expires_at(transfer_deadline(std::chrono::steady_clock::now(), 0));
    bhttp::async_write_header(stream_, *stream_sr_,
                              beast::bind_front_handler(&Session::on_stream_write, this->shared_from_this()));
  }

  // Writes the next piece of the text, or its end once it is over, or waits
  // for the next piece. Each piece has a deadline by its size; the wait for
  // the text's writer (a call of this server, which always ends its text)
  // has none.
  void write_stream_piece() {
    if (text_waiting_.empty() && !text_over_) {
      TextStream::Taken taken = text_->take([self = this->shared_from_this()] {
        net::post(self->loop_, [self] { self->write_stream_piece(); });
      });
      for (std::string& piece : taken.pieces) {
        // An empty chunk would end the body.
        if (!piece.empty()) text_waiting_.push_back(std::move(piece));
      }
      text_over_ = taken.over;
      text_failed_ = taken.failed;
      if (text_waiting_.empty() && !text_over_) {
        beast::get_lowest_layer(stream_).expires_never();
        return;
      }
    }
    auto& body = stream_res_->body();
    if (!text_waiting_.empty()) {
      text_piece_ = std::move(text_waiting_.front());
      text_waiting_.pop_front();
      body.data = text_piece_.data();
      body.size = text_piece_.size();
      body.more = true;
    } else if (text_failed_) {
      // Cut short without the last chunk: the client never takes what came
      // for a whole answer.
      end_stream();
      return after_answer(&Session::end);
    } else {
      body.data = nullptr;
      body.size = 0;
      body.more = false;
    }
    beast::get_lowest_layer(stream_).expires_at(transfer_deadline(std::chrono::steady_clock::now(), body.size));
    bhttp::async_write(stream_, *stream_sr_, beast::bind_front_handler(&Session::on_stream_write, this->shared_from_this()));
  }

  void on_stream_write(error_code ec, std::size_t) {
    // The serializer stops for the next piece once it has sent the last.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) return;
    text_piece_ = std::string();
    if (!head_ && !stream_sr_->is_done()) return write_stream_piece();
    end_stream();
    answer_sent();
  }

  void end_stream() {
    stream_sr_.reset();
    stream_res_.reset();
    text_.reset();
    text_waiting_.clear();
    text_piece_ = std::string();
  }

  // One deadline for the whole answer, by its size, however it is cut.
  void start_transfer(std::uint64_t bytes) {
    beast::get_lowest_layer(stream_).expires_at(transfer_deadline(std::chrono::steady_clock::now(), bytes));
    do_write();
  }

  void do_write() {
    if (file_sr_) {
      if (head_) {
        return bhttp::async_write_header(stream_, *file_sr_,
                                         beast::bind_front_handler(&Session::on_write, this->shared_from_this()));
      }
      return bhttp::async_write_some(stream_, *file_sr_,
                                     beast::bind_front_handler(&Session::on_write, this->shared_from_this()));
    }
    // What is left of the header block and of the body.
    const std::string_view head = std::string_view(held_head_).substr(std::min(held_sent_, held_head_.size()));
    const std::string_view body =
        held_body_.bytes().substr(held_sent_ > held_head_.size() ? held_sent_ - held_head_.size() : 0);
    // The first piece is never empty: a TLS stream writes from the first
    // piece only, and would write nothing.
    std::array<net::const_buffer, 2> pieces{net::buffer(head.data(), head.size()),
                                            net::buffer(body.data(), body.size())};
    if (head.empty()) pieces = {pieces[1], net::const_buffer()};
    stream_.async_write_some(pieces, beast::bind_front_handler(&Session::on_write, this->shared_from_this()));
  }

  void on_write(error_code ec, std::size_t bytes) {
    if (ec) return;
    if (file_sr_) {
      if (!head_ && !file_sr_->is_done()) return do_write();
      file_sr_.reset();
      file_res_.reset();
      file_.reset();
    } else {
      if (bytes == 0) return end();  // a stream that takes nothing would be asked for ever
      held_sent_ += bytes;
      if (held_sent_ < held_head_.size() + held_body_.bytes().size()) return do_write();
      held_body_.clear();
    }
    answer_sent();
  }

  // After the whole answer has gone: what comes next on the connection.
  void answer_sent() {
    if (client_gone_) return after_answer(&Session::end);
    if (linger_) return after_answer(&Session::linger);
    if (!keep_alive_) return after_answer(&Session::do_close);
    after_answer(&Session::do_read);
  }

  void end() {
    error_code ignored;
    beast::get_lowest_layer(stream_).socket().close(ignored);
  }

  void linger() {
    if constexpr (!TLS) {
      error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
    beast::get_lowest_layer(stream_).expires_after(LINGER_TIMEOUT);
    drain();
  }

  void drain() {
    scratch_.resize(64 * 1024);
    stream_.async_read_some(net::buffer(scratch_), [self = this->shared_from_this()](error_code ec, std::size_t) {
      if (!ec) self->drain();
    });
  }

  void do_close() {
    if constexpr (TLS) {
      beast::get_lowest_layer(stream_).expires_after(TLS_SHUTDOWN_TIMEOUT);
      stream_.async_shutdown([self = this->shared_from_this()](error_code) {});
    } else {
      error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
  }

  net::any_io_executor loop_;  // the connection's event loop
  Stream stream_;
  std::shared_ptr<Core> core_;
  std::shared_ptr<ssl::context> tls_;
  std::string peer_ip_;
  std::uint16_t peer_port_ = 0;
  Admission admission_ = Admission::Refused;
  std::shared_ptr<void> loop_place_;  // this connection's place on its loop
  std::shared_ptr<void> place_;       // its place in the caps, and on its loop
  Router::View view_;            // the routes as this connection last read them

  // Piece sizes: a body is read up to this much at a time; the watching
  // read asks for less; a buffer grown by an upload is given back above kKept.
  static constexpr std::size_t BODY_PIECE_BYTES = 64 * 1024;
  static constexpr std::size_t WATCH_PIECE_BYTES = 4 * 1024;
  static constexpr std::size_t KEPT_BUFFER_BYTES = 16 * 1024;

  beast::flat_buffer buffer_{READ_BUFFER_LIMIT};
  std::optional<bhttp::request_parser<RequestBody>> parser_;
  std::uint64_t body_limit_ = 0;
  std::uint64_t consumed_ = 0;  // bytes of this request parsed so far
  std::chrono::steady_clock::time_point body_started_;

  // The client watch while a handler works.
  std::shared_ptr<std::atomic<bool>> gone_;
  bool answering_ = false;
  // While the router's handler runs on this loop; an answer it gives then
  // waits in `given_` until it returns.
  bool handling_ = false;
  std::optional<Response> given_;
  bool on_loop_thread() const {
    const auto* loop = loop_.target<net::io_context::executor_type>();
    return loop != nullptr && loop->running_in_this_thread();
  }
  bool watching_ = false;
  bool client_gone_ = false;
  void (Session::*after_watch_)() = nullptr;
  net::steady_timer keeper_{loop_};

  // The request being answered.
  bool head_ = false;
  unsigned version_ = 11;  // the request's HTTP version: 10 or 11
  bool keep_alive_ = true;
  bool linger_ = false;
  std::optional<std::string> accept_encoding_;
  // An answer held in memory: its header block and its body.
  std::string held_head_;
  TextBody held_body_;
  std::size_t held_sent_ = 0;  // bytes of both gone out so far
  // A file answer instead: the file stays open until it is sent.
  std::optional<bhttp::response<FileSource>> file_res_;
  std::optional<bhttp::response_serializer<FileSource>> file_sr_;
  // The answer sent as it is written, and what of its text has come and not
  // yet gone out.
  std::optional<bhttp::response<bhttp::buffer_body>> stream_res_;
  std::optional<bhttp::response_serializer<bhttp::buffer_body>> stream_sr_;
  std::shared_ptr<TextStream> text_;
  std::deque<std::string> text_waiting_;
  std::string text_piece_;  // the piece being written
  bool text_over_ = false, text_failed_ = false;
  std::shared_ptr<BodyFile> file_;

  std::vector<char> scratch_;
  bool closing_ = false;
  bool handed_over_ = false;
};

// Accepts connections on one listening socket until shut down.
class Listener : public Stoppable, public std::enable_shared_from_this<Listener> {
 public:
  Listener(net::io_context& ioc, tcp::acceptor&& acceptor, std::shared_ptr<Core> core,
           std::shared_ptr<ssl::context> tls)
      : ioc_(ioc), strand_(net::make_strand(ioc)), acceptor_(std::move(acceptor)), fd_(acceptor_.native_handle()),
        retry_(strand_), core_(std::move(core)), tls_(std::move(tls)) {}

  ~Listener() override { core_->leave(this); }

  void start() {
    if (!core_->enroll(shared_from_this())) {
      error_code ignored;
      acceptor_.close(ignored);
      return;
    }
    net::dispatch(strand_, beast::bind_front_handler(&Listener::do_accept, shared_from_this()));
  }

  void shutdown() override {
    // The port refuses new connections from now on, even when the loops stop
    // before the close below has run: the kernel stops listening on a socket
    // shut for reading, and that touches nothing the loop owns. The
    // descriptor is only closed on the strand, so it is still this socket's.
    ::shutdown(fd_, SHUT_RD);
    net::post(strand_, [self = shared_from_this()] {
      error_code ignored;
      self->acceptor_.close(ignored);
      self->retry_.cancel();
    });
  }

 private:
  void do_accept() {
    if (!acceptor_.is_open()) return;
    // Each connection lives on one event loop, which holds its place.
    LoopPick pick = core_->loops->pick();
    loop_place_ = std::move(pick.place);
    acceptor_.async_accept(pick.io,
                           net::bind_executor(strand_, beast::bind_front_handler(&Listener::on_accept, shared_from_this())));
  }

  void on_accept(error_code ec, tcp::socket socket) {
    if (!acceptor_.is_open()) return;
    if (ec) {
      retry_.expires_after(ACCEPT_RETRY_DELAY);
      retry_.async_wait([self = shared_from_this()](error_code wait_ec) {
        if (!wait_ec) self->do_accept();
      });
      return;
    }
    // Answers and their pieces go out as soon as they are written, not held
    // back for the client's acknowledgement of the one before.
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    error_code peer_ec;
    tcp::endpoint peer = socket.remote_endpoint(peer_ec);
    if (!peer_ec) {
      if (tls_) {
        std::make_shared<Session<TlsStream>>(std::move(socket), core_, tls_, std::move(loop_place_))->start(peer);
      } else {
        std::make_shared<Session<PlainStream>>(std::move(socket), core_, nullptr, std::move(loop_place_))->start(peer);
      }
    }
    do_accept();
  }

  net::io_context& ioc_;
  net::strand<net::io_context::executor_type> strand_;
  tcp::acceptor acceptor_;
  const int fd_;  // the acceptor's descriptor, for shutdown() from any thread
  net::steady_timer retry_;
  std::shared_ptr<Core> core_;
  std::shared_ptr<ssl::context> tls_;
  std::shared_ptr<void> loop_place_;  // of the connection being accepted
};

}  // namespace

Result<tcp::acceptor> adopt_acceptor(net::io_context& ioc, int fd) {
  tcp::acceptor acceptor(ioc);
  error_code ec;
  acceptor.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return Error{ec.message()};
  }
  return acceptor;
}

Result<tcp::acceptor> listen_on(net::io_context& ioc, std::string_view address, std::uint16_t port) {
  error_code ec;
  auto ip = net::ip::make_address_v4(std::string(address), ec);
  if (ec) return Error{ec.message()};
  tcp::endpoint endpoint(ip, port);
  tcp::acceptor acceptor(ioc);
  if (acceptor.open(endpoint.protocol(), ec); ec) return Error{ec.message()};
  if (acceptor.set_option(net::socket_base::reuse_address(true), ec); ec) return Error{ec.message()};
  if (acceptor.bind(endpoint, ec); ec) return Error{ec.message()};
  if (acceptor.listen(net::socket_base::max_listen_connections, ec); ec) return Error{ec.message()};
  return acceptor;
}

Server::Server(net::io_context& ioc, EventLoops& loops, std::shared_ptr<Router> router, std::uint64_t max_body_bytes)
    : ioc_(ioc), core_(std::make_shared<Core>()) {
  core_->loops = &loops;
  core_->router = std::move(router);
  core_->max_body_bytes = max_body_bytes;
}

Server::~Server() { stop(); }

void Server::set_connection_caps(ConnectionCaps caps) { core_->connections.set_caps(caps); }

void Server::set_transfer_grace(std::chrono::milliseconds grace) { core_->transfer_grace_ms = grace.count(); }

void Server::serve_http(tcp::acceptor acceptor) {
  std::make_shared<Listener>(ioc_, std::move(acceptor), core_, nullptr)->start();
}

void Server::serve_https(tcp::acceptor acceptor, std::shared_ptr<ssl::context> tls) {
  std::make_shared<Listener>(ioc_, std::move(acceptor), core_, std::move(tls))->start();
}

void Server::stop() { core_->stop(); }

}  // namespace kestov::http
