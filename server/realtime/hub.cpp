#include "server/realtime/hub.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <deque>
#include <vector>

#include "core/util/ids_clock.h"
#include "core/util/json.h"
#include "core/util/text.h"
#include "server/api/paths.h"
#include "server/api/request_parse.h"

namespace kestov {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;

// A page's frames are tiny ("ping"); anything bigger is no page of ours.
constexpr std::size_t kMaxIncomingMessage = 64 * 1024;
// A connection silent this long (no frame, no answer to the hub's own ping) is closed.
constexpr std::chrono::seconds kIdleTimeout{60};

std::string compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

double now_seconds_ms() { return static_cast<double>(now_unix_ms()) / 1000.0; }

void join_presence(ServerState& state, const std::string& id) {
  std::lock_guard lock(state.presence_mu);
  state.presence[id].connections += 1;
}

void leave_presence(ServerState& state, const std::string& id) {
  std::lock_guard lock(state.presence_mu);
  auto it = state.presence.find(id);
  if (it == state.presence.end()) return;
  if (it->second.connections <= 1) {
    state.presence.erase(it);
  } else {
    it->second.connections -= 1;
  }
}

template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(std::shared_ptr<ServerState> state, Stream&& stream, std::string device_id)
      : state_(std::move(state)), ws_(std::move(stream)), device_id_(std::move(device_id)) {}

  void start(http::BeastRequest request) {
    websocket::stream_base::timeout t = websocket::stream_base::timeout::suggested(beast::role_type::server);
    t.idle_timeout = kIdleTimeout;
    t.keep_alive_pings = true;
    ws_.set_option(t);
    ws_.read_message_max(kMaxIncomingMessage);
    request_ = std::move(request);
    ws_.async_accept(request_, beast::bind_front_handler(&Session::on_accept, this->shared_from_this()));
  }

 private:
  void on_accept(beast::error_code ec) {
    if (ec) return;
    auto weak = std::weak_ptr<Session>(this->shared_from_this());
    auto executor = ws_.get_executor();
    // Subscribed before anything is announced, so the page also hears its own arrival.
    subscriber_ = state_->broadcast->subscribe([weak, executor] {
      net::post(executor, [weak] {
        if (auto self = weak.lock()) self->pull();
      });
    });
    joined_ = true;
    state_->peers.fetch_add(1);
    if (!device_id_.empty()) {
      join_presence(*state_, device_id_);
      state_->broadcast->send(devices_online_message(*state_));
    }
    state_->broadcast->send(realtime_meta_message(*state_));
    queue_.push_front(realtime_meta_message(*state_));
    write_next();
    read();
  }

  void read() {
    ws_.async_read(buffer_, beast::bind_front_handler(&Session::on_read, this->shared_from_this()));
  }

  void on_read(beast::error_code ec, std::size_t) {
    if (ec) return leave();
    if (ws_.got_text() && beast::buffers_to_string(buffer_.data()) == "ping") {
      queue_.push_back("pong");
      write_next();
    }
    buffer_.consume(buffer_.size());
    read();
  }

  // Takes what the channel holds for this page, but only when nothing is
  // waiting to be written: a slow page then lags in the channel, not here.
  void pull() {
    if (closed_ || writing_ || !queue_.empty()) return;
    std::vector<std::string> texts;
    if (subscriber_->receive(texts)) queue_.push_back(resync_message());
    for (auto& t : texts) queue_.push_back(std::move(t));
    write_next();
  }

  void write_next() {
    if (closed_ || writing_) return;
    if (queue_.empty()) return pull();
    writing_ = true;
    ws_.text(true);
    ws_.async_write(net::buffer(queue_.front()), beast::bind_front_handler(&Session::on_write, this->shared_from_this()));
  }

  void on_write(beast::error_code ec, std::size_t) {
    writing_ = false;
    queue_.pop_front();
    if (ec) return leave();
    write_next();
  }

  void leave() {
    if (closed_) return;
    closed_ = true;
    queue_.clear();
    if (!joined_) return;
    subscriber_.reset();
    state_->peers.fetch_sub(1);
    if (!device_id_.empty()) {
      leave_presence(*state_, device_id_);
      state_->broadcast->send(devices_online_message(*state_));
    }
    state_->broadcast->send(realtime_meta_message(*state_));
  }

 public:
  ~Session() { leave(); }

 private:
  std::shared_ptr<ServerState> state_;
  websocket::stream<Stream> ws_;
  std::string device_id_;
  http::BeastRequest request_;
  beast::flat_buffer buffer_;
  std::unique_ptr<Broadcast::Subscriber> subscriber_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool joined_ = false;
  bool closed_ = false;
};

}  // namespace

std::string first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0, i = 0;
  while (i < text.size() && chars < max_chars) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    i = std::min(text.size(), i + len);
    ++chars;
  }
  return std::string(text.substr(0, i));
}

std::string devices_online_message(ServerState& state) {
  Json online = Json::array();
  {
    std::lock_guard lock(state.presence_mu);
    for (const auto& [id, entry] : state.presence)
      if (entry.connections >= 1) online.push_back(id);
  }
  Json m = Json::object();
  m["id"] = random_hex(8);
  m["type"] = "devices_online";
  m["payload"] = Json{{"online", std::move(online)}};
  m["timestamp"] = now_seconds_ms();
  m["profile_id"] = 0;
  return compact(m);
}

std::string resync_message() {
  Json m = Json::object();
  m["type"] = "__resync";
  m["payload"] = Json::object();
  m["timestamp"] = now_seconds_ms();
  return compact(m);
}

void realtime_upgrade(const std::shared_ptr<ServerState>& state, http::WebSocketUpgrade up) {
  QueryMap query = parse_query(up.info.query);
  auto it = query.find("device_id");
  std::string device_id = it == query.end() ? std::string() : first_chars(it->second, REALTIME_DEVICE_ID_MAX_CHARS);
  if (auto* plain = std::get_if<http::PlainStream>(&up.stream)) {
    std::make_shared<Session<http::PlainStream>>(state, std::move(*plain), std::move(device_id))
        ->start(std::move(up.request));
  } else {
    auto& tls = std::get<http::TlsStream>(up.stream);
    std::make_shared<Session<http::TlsStream>>(state, std::move(tls), std::move(device_id))
        ->start(std::move(up.request));
  }
}

}  // namespace kestov
