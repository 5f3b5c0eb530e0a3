#include "server/realtime/hub.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <deque>
#include <vector>

#include "core/util/text.h"
#include "server/http/connection_caps.h"
#include "server/http/query.h"

namespace kestov {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using error_code = boost::system::error_code;

// A page only ever sends "ping"; a longer message is no page of ours.
constexpr std::size_t MAX_INCOMING_MESSAGE = 4 * 1024;
// A connection that shows no sign of life this long (no frame, no answer to
// the hub's own ping frames) is closed, so a vanished phone does not stay online.
constexpr std::chrono::seconds WS_IDLE_TIMEOUT{60};
// Texts taken from the channel at a time: a page that cannot keep up holds
// no more than these here, the rest wait in the channel (one copy for all).
constexpr std::size_t PULL_BATCH = 32;
// The upgrade's answer must be written within this long.
constexpr std::chrono::seconds WS_HANDSHAKE_TIMEOUT{30};
// Answers to "ping" a page may leave unread: a page sends one every 25 s, so
// this many unsent means it stopped reading; it is closed, not queued for.
constexpr std::size_t MAX_UNSENT_PONGS = 8;

// Sends what is due now, outside the announcement lock.
void send_announcement(RealtimeState& state, bool presence) {
  if (presence) state.broadcast->send(devices_online_message(state));
  state.broadcast->send(realtime_meta_message(state));
}

// Announces an open or a close (with devices_online when `presence`): at
// once when the last announcement is a second old, else once, a second after
// it, with what is true then. No announcement is ever lost, only joined.
void announce(const std::shared_ptr<RealtimeState>& state, bool presence, const net::any_io_executor& executor) {
  const auto now = std::chrono::steady_clock::now();
  std::unique_lock lock(state->announce_mu);
  state->announce_presence = state->announce_presence || presence;
  if (state->announce_pending) return;
  const auto due = state->last_announce + REALTIME_ANNOUNCE_EVERY;
  if (now >= due) {
    state->last_announce = now;
    const bool with_presence = std::exchange(state->announce_presence, false);
    lock.unlock();
    return send_announcement(*state, with_presence);
  }
  state->announce_pending = true;
  lock.unlock();
  auto timer = std::make_shared<net::steady_timer>(executor, due);
  timer->async_wait([state, timer](error_code ec) {
    std::unique_lock lock(state->announce_mu);
    state->announce_pending = false;
    if (ec) return;  // the runtime is going away
    state->last_announce = std::chrono::steady_clock::now();
    const bool with_presence = std::exchange(state->announce_presence, false);
    lock.unlock();
    send_announcement(*state, with_presence);
  });
}

const std::shared_ptr<const std::string>& pong_text() {
  static const auto pong = std::make_shared<const std::string>("pong");
  return pong;
}

// One open page. Runs on the connection's strand: reads, writes and pulls
// from the channel never overlap. The channel wakes it from any thread by
// posting to that strand, holding it weakly.
std::shared_ptr<const std::string> own(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

template <class Stream>
class Connection : public std::enable_shared_from_this<Connection<Stream>> {
 public:
  Connection(std::shared_ptr<RealtimeState> state, Stream&& stream, std::string device_id,
             std::shared_ptr<void> connection_place)
      : state_(std::move(state)),
        ws_(std::move(stream)),
        device_id_(std::move(device_id)),
        connection_place_(std::move(connection_place)) {}

  // Dropped with the runtime while still open: counted out, nothing announced
  // (the server is going away, and its strands with it).
  ~Connection() { count_out(); }

  void start(http::BeastRequest request) {
    websocket::stream_base::timeout t{};
    t.handshake_timeout = WS_HANDSHAKE_TIMEOUT;
    t.idle_timeout = WS_IDLE_TIMEOUT;
    t.keep_alive_pings = true;
    ws_.set_option(t);
    ws_.read_message_max(MAX_INCOMING_MESSAGE);
    request_ = std::move(request);
    ws_.async_accept(request_, beast::bind_front_handler(&Connection::on_accept, this->shared_from_this()));
  }

 private:
  void on_accept(error_code ec) {
    if (ec) return;
    request_ = {};
    std::weak_ptr<Connection> weak = this->shared_from_this();
    auto executor = ws_.get_executor();
    // Subscribed before anything is announced, so the page also hears its own arrival.
    subscription_ = state_->broadcast->subscribe([weak, executor] {
      net::post(executor, [weak] {
        if (auto self = weak.lock()) self->pull();
      });
    });
    // Counted before the announcements, so each __meta counts this page.
    joined_ = true;
    state_->peers.fetch_add(1);
    if (!device_id_.empty()) presence_join(*state_, device_id_);
    announce(state_, !device_id_.empty(), executor);
    queue_.push_back(own(realtime_meta_message(*state_)));
    write_next();
    read();
  }

  void read() {
    ws_.async_read(buffer_, beast::bind_front_handler(&Connection::on_read, this->shared_from_this()));
  }

  void on_read(error_code ec, std::size_t) {
    // A close frame, the end of the stream, a timeout or any other failure.
    if (ec) return leave();
    // Ping frames were answered by the stream itself; other frames are ignored.
    if (ws_.got_text() && beast::buffers_to_string(buffer_.data()) == "ping") {
      if (++unsent_pongs_ > MAX_UNSENT_PONGS) return leave();
      queue_.push_back(pong_text());
      write_next();
    }
    buffer_.consume(buffer_.size());
    read();
  }

  // Takes the next texts the channel holds for this page, but only once
  // everything taken before is written: a slow page falls behind in the
  // channel (and is told so) instead of piling up texts here.
  void pull() {
    if (left_ || writing_ || !queue_.empty() || !subscription_) return;
    std::vector<std::shared_ptr<const std::string>> texts;
    if (subscription_->receive(texts, PULL_BATCH)) queue_.push_back(own(resync_message()));
    for (auto& t : texts) queue_.push_back(std::move(t));
    if (!queue_.empty()) write_next();
  }

  void write_next() {
    if (left_ || writing_) return;
    if (queue_.empty()) return pull();
    writing_ = true;
    ws_.text(true);
    ws_.async_write(net::buffer(*queue_.front()),
                    beast::bind_front_handler(&Connection::on_write, this->shared_from_this()));
  }

  void on_write(error_code ec, std::size_t) {
    writing_ = false;
    if (queue_.front() == pong_text()) --unsent_pongs_;
    queue_.pop_front();
    if (ec) return leave();
    write_next();
  }

  // Counts the page out, announces it and shuts the socket, so that the
  // read or write still under way ends too.
  void leave() {
    if (left_) return;
    left_ = true;
    if (!count_out()) return;
    announce(state_, !device_id_.empty(), ws_.get_executor());
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
  }

  // Undoes what joining counted; false when there was nothing to undo.
  bool count_out() {
    if (!joined_) return false;
    joined_ = false;
    subscription_.reset();
    state_->peers.fetch_sub(1);
    if (!device_id_.empty()) presence_leave(*state_, device_id_);
    return true;
  }

  std::shared_ptr<RealtimeState> state_;
  websocket::stream<Stream> ws_;
  std::string device_id_;
  // Counted among the host's connections until this page's connection closes.
  std::shared_ptr<void> connection_place_;
  http::BeastRequest request_;
  beast::flat_buffer buffer_;
  std::unique_ptr<Broadcast::Subscriber> subscription_;
  // Texts to write, shared with the channel; the front is being written while writing_.
  std::deque<std::shared_ptr<const std::string>> queue_;
  std::size_t unsent_pongs_ = 0;  // "pong" answers queued and not yet written
  bool writing_ = false;
  bool joined_ = false;
  bool left_ = false;
};

template <class Stream>
void serve(std::shared_ptr<RealtimeState> state, Stream&& stream, http::BeastRequest request, std::string device_id,
           std::shared_ptr<void> connection_place) {
  std::make_shared<Connection<Stream>>(std::move(state), std::move(stream), std::move(device_id),
                                       std::move(connection_place))
      ->start(std::move(request));
}

}  // namespace

std::string first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_chars && pos < text.size(); ++n) next_code_point(text, pos);
  return std::string(text.substr(0, pos));
}

void realtime_upgrade(std::shared_ptr<RealtimeState> state, http::WebSocketUpgrade up) {
  http::QueryParams query = http::parse_query(up.info.query);
  auto param = [&](const char* key) {
    auto it = query.find(key);
    return it == query.end() ? std::string() : it->second;
  };
  std::string device_id = first_chars(param("device_id"), REALTIME_DEVICE_ID_MAX_CHARS);
  auto upgrade = std::make_shared<http::WebSocketUpgrade>(std::move(up));
  // Serves the page, as the device `id` or as no device.
  auto go = [state, upgrade](std::string id) {
    std::visit(
        [&](auto& stream) {
          serve(std::move(state), std::move(stream), std::move(upgrade->request), std::move(id),
                std::move(upgrade->connection_place));
        },
        upgrade->stream);
  };
  // The main device's pages are trusted as they are; another device's id
  // counts for presence only when proven: anyone can name one.
  if (device_id.empty() || http::is_loopback_peer(upgrade->info.peer_ip)) return go(std::move(device_id));
  if (!state->prove_device) return go(std::string());
  auto executor = std::visit([](auto& stream) { return net::any_io_executor(beast::get_lowest_layer(stream).get_executor()); },
                             upgrade->stream);
  state->prove_device(device_id, param("device_secret"), [executor, go, device_id](bool proven) {
    net::post(executor, [go, device_id, proven] { go(proven ? device_id : std::string()); });
  });
}

}  // namespace kestov
