#pragma once
// The web view as the bridge's page (bridge/bridge_hub.hpp): the page's messages batched and held as in
// browser mode (window/page_outbox.hpp) and handed to it as text, as the socket hands them over, one script
// at a time. A message counts as queued until WebKit reports the script that carried it as run, so the
// bridge's hold mark and drain notice see how far behind the page is.
//
// The GTK thread is woken only when it would not look at the messages anyway: a state update that arrives
// while a script is on its way or the next frame's gap runs waits for that moment, so a busy stream costs the
// window's loop a turn per frame, not one per message. Anything else wakes it at once.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/bridge_hub.hpp"
#include "window/page_outbox.hpp"

namespace ostrevan {

class WebViewPage final : public PageConnection, public std::enable_shared_from_this<WebViewPage> {
 public:
  // GTK thread. The view must outlive the page or be forgotten (forget_view) first.
  explicit WebViewPage(WebKitWebView* view) : view_(view) {}
  ~WebViewPage() override;

  void send(std::string message) override;
  std::size_t queued_bytes() const override { return outbox_.pending_bytes(); }
  void notify_when_drained(std::function<void()> drained) override;

  // GTK thread: a new page is loading (or its process ended): a script on its way to the old one no longer
  // holds back the next.
  void page_replaced();
  // GTK thread: the view is going away.
  void forget_view();

  // The script that hands `frame` (a JSON text) to the page.
  static std::string script_for(const std::string& frame);

 private:
  void take_inbox();
  void write_when_due();
  void write_next();
  void on_written(std::uint64_t generation);
  static void on_evaluated(GObject* source, GAsyncResult* result, gpointer data);
  static gboolean on_gap_timer(gpointer data);

  std::mutex mutex_;  // guards inbox_, looking_ and on_timer_
  std::vector<std::shared_ptr<const std::string>> inbox_;
  // The GTK thread will look at the inbox without being woken: a turn is scheduled, a script is on its way,
  // or the gap timer runs (`on_timer_`: only the timer, which a message other than a state update must not
  // wait for).
  bool looking_ = false;
  bool on_timer_ = false;
  std::atomic<bool> gone_{false};

  // GTK thread only.
  WebKitWebView* view_;
  PageOutbox outbox_;
  std::uint64_t generation_ = 0;  // of the page the script on its way was written to
  guint gap_timer_ = 0;
  std::function<void()> on_drained_;
};

}  // namespace ostrevan
