// The web view as the bridge's page, in a real WebKitGTK view: a message counts as queued until the page has
// run it, state updates are batched and everything else goes at once as in browser mode, and the page receives
// exactly the text the shell sent.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "window/web_view_page.hpp"

namespace ostrevan {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The page: records every text it is handed, and can be made slow.
constexpr const char* probe_page = R"(<!doctype html><html><body><script>
window.got = [];
window.stallMs = 0;
window.__ostrevanReceive = (text) => {
  window.got.push(text);
  const end = performance.now() + window.stallMs;
  while (performance.now() < end) {}
};
</script></body></html>)";

class WebViewPageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { display_ = gtk_init_check(nullptr, nullptr); }

  void SetUp() override {
    if (!display_) GTEST_SKIP() << "no display";
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    bool loaded = false;
    const auto id =
        g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer flag) {
                           if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(flag) = true;
                         }),
                         &loaded);
    webkit_web_view_load_html(view_, probe_page, "about:blank");
    gtk_widget_show_all(window_);
    ASSERT_TRUE(spin_until([&] { return loaded; }));
    g_signal_handler_disconnect(view_, id);
    page_ = std::make_shared<WebViewPage>(view_);
  }

  void TearDown() override {
    if (page_) page_->forget_view();
    page_.reset();
    if (window_ != nullptr) gtk_widget_destroy(window_);
    while (g_main_context_iteration(nullptr, FALSE)) {}
  }

  // Turns the GTK loop until `done` holds (bounded generously: the web process starts slowly on a busy machine).
  template <class F>
  bool spin_until(F done, std::chrono::seconds bound = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(100us);
    }
    return true;
  }

  // The value of a script on the page, as JSON text.
  json evaluate(const std::string& script) {
    struct Call {
      bool done = false;
      std::string text;
    } call;
    const std::string wrapped = "JSON.stringify(" + script + ")";
    webkit_web_view_evaluate_javascript(
        view_, wrapped.c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          auto* c = static_cast<Call*>(data);
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          if (value != nullptr) {
            char* text = jsc_value_to_string(value);
            c->text = text;
            g_free(text);
            g_object_unref(value);
          }
          c->done = true;
        },
        &call);
    EXPECT_TRUE(spin_until([&] { return call.done; }));
    return json::parse(call.text, nullptr, false);
  }

  // Waits for the drain notice; false when it does not come.
  bool drain() {
    bool drained = false;
    page_->notify_when_drained([&] { drained = true; });
    return spin_until([&] { return drained; });
  }

  static inline bool display_ = false;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::shared_ptr<WebViewPage> page_;
};

std::string state_update(int n) {
  return R"({"event":"state-update","seq":)" + std::to_string(n) + R"(,"base":)" + std::to_string(n - 1) +
         R"(,"delta":{"set":{},"prices":{"S":{"symbol":"S","bid":)" + std::to_string(n) + "}}}}";
}

// Counted until the page has run it, drained after; the text arrives as sent, whatever it holds.
TEST_F(WebViewPageTest, AMessageCountsAsQueuedUntilThePageHasRunIt) {
  evaluate("window.stallMs = 400");
  const std::string message =
      R"({"event":"note","payload":{"__proto__":{"x":1},"q":"it's \"quoted\" \\ back\u2028slash","u":"Ünïcode €"}})";
  page_->send(message);
  EXPECT_EQ(page_->queued_bytes(), message.size());
  // The script is with the page, which is still busy with it: still queued.
  const auto sent = std::chrono::steady_clock::now();
  spin_until([&] { return std::chrono::steady_clock::now() - sent > 100ms; });
  EXPECT_EQ(page_->queued_bytes(), message.size()) << "counted as gone before the page ran it";

  ASSERT_TRUE(drain());
  EXPECT_EQ(page_->queued_bytes(), 0u);
  evaluate("window.stallMs = 0");
  EXPECT_EQ(evaluate("window.got"), json::array({message}));
  // The page parses it as the socket's text would be, "__proto__" a key like any other.
  EXPECT_EQ(evaluate("Object.keys(JSON.parse(window.got[0]).payload)"), json::parse(R"(["__proto__","q","u"])"));
}

// While the page is busy, everything that arrives waits and then goes as one array, in order; an event does
// not wait for the state updates' gap.
TEST_F(WebViewPageTest, WhatArrivesWhileThePageIsBusyGoesAsOneArrayInOrder) {
  evaluate("window.stallMs = 300");
  std::vector<std::string> later;
  page_->send(state_update(1));
  // A few turns of the loop hand it to the page, which is then busy with it.
  const auto sent = std::chrono::steady_clock::now();
  spin_until([&] { return std::chrono::steady_clock::now() - sent > 50ms; });
  for (int n = 2; n <= 11; ++n) later.push_back(state_update(n));
  later.push_back(
      R"({"event":"connection-status","payload":{"connected":false,"account":null,"status":"Disconnected"}})");
  later.push_back(R"({"id":7,"ok":true,"result":null})");
  for (const auto& m : later) page_->send(m);
  ASSERT_TRUE(drain());
  evaluate("window.stallMs = 0");
  const json got = evaluate("window.got");
  ASSERT_EQ(got.size(), 2u) << got.dump();
  EXPECT_EQ(got[0], state_update(1));
  json expected = json::array();
  for (const auto& m : later) expected.push_back(json::parse(m));
  EXPECT_EQ(json::parse(got[1].get<std::string>()), expected);
}

// A busy stream of state updates from another thread reaches the page in far fewer calls than updates (at
// most one per gap of 4 ms), all of them, in order.
TEST_F(WebViewPageTest, StateUpdatesAreBatchedAtMostOncePerGap) {
  constexpr int updates = 400;
  std::atomic<bool> done{false};
  const auto start = std::chrono::steady_clock::now();
  std::thread source([&] {
    for (int n = 1; n <= updates; ++n) {
      page_->send(state_update(n));
      std::this_thread::sleep_for(100us);
    }
    done = true;
  });
  ASSERT_TRUE(spin_until([&] { return done.load(); }));
  source.join();
  ASSERT_TRUE(drain());
  const auto elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  const json got = evaluate("window.got");
  EXPECT_LE(static_cast<long long>(got.size()), elapsed_ms / 4 + 2) << "more page calls than one per gap";
  int next = 1;
  for (const auto& text : got) {
    json m = json::parse(text.get<std::string>());
    if (!m.is_array()) m = json::array({m});
    for (const auto& one : m) EXPECT_EQ(one["seq"], next++);
  }
  EXPECT_EQ(next, updates + 1);
}

}  // namespace
}  // namespace ostrevan
