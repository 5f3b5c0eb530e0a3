/*
 * Runs the server on loopback sockets and checks from the client's side what comes back:
 * keep-alive, connection caps, deadlines, body limits, late and streamed answers, TLS and
 * shutdown. The fixture tests put their handlers on one Router, call Start to add a JSON-reporting
 * API handler and bring up the host, then send requests through a client helper or as raw bytes.
 * Handlers run on the server's loop threads while the test waits on its own, so what they share is
 * atomic, guarded by a mutex or handed over by a promise. StreamedAnswers adds an answer whose
 * text is still being written when it is sent, and ListeningTls adds an HTTPS listener. The
 * ListenerSockets tests build the io_context, loops and Server themselves, because there the order
 * of starting and stopping is what counts.
 */
#include <algorithm>
#include "server/http/listener.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/read_until.hpp>

#include "core/util/json.h"
#include "core/util/text_stream.h"
#include "tests/support/router_host.h"

namespace kestov::http {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
using testing::Ask;
using testing::Client;
using testing::Reply;
using testing::RouterHost;

// A server whose API handler tells what it saw: method, path, body size,
// peer address and whether the request came over TLS.
class Listening : public ::testing::Test {
 protected:
  // Brings the host up with `max_body` as its body limit. A test may add routes before this call,
  // since the host is given the same Router that the test holds. Nothing may use `host_` before
  // it, as the optional is still empty.
  void Start(std::uint64_t max_body = MAX_BODY_BYTES) {
    router_->set_api([this](Request&& req, Respond respond) {
      // Counted before anything else, so a test that reads 0 knows the handler was not even
      // entered. It is atomic because this runs on a loop thread while the test reads it from its
      // own.
      api_calls_++;
      last_peer_port_ = req.peer_port;
      Json seen = {{"method", req.method},     {"path", req.path},       {"body_size", req.body.size()},
                   {"peer_ip", req.peer_ip},   {"peer_port", req.peer_port}, {"secure", req.secure}};
      Response res;
      res.headers.emplace_back("Content-Type", "application/json");
      res.body = seen.dump();
      respond(std::move(res));
    });
    host_.emplace(router_, max_body);
  }

  // Works only on answers made by the handler that Start installs, since other routes answer with
  // plain text or bytes.
  Json SeenBy(const Reply& reply) { return Json::parse(reply.body); }

  std::shared_ptr<Router> router_ = std::make_shared<Router>();
  // Declared after `router_`, so it is destroyed first and the Router is still there while the
  // host shuts down. It is optional because the body limit is known only when a test calls Start.
  std::optional<RouterHost> host_;
  std::atomic<int> api_calls_{0};
  std::atomic<unsigned> last_peer_port_{0};
};

TEST_F(Listening, KeepAliveServesTwoRequestsOnOneConnectionWithItsPeerAddress) {
  Start();
  Client client(host_->http_port());
  Reply first = client.send({.target = "/api/one"});
  Reply second = client.send({.method = "POST", .target = "/api/two", .body = "{}"});

  ASSERT_EQ(first.status, 200u);
  ASSERT_EQ(second.status, 200u);
  EXPECT_EQ(SeenBy(first)["path"], "/api/one");
  EXPECT_EQ(SeenBy(second)["path"], "/api/two");
  EXPECT_EQ(SeenBy(second)["body_size"], 2);
  for (const Reply* r : {&first, &second}) {
    EXPECT_EQ(SeenBy(*r)["peer_ip"], "127.0.0.1");
    // Both answers must name the one local port of `client`. Had the server closed after the first
    // answer, the second request could not have come from the same port on the same socket.
    EXPECT_EQ(SeenBy(*r)["peer_port"], client.local_port());
    EXPECT_EQ(SeenBy(*r)["secure"], false);
  }
}

TEST_F(Listening, ClientAskingToCloseIsAnsweredThenDisconnected) {
  Start();
  Client client(host_->http_port());
  Reply reply = client.send({.target = "/api/x", .headers = {{"Connection", "close"}}});
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.header("Connection"), "close");
  EXPECT_TRUE(client.closed_by_server());
}

// Loopback connections fill the total and then the reserve; one more is
// closed unanswered, and a place freed is taken again.
TEST_F(Listening, ConnectionsOverTheCapsAreClosedAtOnce) {
  Start();
  // The caps apply only to connections accepted from now on, so they are set before the first
  // client connects.
  host_->server().set_connection_caps({1, 1, 1});
  auto first = std::make_unique<Client>(host_->http_port());
  Client second(host_->http_port());
  // An answer to each of the two clients proves that both connections have been accepted and
  // counted before the third one tries.
  EXPECT_EQ(first->send({.target = "/api/x"}).status, 200u);
  EXPECT_EQ(second.send({.target = "/api/x"}).status, 200u);  // the main device may use the reserve
  // Connecting still succeeds here, because the kernel completes it for a listening socket. The
  // refusal shows only afterwards, as a close without an answer.
  Client third(host_->http_port());
  EXPECT_TRUE(third.closed_by_server());
  // Closing the client frees its place only once the server has noticed, at a moment the test
  // cannot see. The loop below therefore tries up to 100 times, 20 ms apart, and the first 200
  // ends the test as passed.
  first.reset();
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    try {
      Client again(host_->http_port());
      if (again.send({.target = "/api/x"}).status == 200u) return;
    } catch (const std::exception&) {
      // closed: the place is not free yet
    }
  }
  ADD_FAILURE() << "the freed place was never taken again";
}

// A body sent a byte at a time earns no more time than its bytes are worth:
// the request's deadline ends the connection, and no handler runs.
TEST_F(Listening, ABodyDribbledSlowlyIsCutOffAtTheRequestsDeadline) {
  Start();
  // Shortens the grace so that the test ends quickly. By the rule in listener.h, the 1000
  // announced bytes at 16384 a second add about 61 ms, so the cut is due near 361 ms, inside the
  // 300 to 2500 ms checked below.
  host_->server().set_transfer_grace(300ms);
  Client client(host_->http_port());
  const std::string head =
      "POST /api/slow HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n";
  net::write(client.socket(), net::buffer(head));
  // Without this, the read in the loop would block until the server spoke or closed, and the
  // dribble would stop after one byte.
  client.socket().non_blocking(true);
  const auto start = std::chrono::steady_clock::now();
  bool cut = false;
  // 200 bytes, one every 20 ms: four seconds if the deadline never came.
  for (int i = 0; i < 200 && !cut; ++i) {
    boost::system::error_code ec;
    net::write(client.socket(), net::buffer(" ", 1), ec);
    std::this_thread::sleep_for(20ms);
    char c;
    client.socket().read_some(net::buffer(&c, 1), ec);
    // A read that finds nothing reports would_block, which is the normal case here and does not
    // count. Only an ended or broken connection does. At most 200 of the 1000 announced bytes are
    // sent, so the body can never be complete.
    cut = ec == net::error::eof || ec == net::error::connection_reset || ec == net::error::broken_pipe;
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(cut) << "the connection outlived the dribble";
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2500ms);
  EXPECT_EQ(api_calls_.load(), 0);
}

TEST_F(Listening, BodyLimitRefusesLongerBodiesWithoutRunningTheHandler) {
  constexpr std::uint64_t LIMIT = 1024;
  struct Row {
    std::size_t size;
    bool chunked;
    unsigned status;
  };
  const Row rows[] = {
      {1024, false, 200},  // exactly the limit
      {1025, false, 413},  // one byte over, known from Content-Length
      {1024, true, 200},   // chunked, at the limit
      {5000, true, 413},   // chunked: only known while reading
  };
  Start(LIMIT);
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.size << (row.chunked ? " chunked" : ""));
    // The counter runs on over all rows, and the accepted ones raise it, so a refusal is judged
    // against the count just before its own request.
    int calls_before = api_calls_;
    Client client(host_->http_port());
    Reply reply = client.send({.method = "POST", .target = "/api/upload", .body = std::string(row.size, 'x'),
                               .chunked = row.chunked});
    EXPECT_EQ(reply.status, row.status);
    if (row.status == 413) {
      EXPECT_EQ(api_calls_, calls_before);
      EXPECT_TRUE(reply.header("Content-Type")->starts_with("text/plain"));
      EXPECT_TRUE(client.closed_by_server());
    } else {
      EXPECT_EQ(SeenBy(reply)["body_size"], row.size);
    }
  }
}

// A browser sends the whole body before it reads the answer; the refusal
// must still reach it rather than a reset connection.
TEST_F(Listening, OversizedUploadSentInFullStillGetsItsAnswer) {
  Start(1024);
  Client client(host_->http_port());
  // 16 MiB against a limit of 1024 bytes. If a server closes a socket with unread bytes in it, TCP
  // may reset the connection and the client can lose an answer already sent, so the answer
  // arriving here matters as much as its status.
  Reply reply = client.send({.method = "POST", .target = "/api/upload", .body = std::string(16 << 20, 'x')});
  EXPECT_EQ(reply.status, 413u);
  EXPECT_EQ(api_calls_, 0);
}

TEST_F(Listening, OversizedBodyAnnouncedWithExpectContinueIsRefusedBeforeItIsSent) {
  Start(1024);
  Client client(host_->http_port());
  std::string head = "POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000000\r\n"
                     "Expect: 100-continue\r\n\r\n";
  boost::asio::write(client.socket(), boost::asio::buffer(head));
  boost::beast::flat_buffer buffer;
  boost::beast::http::response<boost::beast::http::string_body> res;
  // Reads just the first message on the connection. Had the server sent a 100 Continue before
  // refusing, the status found below would be 100 and not 413. None of the announced body is ever
  // written.
  boost::beast::http::read(client.socket(), buffer, res);
  EXPECT_EQ(res.result_int(), 413u);
  EXPECT_EQ(api_calls_, 0);
}

// Raw requests the server must refuse without running a handler, each with
// the status it answers before closing the connection.
TEST_F(Listening, MalformedOrUnboundedRequestsAreRefusedBeforeAnyHandler) {
  // 128 KiB is twice READ_BUFFER_LIMIT (64 KiB) but well under FRAMING_ALLOWANCE (1 MiB), so the
  // two rows built from these strings meet the read buffer's bound and not the framing one.
  const std::string long_ext(128 * 1024, 'e');
  const std::string long_trailer = "X-T: " + std::string(128 * 1024, 't') + "\r\n";
  struct Row {
    const char* what;
    std::string raw;
    unsigned status;
  };
  const Row rows[] = {
      {"HTTP/1.1 without Host", "GET /api/x HTTP/1.1\r\n\r\n", 400},
      {"two Host headers", "GET /api/x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"Content-Length beside Transfer-Encoding",
       "POST /api/x HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
      {"a chunk extension longer than the read buffer",
       "POST /api/x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3;" + long_ext + "\r\nabc\r\n0\r\n\r\n", 431},
      {"a trailer block longer than the read buffer",
       "POST /api/x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n" + long_trailer + "\r\n", 431},
      {"a body over the route's limit", "POST /api/small HTTP/1.1\r\nHost: a\r\nContent-Length: 11\r\n\r\nhello world", 413},
  };
  Start();
  // Gives one path a limit of 10 bytes, so the 11 bytes of "hello world" are one too many there,
  // while the other rows keep the full limit and can fail only for their own reason.
  router_->set_body_limits({[](std::string_view, std::string_view path) -> std::uint64_t {
                               return path == "/api/small" ? 10 : MAX_BODY_BYTES;
                             },
                             text_response(413, "too large")});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const int calls_before = api_calls_;
    Client client(host_->http_port());
    boost::system::error_code ec;
    // An error here is not checked: the server may refuse and stop reading before it has taken all
    // of a long request. The read below sets `ec` anew, and its result is the one that counts.
    boost::asio::write(client.socket(), boost::asio::buffer(row.raw), ec);
    boost::beast::flat_buffer buffer;
    boost::beast::http::response<boost::beast::http::string_body> res;
    boost::beast::http::read(client.socket(), buffer, res, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(res.result_int(), row.status);
    EXPECT_EQ(api_calls_, calls_before);
    EXPECT_TRUE(client.closed_by_server());
  }
  // HTTP/1.0 needs no Host.
  Client client(host_->http_port());
  boost::asio::write(client.socket(), boost::asio::buffer(std::string("GET /api/x HTTP/1.0\r\n\r\n")));
  boost::beast::flat_buffer buffer;
  boost::beast::http::response<boost::beast::http::string_body> res;
  boost::beast::http::read(client.socket(), buffer, res);
  EXPECT_EQ(res.result_int(), 200u);
}

// A client that closes its connection while its answer is being made is
// marked gone on the request the handler holds.
TEST_F(Listening, AClientThatLeavesIsMarkedGoneWhileItsAnswerIsMade) {
  // The handler passes the flag itself to the test. Being a shared_ptr, it stays valid after the
  // request and its connection are gone.
  std::promise<std::shared_ptr<const std::atomic<bool>>> seen;
  std::optional<Respond> held;
  router_->add("/hold", [&](Request&& req, Respond respond) {
    // The Respond is kept because dropping it unanswered would itself end the connection. It is
    // stored before the promise is set, so once the future is ready the test thread may touch
    // `held` without a lock.
    held = std::move(respond);
    seen.set_value(req.client_gone);
  });
  Start();
  auto gone_future = seen.get_future();
  {
    Client client(host_->http_port());
    boost::asio::write(client.socket(), boost::asio::buffer(std::string("POST /hold HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n")));
    // The client must not leave its scope before the handler has the request, or it would have
    // gone before an answer was pending, which is another case than the one tested.
    ASSERT_EQ(gone_future.wait_for(10s), std::future_status::ready);
  }
  auto gone = gone_future.get();
  ASSERT_TRUE(gone);
  // The server learns of the close on its own thread, so the flag is polled for up to about 5
  // seconds (500 times 10 ms).
  for (int i = 0; i < 500 && !gone->load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone->load());
  held.reset();
}

TEST_F(Listening, ExpectContinueWithinTheLimitGetsContinueAndTheBodyArrives) {
  Start(1024);
  Client client(host_->http_port());
  std::string head = "POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n"
                     "Expect: 100-continue\r\n\r\n";
  boost::asio::write(client.socket(), boost::asio::buffer(head));
  // Exactly the 25 bytes of the interim answer with its blank line: 21 for "HTTP/1.1 100 Continue"
  // and 4 for the two line ends. The read returns once these are full, so nothing of the final
  // answer is swallowed.
  std::string interim(25, '\0');
  boost::asio::read(client.socket(), boost::asio::buffer(interim));
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  boost::asio::write(client.socket(), boost::asio::buffer(std::string("hello")));
  boost::beast::flat_buffer buffer;
  boost::beast::http::response<boost::beast::http::string_body> res;
  boost::beast::http::read(client.socket(), buffer, res);
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(Json::parse(res.body())["body_size"], 5);
}

TEST_F(Listening, LargeBodiesTravelWholeBothWays) {
  router_->add("/echo", [](Request&& req, Respond respond) {
    Response res;
    res.headers.emplace_back("Content-Type", "application/octet-stream");
    res.body = std::move(req.body);
    respond(std::move(res));
  });
  Start();
  std::string body(5 * 1024 * 1024, '\0');
  // Neighbouring bytes differ, so a piece lost or shifted on the way shows up: i = 1 gives 7919 >>
  // 3 = 989, whose low byte is 221, and i = 2 gives 1979, whose low byte is 187.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7919) >> 3);
  Reply reply = testing::fetch(host_->http_port(), {.method = "POST", .target = "/echo", .body = body});
  ASSERT_EQ(reply.status, 200u);
  // Compared inside EXPECT_TRUE, so that a failure does not print two bodies of 5 MiB.
  EXPECT_TRUE(reply.body == body);
}

// Large bodies one after another, each smaller than the one before it, so
// that each may be read into the room the one before left: each arrives as
// it was sent, with nothing of the earlier body in it.
TEST_F(Listening, LargeBodiesInTurnArriveEachAsSent) {
  router_->add("/size", [](Request&& req, Respond respond) {
    Response res;
    res.headers.emplace_back("Content-Type", "text/plain");
    // Answers with the size and the fill byte, such as "3145728a" for 3 MiB of 'a'. One byte left
    // over from an earlier body turns the letter into "mixed". The body must not be empty, as
    // front() needs a byte.
    const bool one_byte = std::all_of(req.body.begin(), req.body.end(), [&](char c) { return c == req.body.front(); });
    res.body = std::to_string(req.body.size()) + (one_byte ? std::string(1, req.body.front()) : std::string("mixed"));
    respond(std::move(res));
  });
  Start();
  // The sizes shrink three times (3145728, 2097169, 1048577), then grow to 4 MiB and drop to 1
  // MiB, so both reused and newly grown room is covered. The odd 17 and 1 bytes keep two of them
  // off round sizes.
  for (const auto& [bytes, fill] : std::vector<std::pair<std::size_t, char>>{
           {3u << 20, 'a'}, {(2u << 20) + 17, 'b'}, {(1u << 20) + 1, 'c'}, {4u << 20, 'd'}, {1u << 20, 'e'}}) {
    Reply reply = testing::fetch(host_->http_port(), {.method = "POST", .target = "/size", .body = std::string(bytes, fill)});
    ASSERT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, std::to_string(bytes) + fill);
  }
}

// The first request's handler holds its Respond; the second request, on
// another connection, is served meanwhile and answers the first from its own
// thread.
TEST_F(Listening, ConnectionWaitsForAnAnswerGivenLaterFromAnotherThread) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Respond> held;
  router_->add("/hold", [&](Request&&, Respond respond) {
    std::lock_guard lock(mu);
    held = std::move(respond);
    cv.notify_all();
  });
  router_->add("/release", [&](Request&&, Respond respond) {
    // May be called only once /hold has stored its Respond, because `held` is dereferenced
    // unchecked. The test makes sure of it by waiting on `cv` before it asks for /release.
    Respond first;
    {
      std::lock_guard lock(mu);
      first = std::move(*held);
    }
    // The thread takes its own copies of both Responds, so they outlive this handler's return. The
    // 50 ms pause makes it all but certain that both answers come after the handlers have ended.
    std::thread([first, respond] {
      std::this_thread::sleep_for(50ms);
      Response late;
      late.body = "late answer";
      first(std::move(late));
      first(Response{});  // a second answer is ignored
      Response now;
      now.body = "released";
      respond(std::move(now));
    }).detach();
  });
  Start();

  // Runs on a thread of its own, because fetch returns only with the answer, and that comes only
  // after this test has sent /release.
  auto waiting = std::async(std::launch::async, [&] { return testing::fetch(host_->http_port(), {.target = "/hold"}); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return held.has_value(); }));
  }
  Reply released = testing::fetch(host_->http_port(), {.target = "/release"});
  Reply late = waiting.get();
  EXPECT_EQ(released.body, "released");
  EXPECT_EQ(late.status, 200u);
  EXPECT_EQ(late.body, "late answer");
}

TEST_F(Listening, HandlerThatNeverAnswersEndsItsConnection) {
  // The Respond is destroyed unused when the handler returns. That ends the connection, so the
  // client gets an error instead of waiting for ever.
  router_->add("/silent", [](Request&&, Respond) {});
  Start();
  Client client(host_->http_port());
  EXPECT_ANY_THROW(client.send({.target = "/silent"}));
}

TEST_F(Listening, HandlerThatThrowsIsAnswered500AndTheConnectionGoesOn) {
  router_->add("/boom", [](Request&&, Respond) { throw std::runtime_error("boom"); });
  Start();
  Client client(host_->http_port());
  // Unlike a handler that merely drops its Respond, one that throws gets an answer made for it,
  // and the same client can go on with the next request.
  EXPECT_EQ(client.send({.target = "/boom"}).status, 500u);
  EXPECT_EQ(client.send({.target = "/api/after"}).status, 200u);
}

TEST_F(Listening, HeadAnswersTheHeadersOfGetWithoutABody) {
  router_->add("/page", testing::answer_text("twelve bytes"));
  Start();
  Client client(host_->http_port());
  Reply head = client.send({.method = "HEAD", .target = "/page"});
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("Content-Length"), "12");
  EXPECT_EQ(head.body, "");
  // Nothing of a body was left on the connection.
  EXPECT_EQ(client.send({.target = "/page"}).body, "twelve bytes");
}

// The header block of an answer held in memory, byte for byte. Each client
// asks to close, so each answer says so.
TEST_F(Listening, AnAnswerHeldInMemoryGoesOutWithItsHeaderBlockAsWritten) {
  struct Case {
    const char* name;
    Response answer;
    std::string expected;  // the whole answer on the wire
  };
  // In the first case "set-cookie" moves up beside "Set-Cookie" but keeps its own spelling. The
  // handler's length of 99 and its Transfer-Encoding give way to the true length, 4 for "body".
  // The server's own fields follow the handler's. The status 42 becomes 500, yet its one-byte body
  // is still sent.
  std::vector<Case> cases = {
      {"fields in order, a repeated name kept together; the handler's own lengths dropped",
       Response{200, {{"X-A", "1"}, {"Set-Cookie", "a=1"}, {"Content-Length", "99"}, {"X-B", "2"},
                      {"set-cookie", "b=2"}, {"Transfer-Encoding", "chunked"}}, "body"},
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nSet-Cookie: a=1\r\nset-cookie: b=2\r\nX-B: 2\r\nConnection: close\r\n"
       "Content-Length: 4\r\n\r\nbody"},
      {"an empty body still says its length", Response{404, {}, ""},
       "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      {"no length and no body where the status has none", Response{304, {{"ETag", "\"x\""}}, "ignored"},
       "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\nConnection: close\r\n\r\n"},
      {"a status outside HTTP's range is a failure", Response{42, {}, "x"},
       "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    router_->add("/case" + std::to_string(i),
                 [answer = cases[i].answer](Request&&, Respond respond) { respond(answer); });
  }
  Start();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Client client(host_->http_port());
    const std::string ask = "GET /case" + std::to_string(i) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    net::write(client.socket(), net::buffer(ask));
    std::string wire;
    boost::system::error_code ec;
    // Collects bytes until the connection ends, which happens soon only because each request asks
    // to close. On a kept connection this would block until the idle timeout.
    net::read(client.socket(), net::dynamic_buffer(wire), ec);  // until the host closes
    EXPECT_EQ(wire, cases[i].expected);
  }
}

TEST_F(Listening, EachConnectionStaysOnOneLoopAndConnectionsAreSpreadOverTheLoops) {
  // The thread each request was handled on, and the one its late answer was sent from.
  std::mutex mu;
  // Keyed by the query, which carries the client's number, so each entry gathers the loop threads
  // that served one connection. Guarded by `mu`, since handlers on different loops write to it at
  // once.
  std::map<std::string, std::set<std::thread::id>> handled;
  router_->add("/where", [&](Request&& req, Respond respond) {
    {
      std::lock_guard lock(mu);
      handled[req.query].insert(std::this_thread::get_id());
    }
    // Answered from another thread: the answer goes back to the connection's loop.
    std::thread([respond] { respond(Response{200, {}, "here"}); }).detach();
  });
  Start();
  std::vector<std::unique_ptr<Client>> clients;
  // All eight connections are opened and kept before the first request, so they have to share the
  // four loops at the same time.
  for (int c = 0; c < 8; ++c) clients.push_back(std::make_unique<Client>(host_->http_port()));
  // Coming back to each connection three times lets a change of loop show, as a second thread id
  // under the same key.
  for (int round = 0; round < 3; ++round) {
    for (int c = 0; c < 8; ++c) {
      EXPECT_EQ(clients[c]->send({.target = "/where?" + std::to_string(c)}).body, "here");
    }
  }
  std::set<std::thread::id> loops;
  // Read without the lock: a handler records its thread before it answers, and all 24 answers have
  // arrived, so no handler is still writing to the map.
  for (const auto& [connection, threads] : handled) {
    EXPECT_EQ(threads.size(), 1u) << "connection " << connection;
    loops.insert(threads.begin(), threads.end());
  }
  EXPECT_EQ(handled.size(), 8u);
  EXPECT_EQ(loops.size(), 4u);  // the test host's four loops, two connections each
  // The accept waiting for the next connection holds its place too: on the
  // first loop, since all hold as many.
  EXPECT_EQ(host_->loops().held(), (std::vector<std::size_t>{3, 2, 2, 2}));
  // A connection that closes gives its place back.
  const std::vector<std::size_t> after{1, 0, 0, 0};
  // Closes the clients' ends only. The server gives the places back when it notices, hence the
  // polling for up to about 5 seconds. The one place left at the end is that of the waiting
  // accept.
  clients.clear();
  for (int i = 0; i < 500 && host_->loops().held() != after; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(host_->loops().held(), after);
}

TEST_F(Listening, KeptBodiesAreSentAsTheyLieForGetHeadAndGzip) {
  // Static, so the text lasts until the program ends. Whatever the answer holds of it stays valid
  // after the handler has returned, and the lambda can name it without a capture.
  static const std::string kept(4000, 'k');
  router_->add("/kept", [](Request&&, Respond respond) {
    Response res;
    res.headers.emplace_back("Content-Type", "text/html");
    res.kept_body = kept;
    respond(std::move(res));
  });
  Start();
  Client client(host_->http_port());
  Reply get = client.send({.target = "/kept"});
  EXPECT_EQ(get.body, kept);
  Reply head = client.send({.method = "HEAD", .target = "/kept"});
  EXPECT_EQ(head.header("Content-Length"), std::to_string(kept.size()));
  EXPECT_EQ(head.body, "");
  Reply gz = client.send({.target = "/kept", .headers = {{"Accept-Encoding", "gzip"}}});
  EXPECT_EQ(gz.header("Content-Encoding"), "gzip");
  EXPECT_EQ(testing::gunzip(gz.body), kept);
}

// A handler that answers with a text it goes on writing on a thread of its
// own: its first piece, then (once the test lets it go) the rest, then its
// end, or no end when the test asks it to fail.
class StreamedAnswers : public Listening {
 protected:
  // Shared by the test and the detached writer threads, which may outlive the fixture, so it is
  // held by shared_ptr and captured by value. `mu` guards `go`; `fail` is atomic and read only
  // after the gate has opened.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool go = false;
    std::atomic<bool> fail{false};
  };

  void SetUp() override {
    router_->add("/streamed", [gate = gate_](Request&&, Respond respond) {
      auto text = std::make_shared<TextStream>();
      Response res;
      res.headers.emplace_back("Content-Type", "application/json");
      res.stream = text;
      // Answers before a single piece has been written. From here the text is filled by the thread
      // below while the server sends it, and both keep it alive through the shared_ptr.
      respond(std::move(res));
      std::thread([gate, text] {
        TextStreamWriter writer(text);
        writer.add("[\"first\"");
        {
          std::unique_lock lock(gate->mu);
          // The wait ends after 10 seconds even if the test never calls Go, so that a failed test
          // leaves no writer thread hanging.
          gate->cv.wait_for(lock, 10s, [&] { return gate->go; });
        }
        for (int i = 0; i < 200; ++i) writer.add("," + std::to_string(i));
        // In chunked coding a chunk of size zero marks the end of the body. If this empty piece
        // went out as a chunk, the client would stop before the closing bracket.
        writer.add("");  // sent as nothing
        if (gate->fail) return;  // leaves the text unfinished: it fails
        writer.add("]");
        writer.finish();
      }).detach();
    });
    Start();
  }
  // `go` stays true once set, so calling this before the request makes the writer run straight
  // through. Setting it under the lock keeps the writer from missing the wake-up between its check
  // and its wait.
  void Go() {
    std::lock_guard lock(gate_->mu);
    gate_->go = true;
    gate_->cv.notify_all();
  }
  // The full text of a run that does not fail: ["first",0,1, and so on up to 199]. It must be kept
  // in step with what the writer adds in SetUp.
  static std::string Whole() {
    std::string text = "[\"first\"";
    for (int i = 0; i < 200; ++i) text += "," + std::to_string(i);
    return text + "]";
  }

  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

TEST_F(StreamedAnswers, ATextIsSentWhileItIsWrittenInChunksUncompressed) {
  // The first piece arrives while its writer still waits to write the rest.
  Client raw(host_->http_port());
  net::write(raw.socket(), net::buffer(std::string("GET /streamed HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                   "Accept-Encoding: gzip\r\n\r\n")));
  std::string got;
  // The gate is still shut, so this returning before the writer's 10 seconds are up shows that the
  // first piece was sent without waiting for the rest.
  net::read_until(raw.socket(), net::dynamic_buffer(got), "[\"first\"");
  EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos) << got;
  EXPECT_EQ(got.find("Content-Encoding"), std::string::npos) << got;
  Go();
  net::read_until(raw.socket(), net::dynamic_buffer(got), "\r\n0\r\n\r\n");

  // Read as a client reads it: the whole text, and the connection goes on.
  Client client(host_->http_port());
  Reply reply = client.send({.target = "/streamed"});
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, Whole());
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  // The HEAD answer must leave no chunks behind, or they would be taken for the start of the
  // answer to the request that follows on this connection.
  Reply head = client.send({.method = "HEAD", .target = "/streamed"});
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(client.send({.target = "/api/after"}).status, 200u);
}

TEST_F(StreamedAnswers, AnHttp10ClientGetsTheTextUntilTheConnectionCloses) {
  Go();
  Client raw(host_->http_port());
  // HTTP/1.0 has no chunked coding and the length is not known in advance, so only the close marks
  // the end of the text. That is why a clean eof is required below.
  net::write(raw.socket(), net::buffer(std::string("GET /streamed HTTP/1.0\r\n\r\n")));
  std::string got;
  boost::system::error_code ec;
  net::read(raw.socket(), net::dynamic_buffer(got), ec);
  EXPECT_EQ(ec, net::error::eof);
  const std::size_t body = got.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos) << got;
  EXPECT_EQ(got.find("chunked"), std::string::npos) << got;
  EXPECT_EQ(got.substr(body + 4), Whole());
}

TEST_F(StreamedAnswers, ATextThatFailsCutsTheConnectionBeforeItsEnd) {
  // Set before the gate opens, because the writer looks at it after its last number. The 200
  // status has already gone out by then, so the failure can show only as a connection cut before
  // the final chunk.
  gate_->fail = true;
  Go();
  Client client(host_->http_port());
  EXPECT_ANY_THROW(client.send({.target = "/streamed"}));
}

TEST_F(Listening, HeadersThatHandlersSetAreSentInOrderAndCannotSplitTheAnswer) {
  router_->add("/headers", [](Request&&, Respond respond) {
    Response res;
    res.status = 201;
    // Written out as it stands, the third value would end its own line and begin a Set-Cookie
    // header. The test asks only that no such header arrives, not what becomes of X-Evil.
    res.headers = {{"X-First", "1"}, {"X-Second", "2"}, {"X-Evil", "a\r\nSet-Cookie: stolen=1"}};
    res.body = "made";
    respond(std::move(res));
  });
  Start();
  Reply reply = testing::fetch(host_->http_port(), {.target = "/headers"});
  EXPECT_EQ(reply.status, 201u);
  EXPECT_EQ(reply.headers[0], (Header{"X-First", "1"}));
  EXPECT_EQ(reply.headers[1], (Header{"X-Second", "2"}));
  EXPECT_FALSE(reply.header("Set-Cookie").has_value());
}

class ListeningTls : public Listening {
 protected:
  // Start comes first because it creates `host_`. The plain HTTP listener stays up beside the
  // HTTPS one, and both share the Router.
  void StartTls() {
    Start();
    host_->serve_https(testing::server_tls(cert_));
  }
  testing::TestCert cert_ = testing::make_test_cert();
};

TEST_F(ListeningTls, HttpsRoundTripKeepsTheConnectionAndMarksRequestsSecure) {
  StartTls();
  testing::TlsClient client(host_->https_port(), cert_);
  Reply first = client.send({.target = "/api/a"});
  Reply second = client.send({.method = "POST", .target = "/api/b", .body = "xyz"});
  ASSERT_EQ(first.status, 200u);
  ASSERT_EQ(second.status, 200u);
  EXPECT_EQ(SeenBy(first)["secure"], true);
  EXPECT_EQ(SeenBy(second)["body_size"], 3);
  // Equal peer ports show that both requests came over one connection, so a single handshake
  // served them both.
  EXPECT_EQ(SeenBy(first)["peer_port"], SeenBy(second)["peer_port"]);
}

// Answers larger than one TLS record, held in memory and kept, on one
// connection that goes on after them.
TEST_F(ListeningTls, LargeAnswersArriveWholeOverTls) {
  // A TLS record carries at most 16384 bytes of plain text, so these 70000 bytes need at least
  // five records and the 50000 of /big at least four.
  static const std::string kept(70000, 'k');
  router_->add("/big", [](Request&&, Respond respond) { respond(Response{200, {}, std::string(50000, 'b')}); });
  router_->add("/kept", [](Request&&, Respond respond) {
    Response res;
    res.kept_body = kept;
    respond(std::move(res));
  });
  StartTls();
  testing::TlsClient client(host_->https_port(), cert_);
  EXPECT_EQ(client.send({.target = "/big"}).body, std::string(50000, 'b'));
  EXPECT_EQ(client.send({.target = "/kept"}).body, kept);
  EXPECT_EQ(client.send({.target = "/api/after"}).status, 200u);
}

TEST_F(ListeningTls, FailedHandshakeEndsOnlyThatConnection) {
  StartTls();
  // Plain HTTP sent to the TLS port.
  Client plain(host_->https_port());
  boost::asio::write(plain.socket(), boost::asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
  EXPECT_TRUE(plain.closed_by_server());
  // A client that trusts another certificate gives up during the handshake.
  testing::TestCert other = testing::make_test_cert();
  // The handshake takes place in the constructor, so the refusal of the server's certificate
  // surfaces as an exception there.
  EXPECT_ANY_THROW(testing::TlsClient(host_->https_port(), other));

  testing::TlsClient good(host_->https_port(), cert_);
  EXPECT_EQ(good.send({.target = "/api/ok"}).status, 200u);
  EXPECT_EQ(testing::fetch(host_->http_port(), {.target = "/api/ok"}).status, 200u);
}

TEST_F(ListeningTls, StopClosesListenersAndIdleConnectionsSoTheRuntimeRunsDry) {
  StartTls();
  Client idle(host_->http_port());
  ASSERT_EQ(idle.send({.target = "/api/x"}).status, 200u);
  testing::TlsClient idle_tls(host_->https_port(), cert_);
  ASSERT_EQ(idle_tls.send({.target = "/api/x"}).status, 200u);

  // Both clients have been answered and now sit idle, so stop() has to end two listeners and two
  // open connections. One left open would keep the runtime busy, and join() below would never
  // return.
  host_->server().stop();
  host_->release_work();
  host_->join();  // returns only when nothing is left to run

  EXPECT_TRUE(idle.closed_by_server());
  for (std::uint16_t port : {host_->http_port(), host_->https_port()}) {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket s(ioc);
    boost::system::error_code ec;
    // The kernel accepts connections for any socket that still listens, even if nobody takes them
    // up. A refusal therefore proves that the listening socket itself is closed.
    s.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    EXPECT_EQ(ec, boost::asio::error::connection_refused) << port;
  }
}

TEST(ListenerSockets, AdoptedDescriptorIsServed) {
  boost::asio::io_context ioc;
  auto bound = listen_on(ioc, "127.0.0.1", 0);
  ASSERT_TRUE(bound.ok()) << bound.error();
  // Read before release(), since afterwards `bound` no longer has the socket. From then on the
  // bare descriptor is the test's to pass on, until adopt_acceptor takes it over.
  std::uint16_t port = bound->local_endpoint().port();
  int fd = bound->release();

  auto router = std::make_shared<Router>();
  router->set_fallback(testing::answer_text("adopted"));
  EventLoops loops(1);
  // Declared after `ioc` and `loops`, so that it is destroyed before them, as Server requires.
  Server server(ioc, loops, router);
  auto acceptor = adopt_acceptor(ioc, fd);
  ASSERT_TRUE(acceptor.ok()) << acceptor.error();
  // Must come before the runner starts: run() returns at once on an io_context without work, and
  // the pending accept is that work.
  server.serve_http(std::move(*acceptor));
  std::thread runner([&] { ioc.run(); });
  Reply reply = testing::fetch(port, {.target = "/"});
  // Takes away the work that keeps run() going, so that the join can return. The loop is released
  // only after that.
  server.stop();
  runner.join();
  loops.release();
  EXPECT_EQ(reply.body, "adopted");
}

// A server stopped after its loop has stopped refuses connections at once,
// instead of leaving them unanswered in the listening socket's queue.
TEST(ListenerSockets, AStoppedServerRefusesConnectionsEvenWithItsLoopStopped) {
  boost::asio::io_context ioc;
  auto bound = listen_on(ioc, "127.0.0.1", 0);
  ASSERT_TRUE(bound.ok()) << bound.error();
  const std::uint16_t port = bound->local_endpoint().port();
  auto router = std::make_shared<Router>();
  router->set_fallback(testing::answer_text("up"));
  EventLoops loops(1);
  Server server(ioc, loops, router);
  server.serve_http(std::move(*bound));
  auto work = net::make_work_guard(ioc);
  std::thread runner([&] { ioc.run(); });
  ASSERT_EQ(testing::fetch(port, {.target = "/"}).body, "up");
  // Leaves the accept pending with no thread to complete it, so stop() cannot count on anything it
  // posts to this io_context being run.
  ioc.stop();
  runner.join();

  server.stop();
  boost::asio::io_context client;
  boost::asio::ip::tcp::socket s(client);
  boost::system::error_code ec;
  // Had stop() left the closing to the halted loop, this connect would succeed through the
  // socket's queue and then wait for an answer nobody gives.
  s.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  EXPECT_EQ(ec, boost::asio::error::connection_refused);
  // The loop runs again and ends the listener.
  work.reset();
  // A stopped io_context returns from run() at once until it is restarted. The work guard was
  // dropped first, so this run finishes what the stop left pending and then comes back.
  ioc.restart();
  ioc.run();
  loops.release();
}

TEST(ListenerSockets, BadAddressOrDescriptorIsAnErrorText) {
  boost::asio::io_context ioc;
  // Both failures must come back inside the Result. An exception would fail the test.
  EXPECT_FALSE(listen_on(ioc, "not an address", 0).ok());
  EXPECT_FALSE(adopt_acceptor(ioc, -1).ok());
}

}  // namespace
}  // namespace kestov::http
