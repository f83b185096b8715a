#pragma once
// Messages on their way to one page, the same for every window backend. State updates go to the page at most
// once per `state_update_gap`; what arrives meanwhile joins the next frame. A busy stream then costs the page
// (parse, apply, and the transport's own hops) a few hundred frames a second instead of one per quote; the
// page draws at most once per frame (16.7 ms) anyway. Anything else (a command's answer, an event) goes at once
// and takes the waiting updates with it. One frame at a time: whatever waits goes as one frame, a single
// message as it is, several as one JSON array, and the next frame is taken only once the page has the last.
//
// The bytes handed over count until the page has taken them; that is what the bridge's hold mark reads.
// handed() and pending_bytes() may be called from any thread; everything else on the backend's own thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrevan {

class PageOutbox {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto state_update_gap = std::chrono::milliseconds(4);

  // Any thread: a message of `bytes` is on its way to push().
  void handed(std::size_t bytes) noexcept { pending_.fetch_add(bytes, std::memory_order_relaxed); }
  // Any thread: bytes handed over that the page has not taken yet.
  std::size_t pending_bytes() const noexcept { return pending_.load(std::memory_order_relaxed); }

  void push(std::shared_ptr<const std::string> message);
  // A message handed over that will not be pushed (the page has gone).
  void discard(std::size_t bytes) noexcept { pending_.fetch_sub(bytes, std::memory_order_relaxed); }
  // Bytes pushed and not yet taken by the page (waiting, and in the frame on its way).
  std::size_t held_bytes() const noexcept { return held_; }
  bool writing() const noexcept { return writing_; }

  // When the next frame is due (at or before `now`: at once); nothing while none waits or a frame is on its way.
  std::optional<Clock::time_point> due() const;
  // Takes everything waiting as one frame, to be written; the frame stays valid until written().
  const std::string& take(Clock::time_point now);
  // The page has the frame taken last. True when nothing handed over is left.
  bool written();
  // The page has gone: everything pushed is dropped.
  void clear();

  static bool is_state_update(const std::string& message) { return message.starts_with(R"({"event":"state-update")"); }

 private:
  std::vector<std::shared_ptr<const std::string>> waiting_;
  bool urgent_ = false;  // something other than a state update waits
  bool writing_ = false;
  Clock::time_point last_take_{};
  std::string frame_;
  std::size_t frame_bytes_ = 0;
  std::size_t held_ = 0;
  std::atomic<std::size_t> pending_{0};
};

}  // namespace ostrevan
