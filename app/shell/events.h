// The events by which every thread and callback of the shell reaches the
// window thread, and the queue that carries them.
//
// Thread safety: EventQueue::post may be called from any thread at once;
// drain runs on the window thread only.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

namespace kestov::desktop {

namespace ev {
struct Navigate { std::string url; };
struct SetHosts { std::string hosts_json; };
struct Show { std::string screen; std::string message; };
struct Eval { std::string script; };
struct Ipc { std::string body; };       // posted by the page of the main web view
struct PanelIpc { std::string body; };  // posted by the page of the devices window
struct Menu { std::string id; };
struct ShowWindow {};
struct UpdateReady { std::string version; std::string notes; };
struct Message { std::string text; };
struct CloseMain {};    // the main window's close request
struct ClosePanel {};   // the devices window's close request
}  // namespace ev

using UserEvent = std::variant<ev::Navigate, ev::SetHosts, ev::Show, ev::Eval, ev::Ipc, ev::PanelIpc, ev::Menu,
                               ev::ShowWindow, ev::UpdateReady, ev::Message, ev::CloseMain, ev::ClosePanel>;

// Events wait here in posting order until the window thread handles them.
// Handling never nests: a handler that runs a dialog (and with it a nested
// main loop that drains again) leaves the events posted meanwhile in the
// queue, and they are handled, in order, after it returns.
class EventQueue {
 public:
  // `wake` asks the window thread to call drain soon; it may be called from
  // any thread and must not call drain itself.
  explicit EventQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

  // False once the loop has ended; the event is then dropped.
  bool post(UserEvent event);
  // Handles the waiting events with `handle`, one at a time, until none is
  // left. Does nothing when called from inside a handler.
  void drain(const std::function<void(UserEvent&)>& handle);
  // Ends the loop: later posts fail, waiting events are dropped.
  void close();

 private:
  std::function<void()> wake_;
  std::mutex mu_;
  std::deque<UserEvent> queue_;
  bool closed_ = false;
  bool wake_pending_ = false;
  bool handling_ = false;  // window thread only
};

// What a thread holds to reach the window: a shared handle on the queue.
using EventProxy = std::shared_ptr<EventQueue>;

// Posts and ignores a failure (the loop has ended).
inline void post(const EventProxy& proxy, UserEvent event) {
  if (proxy) (void)proxy->post(std::move(event));
}

}  // namespace kestov::desktop
