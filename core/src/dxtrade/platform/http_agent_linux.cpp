#include "dxtrade/platform/http_agent.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <optional>
#include <mutex>

#include "dxtrade/platform/redirect.hpp"
#include "dxtrade/platform/url.hpp"

namespace ostrevan::dxtrade {
namespace {

std::once_flag curl_global_once;

struct SlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct EasyDeleter {
  void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

bool iequals_prefix(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char a = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i])));
    const char b = static_cast<char>(std::tolower(static_cast<unsigned char>(prefix[i])));
    if (a != b) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// What one transfer (one hop) collects.
struct Transfer {
  std::vector<std::string> set_cookies;
  bool headers_done = false;
  std::string body;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (iequals_prefix(line, "HTTP/")) {
    // A new response (an interim 1xx one before it): only the last response's headers count.
    t->set_cookies.clear();
    t->headers_done = false;
  } else if (iequals_prefix(line, "set-cookie:")) {
    t->set_cookies.emplace_back(trim(line.substr(11)));
  } else if (trim(line).empty()) {
    t->headers_done = true;
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->body.append(data, size * count);
  return size * count;
}

// The headers that belong to the platform session: they go to the platform's own origin only.
bool is_session_header(std::string_view name) {
  return (name.size() == 12 && iequals_prefix(name, "X-CSRF-Token")) ||
         (name.size() == 24 && iequals_prefix(name, "X-Atmosphere-tracking-id"));
}

}  // namespace

struct HttpAgent::Impl {
  AgentOptions options;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex pool_mutex;
  std::vector<Easy> pool;  // idle handles; each keeps its own connection cache too

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }

  Easy take() {
    {
      std::lock_guard guard(pool_mutex);
      if (!pool.empty()) {
        Easy e = std::move(pool.back());
        pool.pop_back();
        return e;
      }
    }
    return Easy(curl_easy_init());
  }
  void give_back(Easy e) {
    std::lock_guard guard(pool_mutex);
    if (pool.size() < 100) pool.push_back(std::move(e));
  }
};

HttpAgent::HttpAgent(AgentOptions options) : impl_(std::make_unique<Impl>()) {
  std::call_once(curl_global_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  impl_->options = std::move(options);
  impl_->share = curl_share_init();
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpAgent::~HttpAgent() {
  impl_->pool.clear();  // handles first: they refer to the share
  if (impl_->share) curl_share_cleanup(impl_->share);
}

boost::system::result<HttpReply, HttpFailure> HttpAgent::request(std::string_view method_in, const std::string& url_in,
                                                                 const HeaderList& headers,
                                                                 const std::optional<std::string>& body_in) {
  Easy easy = impl_->take();
  if (!easy) return HttpFailure{"Out of memory"};
  CURL* c = easy.get();
  const AgentOptions& o = impl_->options;
  const auto started = std::chrono::steady_clock::now();

  std::string method(method_in);
  std::string url = url_in;
  std::optional<std::string> body = body_in;
  bool keep_own_cookie = true;
  bool keep_content_type = true;
  bool keep_session_headers = true;
  const std::optional<Origin> first_origin = origin_of(url_in);

  for (long hop = 0;; ++hop) {
    curl_easy_reset(c);
    char errbuf[CURL_ERROR_SIZE] = {0};
    Transfer transfer;

    Slist list;
    for (const HttpHeader& h : headers) {
      if (!keep_own_cookie && h.name == "Cookie") continue;
      if (!keep_content_type && h.name == "Content-Type") continue;
      if (!keep_session_headers && is_session_header(h.name)) continue;
      // "Name;" is libcurl's way to send a header with an empty value.
      const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      curl_slist* next = curl_slist_append(list.get(), line.c_str());
      if (!next) return HttpFailure{"Out of memory"};
      (void)list.release();
      list.reset(next);
    }
    // An empty "Expect:" keeps libcurl from adding "Expect: 100-continue" to large bodies.
    {
      curl_slist* next = curl_slist_append(list.get(), "Expect:");
      if (!next) return HttpFailure{"Out of memory"};
      (void)list.release();
      list.reset(next);
    }

    curl_easy_setopt(c, CURLOPT_SHARE, impl_->share);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_USERAGENT, std::string(user_agent).c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
    if (o.request_timeout.count() > 0) {
      const auto spent =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      const auto left = std::max<long long>(1, o.request_timeout.count() - spent.count());
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    }
    // Decode every coding the Accept-Encoding header advertises; the header itself is ours.
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    // Redirects are followed here, hop by hop, so the request's own Cookie header can be dropped.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!o.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, o.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 100L);

    if (method == "GET") {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
      if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
      if (body || method == "POST") {
        const std::string& b = body ? *body : std::string();
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(b.size()));
        curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, b.c_str());
      }
    }

    const CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    const std::string description = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));

    if (rc != CURLE_OK && !(transfer.headers_done && status > 0)) {
      impl_->give_back(std::move(easy));
      return HttpFailure{description};
    }

    char* redirect = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &redirect);
    const bool is_redirect = rc == CURLE_OK &&
                             (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
                             redirect != nullptr;
    if (is_redirect) {
      if (hop >= o.max_redirects) {
        impl_->give_back(std::move(easy));
        return HttpFailure{"Maximum (" + std::to_string(o.max_redirects) + ") redirects followed"};
      }
      const auto judged =
          judge_redirect(url, std::string(redirect), first_origin, static_cast<long>(status), method, body.has_value());
      if (const auto* refused = std::get_if<std::string>(&judged)) {
        impl_->give_back(std::move(easy));
        return HttpFailure{*refused};
      }
      const RedirectHop next = std::get<RedirectHop>(judged);
      // The CSRF token and the tracking id are this platform's session: another origin never gets them.
      if (!next.same_origin) keep_session_headers = false;
      url = std::string(redirect);
      keep_own_cookie = false;
      if (next.becomes_get) {
        if (method != "HEAD") method = "GET";
        body.reset();
        keep_content_type = false;
      }
      continue;
    }

    HttpReply reply;
    reply.status = status;
    char* effective = nullptr;
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
    reply.url = effective ? effective : url;
    reply.set_cookies = std::move(transfer.set_cookies);
    reply.body = std::move(transfer.body);
    if (rc != CURLE_OK) reply.body_error = description;
    impl_->give_back(std::move(easy));
    return reply;
  }
}

}  // namespace ostrevan::dxtrade
