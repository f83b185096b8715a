// The Linux window: GTK 3 with a WebKitGTK web view. The page comes from memory through the "app" URI
// scheme; page -> shell through the script message handler "bridge"; shell -> page by evaluating a call of
// the bridge's receive function with the messages' text, always on the GTK thread (window/web_view_page.hpp).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/bridge_hub.hpp"
#include "diag/diag.hpp"
#include "window/page_assets.hpp"
#include "window/web_view_page.hpp"
#include "window/window_shell.hpp"

namespace ostrevan {

namespace {

constexpr const char* page_scheme = "app";
constexpr const char* page_host = "main";

// Runs `fn` once on the GTK thread (at once when called there).
template <class F>
void on_gtk_thread(F fn) {
  // The callable lives on the heap because a call from another thread returns before it has run.
  // The destroy notify frees it after the single run.
  auto* boxed = new F(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<F*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<F*>(data); });
}

void serve_page_file(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const std::string origin = std::string(page_scheme) + "://" + page_host + "/";
  const std::string full = uri != nullptr ? uri : "";
  std::optional<PageAsset> asset;
  if (full.rfind(origin, 0) == 0) {
    std::string path = full.substr(origin.size());
    // Cuts at whichever of the two marks comes first: "index.html?a#b" has them at 10 and 12, so
    // 10 characters remain. A missing mark gives npos, the largest value, so with neither present
    // the path stays whole.
    path = path.substr(0, std::min(path.find('?'), path.find('#')));
    asset = find_page_asset(path);
  }
  debug_line("window", std::string(asset ? "serving " : "not found: ") + full);
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The bytes are borrowed, not copied, so the asset's data must stay valid for as long as the web
  // view may read the stream.
  GBytes* bytes = g_bytes_new_static(asset->data, asset->size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->size));
  // The web view wants a bare MIME type here: with parameters it does not recognise the page as HTML.
  const std::string_view full_type = page_content_type(asset->path);
  // "text/html; charset=utf-8" becomes "text/html"; a type without a semicolon passes unchanged,
  // since npos keeps the whole text.
  const std::string type(full_type.substr(0, full_type.find(';')));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(page_content_security_policy).c_str());
  // No "X-Content-Type-Options: nosniff" here: with it the web view refuses scripts from this scheme, and
  // every file comes from the program's own memory with its type set above.
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request keeps its own references for as long as it needs them; these calls give up the
  // ones created here.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

class WebKitWindow final : public WindowShell {
 public:
  WebKitWindow(WindowSettings settings, BridgeHub& hub) : WindowShell(std::move(settings), hub) {}

 protected:
  ShellResult create_impl() override {
    if (!gtk_init_check(nullptr, nullptr)) {
      return ShellResult(boost::system::in_place_error, CommandError{"Cannot open the display for the window"});
    }
    g_set_prgname(settings().app_id.c_str());

    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(context, page_scheme, serve_page_file, nullptr, nullptr);
    // Secure (like https) and CORS-enabled: the page's module scripts are fetched in CORS mode.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, page_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, page_scheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::bridge", G_CALLBACK(&WebKitWindow::on_script_message), this);
    webkit_user_content_manager_register_script_message_handler(content, "bridge");
    add_bench_probe(content);

    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_object_unref(content);
    g_object_unref(context);
    WebKitSettings* view_settings = webkit_web_view_get_settings(view_);
    // In debug mode the page's console goes to standard output too: the only way to see a page error
    // without the inspector.
    webkit_settings_set_enable_developer_extras(view_settings, debug_enabled());
    webkit_settings_set_enable_write_console_messages_to_stdout(view_settings, debug_enabled());
    webkit_settings_set_javascript_can_open_windows_automatically(view_settings, FALSE);
    // The page is text and tables that change a few cells at a time: drawn on the CPU, only what changed is
    // painted again, where composited layers are drawn whole for every frame through OpenGL (which, on a
    // display without a GPU, means Mesa's software renderer on every core, and its set-up at every start).
    webkit_settings_set_hardware_acceleration_policy(view_settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebKitWindow::on_decide_policy), nullptr);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&WebKitWindow::on_load_changed), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(&WebKitWindow::on_load_failed), nullptr);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&WebKitWindow::on_web_process_terminated), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), settings().title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), settings().width, settings().height);
    GdkGeometry hints{};
    hints.min_width = settings().min_width;
    hints.min_height = settings().min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(window_), settings().resizable ? TRUE : FALSE);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "destroy", G_CALLBACK(&WebKitWindow::on_destroy), this);

    page_ = std::make_shared<WebViewPage>(view_);
    page_id_ = hub().attach(page_);
    const std::string start = std::string(page_scheme) + "://" + page_host + "/" + settings().start_page;
    webkit_web_view_load_uri(view_, start.c_str());
    gtk_widget_show_all(window_);
    return {};
  }

  // Blocks until on_destroy calls gtk_main_quit, whether the user closed the window or close()
  // did. The exit status is 0 in both cases.
  int run_impl() override {
    gtk_main();
    return 0;
  }

  // The title is captured by value because the caller's string may be gone when the closure runs.
  // The null check happens on the GTK thread, where on_destroy clears window_, so a late title
  // change does nothing.
  void set_title_impl(const std::string& title) override {
    on_gtk_thread([this, title] {
      if (window_ != nullptr) gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
    });
  }

  // Destroying the window emits "destroy", and on_destroy then ends the loop. On the GTK thread
  // this has happened before the return; from another thread the success means just that the
  // request was queued. A repeated close finds window_ null and does nothing.
  ShellResult close_impl() override {
    on_gtk_thread([this] {
      if (window_ != nullptr) gtk_widget_destroy(window_);
    });
    return {};
  }

 private:
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self_ptr) {
    auto* self = static_cast<WebKitWindow*>(self_ptr);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) {
      debug_line("bridge", "dropped a message from the web view that is not text");
      return;
    }
    // The conversion returns an allocated copy, which belongs to this function and is released
    // with g_free once the hub has returned. `value` itself belongs to `result` and must not be
    // released here.
    char* text = jsc_value_to_string(value);
    self->hub().on_message(self->page_id_, text);
    g_free(text);
  }

  // Only the embedded page is ever shown: every other navigation and every new window is refused.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      // TRUE ends the signal's handling, so the web view's default handler does not decide again
      // after the refusal.
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      const std::string origin = std::string(page_scheme) + "://" + page_host + "/";
      if (uri == nullptr || std::string(uri).rfind(origin, 0) != 0) {
        debug_line("window", std::string("refused to navigate to ") + (uri != nullptr ? uri : "(none)"));
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    // FALSE leaves the decision to the web view's default handling. Navigation inside the origin
    // and decisions about responses both end here.
    return FALSE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self_ptr) {
    auto* self = static_cast<WebKitWindow*>(self_ptr);
    // A commit means a new document has taken the old one's place. A script still being evaluated
    // for the old one is counted as written, and its late completion is ignored by its generation
    // number, so the outbox goes on without waiting for it.
    if (event == WEBKIT_LOAD_COMMITTED && self->page_) self->page_->page_replaced();
    if (event == WEBKIT_LOAD_FINISHED) {
      const char* uri = webkit_web_view_get_uri(view);
      debug_line("window", std::string("page loaded: ") + (uri != nullptr ? uri : ""));
    }
  }

  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
    diag_line("window", std::string("the page could not be loaded: ") + (uri != nullptr ? uri : "") + ": " +
                            (error != nullptr ? error->message : "unknown error"));
    // FALSE lets the web view go on with its own error page; this handler just records the
    // failure.
    return FALSE;
  }

  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self_ptr) {
    auto* self = static_cast<WebKitWindow*>(self_ptr);
    // The evaluation under way belonged to the process that ended, so the outbox is released from
    // it as after a page change. The window stays open and nothing is reloaded here.
    if (self->page_) self->page_->page_replaced();
    diag_line("window", reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "the page's process ran out of memory"
                                                                           : "the page's process ended unexpectedly");
  }

  static void on_destroy(GtkWidget*, gpointer self_ptr) {
    auto* self = static_cast<WebKitWindow*>(self_ptr);
    // The order counts. Clearing window_ first turns title and close requests still queued into
    // no-ops; forget_view then stops writes to a view that is being destroyed and drops waiting
    // messages; after that the hub lets go of the page, and the loop is told to end.
    self->window_ = nullptr;
    if (self->page_) self->page_->forget_view();
    self->hub().detach(self->page_id_);
    gtk_main_quit();
  }

  // Measurement only, for the benchmarks: OSTREVAN_BENCH_PROBE names a script of theirs that runs in the page
  // after its own scripts; what it posts to the "probe" handler is appended, a line per message, to the file
  // OSTREVAN_BENCH_PROBE_OUT names. Neither set: nothing is added.
  void add_bench_probe(WebKitUserContentManager* content) {
    const char* script_path = std::getenv("OSTREVAN_BENCH_PROBE");
    const char* out_path = std::getenv("OSTREVAN_BENCH_PROBE_OUT");
    if (script_path == nullptr || out_path == nullptr || *script_path == '\0' || *out_path == '\0') return;
    std::ifstream in(script_path);
    std::ostringstream source;
    source << in.rdbuf();
    probe_out_ = std::fopen(out_path, "a");
    if (!in || probe_out_ == nullptr) {
      diag_line("window", "the benchmark probe could not be set up");
      return;
    }
    diag_line("window", "benchmark probe active");
    WebKitUserScript* script = webkit_user_script_new(source.str().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_signal_connect(content, "script-message-received::probe", G_CALLBACK(&WebKitWindow::on_probe_message), this);
    webkit_user_content_manager_register_script_message_handler(content, "probe");
  }

  static void on_probe_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self_ptr) {
    auto* self = static_cast<WebKitWindow*>(self_ptr);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (self->probe_out_ == nullptr || !jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    std::fputs(text, self->probe_out_);
    std::fputc('\n', self->probe_out_);
    // Flushing after each message keeps the lines already received in the file even if the process
    // is killed.
    std::fflush(self->probe_out_);
    g_free(text);
  }

  std::FILE* probe_out_ = nullptr;
  // Null before create() and again after the window is destroyed; the queued closures use it as
  // their sign that a window exists.
  GtkWidget* window_ = nullptr;
  // Not an owning pointer: the window holds the view's reference, so the view goes when the window
  // does.
  WebKitWebView* view_ = nullptr;
  // Must be held by a shared_ptr, because WebViewPage hands weak references to itself to its
  // timers and callbacks.
  std::shared_ptr<WebViewPage> page_;
  std::uint64_t page_id_ = 0;
};

}  // namespace

// Looks at the environment without connecting, and an empty variable counts as unset. A true
// result is therefore no promise: create() can still fail to open the display.
bool native_window_possible() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

// Builds the object without touching GTK, which starts in create(). The hub is kept by reference
// and must outlive the window.
std::unique_ptr<WindowShell> make_native_window(WindowSettings settings, BridgeHub& hub) {
  return std::make_unique<WebKitWindow>(std::move(settings), hub);
}

}  // namespace ostrevan
