#include "window/web_view_page.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

namespace ostrevan {

namespace {

using Weak = std::weak_ptr<WebViewPage>;

// Runs `fn` once on the GTK thread, always on a later turn of its loop (never inside the caller).
template <class F>
void later_on_gtk_thread(F fn) {
  auto* boxed = new F(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<F*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<F*>(data); });
}

}  // namespace

WebViewPage::~WebViewPage() {
  if (gap_timer_ != 0) g_source_remove(gap_timer_);
}

std::string WebViewPage::script_for(const std::string& frame) {
  // The text goes as a string literal and is parsed as JSON on the page, so the page gets what the socket
  // would give it: a key "__proto__" stays a key, where an object literal would set the prototype. JSON text
  // holds no raw line break; only the quote and the backslash need escaping. Copied in runs between them.
  static constexpr std::string_view head = "window.__ostrevanReceive('";
  static constexpr std::string_view tail = "');";
  std::string script;
  script.reserve(head.size() + frame.size() + frame.size() / 16 + tail.size());
  script += head;
  const char* run = frame.data();
  const char* const end = run + frame.size();
  for (const char* p = run; p != end; ++p) {
    if (*p != '\\' && *p != '\'') continue;
    script.append(run, p);
    script += '\\';
    run = p;
  }
  script.append(run, end);
  script += tail;
  return script;
}

void WebViewPage::send(std::string message) {
  if (gone_.load(std::memory_order_relaxed)) return;
  outbox_.handed(message.size());
  const bool urgent = !PageOutbox::is_state_update(message);
  {
    std::lock_guard lock(mutex_);
    inbox_.push_back(std::make_shared<const std::string>(std::move(message)));
    if (looking_ && !(urgent && on_timer_)) return;
    looking_ = true;
    on_timer_ = false;
  }
  later_on_gtk_thread([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->write_when_due();
  });
}

void WebViewPage::notify_when_drained(std::function<void()> drained) {
  later_on_gtk_thread([weak = weak_from_this(), drained = std::move(drained)]() mutable {
    auto self = weak.lock();
    if (!self || self->view_ == nullptr) return;
    if (self->outbox_.pending_bytes() == 0) {
      drained();
    } else {
      self->on_drained_ = std::move(drained);
    }
  });
}

void WebViewPage::take_inbox() {
  std::vector<std::shared_ptr<const std::string>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(inbox_);
  }
  for (auto& m : batch) {
    if (view_ == nullptr) {
      outbox_.discard(m->size());
    } else {
      outbox_.push(std::move(m));
    }
  }
}

void WebViewPage::write_when_due() {
  for (;;) {
    take_inbox();
    if (view_ == nullptr) return;
    const auto due = outbox_.due();
    if (due && *due <= PageOutbox::Clock::now()) {
      if (gap_timer_ != 0) {
        g_source_remove(gap_timer_);
        gap_timer_ = 0;
      }
      {
        std::lock_guard lock(mutex_);
        on_timer_ = false;
      }
      write_next();  // its completion looks again
      return;
    }
    std::lock_guard lock(mutex_);
    if (!inbox_.empty()) continue;  // arrived meanwhile: it may be due at once
    if (!due) {
      // A script on its way: its completion looks again. Otherwise nothing waits: the next message wakes us.
      looking_ = outbox_.writing();
      on_timer_ = false;
      return;
    }
    on_timer_ = true;
    if (gap_timer_ == 0) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - PageOutbox::Clock::now()).count();
      gap_timer_ = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(std::max<long long>(wait, 0)),
                                      &WebViewPage::on_gap_timer, new Weak(weak_from_this()),
                                      [](gpointer data) { delete static_cast<Weak*>(data); });
    }
    return;
  }
}

gboolean WebViewPage::on_gap_timer(gpointer data) {
  if (auto self = static_cast<Weak*>(data)->lock()) {
    self->gap_timer_ = 0;
    self->write_when_due();
  }
  return G_SOURCE_REMOVE;
}

struct Evaluation {
  Weak page;
  std::uint64_t generation;
};

void WebViewPage::write_next() {
  const std::string script = script_for(outbox_.take(PageOutbox::Clock::now()));
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, &WebViewPage::on_evaluated,
                                      new Evaluation{weak_from_this(), generation_});
}

void WebViewPage::on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Evaluation> evaluation(static_cast<Evaluation*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value != nullptr) g_object_unref(value);
  // A page still loading has no receiver yet: what it misses, its hello brings back.
  if (error != nullptr) g_error_free(error);
  if (auto self = evaluation->page.lock()) self->on_written(evaluation->generation);
}

void WebViewPage::on_written(std::uint64_t generation) {
  if (generation != generation_ || view_ == nullptr) return;
  if (outbox_.written() && on_drained_) std::exchange(on_drained_, nullptr)();
  write_when_due();
}

void WebViewPage::page_replaced() {
  if (!outbox_.writing()) return;
  ++generation_;
  on_written(generation_);
}

void WebViewPage::forget_view() {
  gone_.store(true, std::memory_order_relaxed);
  view_ = nullptr;
  ++generation_;
  {
    std::lock_guard lock(mutex_);
    for (const auto& m : inbox_) outbox_.discard(m->size());
    inbox_.clear();
  }
  outbox_.clear();
  on_drained_ = nullptr;
  if (gap_timer_ != 0) {
    g_source_remove(gap_timer_);
    gap_timer_ = 0;
  }
}

}  // namespace ostrevan
