// A device that is not the main device, for real: a network namespace that
// the test makes (a veth pair with addresses of its own) and removes
// afterwards, so the host sees a peer outside loopback.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "core/util/json.h"

namespace kestov::testing_support {

inline bool run_quietly(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A namespace "kst<pid>" joined to this one by veth "kva<pid>" (here) and
// "kvb<pid>" (there) on a /30 of the test's own. Gone with the object.
class FollowerNamespace {
 public:
  FollowerNamespace() {
    const std::string id = std::to_string(::getpid());
    name_ = "kst" + id;
    here_ = "kva" + id;
    const std::string there = "kvb" + id;
    // One /30 of 10.231.0.0/16 per process, so tests running at once never share one.
    const int block = static_cast<int>(::getpid() % 16384);
    const std::string prefix = "10.231." + std::to_string(block / 64) + ".";
    host_ip_ = prefix + std::to_string(block % 64 * 4 + 1);
    device_ip_ = prefix + std::to_string(block % 64 * 4 + 2);
    Remove();
    ready_ = run_quietly("ip netns add " + name_) &&
             run_quietly("ip link add " + here_ + " type veth peer name " + there) &&
             run_quietly("ip link set " + there + " netns " + name_) &&
             run_quietly("ip addr add " + host_ip_ + "/30 dev " + here_) && run_quietly("ip link set " + here_ + " up") &&
             run_quietly("ip netns exec " + name_ + " ip addr add " + device_ip_ + "/30 dev " + there) &&
             run_quietly("ip netns exec " + name_ + " ip link set " + there + " up") &&
             run_quietly("ip netns exec " + name_ + " ip link set lo up");
  }
  ~FollowerNamespace() { Remove(); }

  bool ready() const { return ready_; }
  const std::string& host_ip() const { return host_ip_; }
  const std::string& device_ip() const { return device_ip_; }

  struct Answer {
    unsigned status = 0;
    Json body;  // discarded when it is not JSON
  };

  // One request from inside the namespace to the host's `port` at host_ip(),
  // as a follower's page sends it: the JSON body (none for a GET) and the
  // device's id and secret, each only when not empty.
  Answer Call(uint16_t port, const std::string& method, const std::string& path, const Json& body,
              const std::string& device_id, const std::string& secret) const {
    return CallWithText(port, method, path, method == "GET" ? std::string() : body.dump(), device_id, secret);
  }

  // As Call, with the body's text as it is sent (any bytes, any size).
  Answer CallWithText(uint16_t port, const std::string& method, const std::string& path, std::string body_text,
                      const std::string& device_id, const std::string& secret) const {
    namespace beast = boost::beast;
    Answer answer;
    Inside([&] {
      boost::asio::io_context ioc;
      boost::asio::ip::tcp::socket socket(ioc);
      beast::error_code ec;
      socket.connect({boost::asio::ip::make_address_v4(host_ip_), port}, ec);
      ASSERT_FALSE(ec) << ec.message();
      beast::http::request<beast::http::string_body> req{beast::http::string_to_verb(method), path, 11};
      req.set(beast::http::field::host, host_ip_ + ":" + std::to_string(port));
      if (!device_id.empty()) req.set("X-Device-Id", device_id);
      if (!secret.empty()) req.set("X-Device-Secret", secret);
      if (method != "GET") {
        req.set(beast::http::field::content_type, "application/json");
        req.body() = std::move(body_text);
      }
      req.prepare_payload();
      beast::http::write(socket, req);
      beast::flat_buffer buffer;
      beast::http::response_parser<beast::http::string_body> res;
      res.body_limit(std::uint64_t{1} << 30);
      beast::http::read(socket, buffer, res);
      answer.status = res.get().result_int();
      answer.body = Json::parse(res.get().body(), nullptr, false);
    });
    return answer;
  }

  // Runs `fn` on a thread that lives in the namespace: the sockets it opens
  // stay there, whichever thread uses them later.
  void Inside(const std::function<void()>& fn) const {
    std::thread t([&] {
      int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        ADD_FAILURE() << "cannot enter the namespace";
        if (fd >= 0) ::close(fd);
        return;
      }
      ::close(fd);
      fn();
    });
    t.join();
  }

 private:
  void Remove() {
    run_quietly("ip netns del " + name_);
    run_quietly("ip link del " + here_);
  }

  std::string name_, here_, host_ip_, device_ip_;
  bool ready_ = false;
};

}  // namespace kestov::testing_support
