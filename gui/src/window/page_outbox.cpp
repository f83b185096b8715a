/*
 * Gathers messages and releases them one frame at a time. The caller asks due(), calls take() to
 * get the frame and written() once it has gone, which opens the way for the next. Two byte counts
 * run alongside: pending_ starts at handed(), held_ at push(), and both drop when the frame is
 * done.
 */
#include "window/page_outbox.hpp"

#include <utility>

namespace ostrevan {

void PageOutbox::push(std::shared_ptr<const std::string> message) {
  held_ += message->size();
  if (!is_state_update(*message)) urgent_ = true;
  waiting_.push_back(std::move(message));
}

std::optional<PageOutbox::Clock::time_point> PageOutbox::due() const {
  if (writing_ || waiting_.empty()) return std::nullopt;
  if (urgent_) return Clock::time_point::min();
  return last_take_ + state_update_gap;
}

const std::string& PageOutbox::take(Clock::time_point now) {
  writing_ = true;
  frame_bytes_ = 0;
  if (waiting_.size() == 1) {
    frame_ = *waiting_.front();
    frame_bytes_ = frame_.size();
  } else {
    frame_.clear();
    // The brackets and commas add one byte more than the number of messages: three of 10 bytes
    // make 30 + 3 + 1 = 34.
    frame_.reserve(held_ + waiting_.size() + 1);
    frame_ += '[';
    for (const auto& m : waiting_) {
      if (frame_.size() > 1) frame_ += ',';
      frame_ += *m;
      frame_bytes_ += m->size();
    }
    frame_ += ']';
  }
  waiting_.clear();
  urgent_ = false;
  last_take_ = now;
  return frame_;
}

bool PageOutbox::written() {
  if (!writing_) return pending_bytes() == 0;
  writing_ = false;
  held_ -= frame_bytes_;
  const auto left = pending_.fetch_sub(frame_bytes_, std::memory_order_relaxed) - frame_bytes_;
  frame_bytes_ = 0;
  return left == 0;
}

void PageOutbox::clear() {
  std::size_t dropped = frame_bytes_;
  for (const auto& m : waiting_) dropped += m->size();
  pending_.fetch_sub(dropped, std::memory_order_relaxed);
  waiting_.clear();
  frame_bytes_ = 0;
  held_ = 0;
  writing_ = false;
  urgent_ = false;
}

}  // namespace ostrevan
