/*
 * Streams market-data quotes from TWS to the sender. Calls that change the wanted set open or
 * cancel requests and record them in a map by request id, while one reader thread pops the answers
 * from a shared queue and looks their id up in that map. An id no longer there means the message
 * is dropped, so removing a line is enough to silence it. One mutex guards the map, the delayed
 * marks and the sender. The first subscribe or hold starts the reader, and after stop neither
 * opens a request.
 */
#include "ibkr/quote_feed.hpp"

#include <algorithm>
#include <chrono>

#include "diag/diag.hpp"

namespace ostrevan::ibkr {

namespace {
bool is_no_entitlement(std::int32_t code) { return code == 354 || code == 10089 || code == 10168 || code == 10186; }
// Codes after which handle forgets the line without asking again, unlike the no-entitlement codes,
// which earn one retry per key.
bool ends_request(std::int32_t code) { return code == 101 || code == 200 || code == 10197 || code == 102; }

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

QuoteFeed::QuoteFeed(std::size_t line_budget) : line_budget_(line_budget) {}

QuoteFeed::~QuoteFeed() {
  stop();
  if (thread_.joinable()) {
    // A thread cannot join itself, so if the last owner lets go on the reader thread it is
    // detached instead.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

void QuoteFeed::set_sender(Sender<BrokerUpdate> sender) {
  std::lock_guard lock(mutex_);
  sender_ = std::move(sender);
}

// Only outer spaces go: " AB  C " gives "AB  C", and a local symbol of nothing but spaces falls
// back to the symbol.
std::string QuoteFeed::quote_key(const tws::Contract& contract) {
  std::string_view key = contract.local_symbol;
  while (!key.empty() && key.front() == ' ') key.remove_prefix(1);
  while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
  return key.empty() ? contract.symbol : std::string(key);
}

// Needs mutex_ held: an answer that arrives before the line is stored then waits in handle until
// the id is known. On failure no line is stored.
tws::TwsResult<void> QuoteFeed::request(const std::shared_ptr<tws::TwsClient>& client, const std::string& key,
                                        const std::optional<tws::Contract>& contract) {
  const std::int32_t id = client->next_request_id();
  auto sub =
      contract ? client->market_data(id, *contract, sink_) : client->market_data(id, tws::StockContract{key}, sink_);
  if (!sub) return sub.error();
  lines_[id] = Line{key, contract, std::move(*sub)};
  return {};
}

// Takes effect once: later calls keep the first client, queue and thread. The client is held
// weakly, so the feed does not keep it alive.
void QuoteFeed::start_locked(const std::shared_ptr<tws::TwsClient>& client) {
  if (sink_) return;
  client_ = client;
  sink_ = client->make_sink();
  thread_ = std::thread([this, sink = sink_] { run(sink); });
}

void QuoteFeed::drop_lines_locked(const std::function<bool(const Line&)>& unwanted,
                                  std::vector<std::unique_ptr<tws::Subscription>>& dropped) {
  for (auto it = lines_.begin(); it != lines_.end();) {
    if (unwanted(it->second)) {
      // A key asked for again later starts without the old delayed mark.
      delayed_.erase(it->second.symbol);
      dropped.push_back(std::move(it->second.subscription));
      it = lines_.erase(it);
    } else {
      ++it;
    }
  }
}

// Page symbols and held contracts share the budget: with 50 allowed, the 49th line in place still
// leaves room, the 50th does not.
bool QuoteFeed::has_room_locked(const std::string& key) const {
  if (lines_.size() < line_budget_) return true;
  diag_line("ibkr", "quote lines used up (" + std::to_string(line_budget_) + "): no quotes for " + key);
  return false;
}

tws::TwsResult<void> QuoteFeed::hold(const std::shared_ptr<tws::TwsClient>& client,
                                     const std::vector<tws::Contract>& contracts) {
  // Declared before the lock, so it is destroyed after the lock is released.
  std::vector<std::unique_ptr<tws::Subscription>> dropped;  // cancelled outside the lock
  tws::TwsResult<void> result;
  std::lock_guard lock(mutex_);
  if (stopped_) return {};
  start_locked(client);
  auto held = [&](std::int32_t con_id) {
    return std::any_of(contracts.begin(), contracts.end(), [&](const tws::Contract& c) { return c.con_id == con_id; });
  };
  // Dropping comes first, as it frees room for the new contracts. Lines without a contract belong
  // to the page and stay.
  drop_lines_locked([&](const Line& l) { return l.contract && !held(l.contract->con_id); }, dropped);
  for (const auto& c : contracts) {
    // Looked up afresh for each contract, so a duplicate in the list finds the line its first copy
    // opened.
    const bool have = std::any_of(lines_.begin(), lines_.end(), [&](const auto& l) {
      return l.second.contract && l.second.contract->con_id == c.con_id;
    });
    if (have || c.con_id <= 0) continue;
    const std::string key = quote_key(c);
    if (!has_room_locked(key)) break;
    if (auto r = request(client, key, c); !r) {
      result = r;
      break;
    }
  }
  return result;
}

tws::TwsResult<void> QuoteFeed::subscribe(const std::shared_ptr<tws::TwsClient>& client,
                                          const std::vector<std::string>& symbols) {
  std::vector<std::string> wanted;
  for (const auto& s : symbols) {
    // Keeps the first of each symbol in the given order, which decides who gets the remaining
    // lines.
    if (s.empty() || std::find(wanted.begin(), wanted.end(), s) != wanted.end()) continue;
    wanted.push_back(s);
  }
  std::vector<std::unique_ptr<tws::Subscription>> dropped;  // cancelled outside the lock
  tws::TwsResult<void> result;
  std::lock_guard lock(mutex_);
  if (stopped_) return {};
  start_locked(client);
  // With a budget of 2, lines A and B and a wish for B and C, A goes first, leaving one line, so C
  // fits.
  drop_lines_locked(
      [&](const Line& l) { return !l.contract && std::find(wanted.begin(), wanted.end(), l.symbol) == wanted.end(); },
      dropped);
  for (const auto& s : wanted) {
    const bool have = std::any_of(lines_.begin(), lines_.end(),
                                  [&](const auto& l) { return !l.second.contract && l.second.symbol == s; });
    if (have) continue;
    if (!has_room_locked(s)) continue;
    if (auto r = request(client, s, std::nullopt); !r) {
      // The first failure ends the loop and is returned; lines opened before it stay.
      result = r;
      break;
    }
  }
  return result;
}

void QuoteFeed::stop() {
  std::map<std::int32_t, Line> dropped;
  {
    std::lock_guard lock(mutex_);
    // Never reset: a stopped feed stays stopped, and later subscribe or hold calls return success
    // without doing anything.
    stopped_ = true;
    dropped.swap(lines_);
    sender_ = Sender<BrokerUpdate>();
    if (sink_) sink_->close("quotes stopped");
  }
}

void QuoteFeed::resubscribe() {
  std::vector<std::unique_ptr<tws::Subscription>> dropped;  // cancelled outside the lock
  std::lock_guard lock(mutex_);
  auto client = client_.lock();
  if (stopped_ || !client) return;
  // Copied out first because request adds to lines_, which must not change while it is being
  // walked.
  std::vector<std::pair<std::string, std::optional<tws::Contract>>> again;
  for (auto& [id, line] : lines_) {
    again.emplace_back(line.symbol, line.contract);
    dropped.push_back(std::move(line.subscription));
  }
  lines_.clear();
  for (const auto& [key, contract] : again) {
    // A line whose request fails here is not kept, so it stays gone until subscribe or hold asks
    // for it.
    if (auto r = request(client, key, contract); !r) {
      diag_line("ibkr", "quotes for " + key + " not asked again: " + r.error().text);
    }
  }
}

std::set<std::string> QuoteFeed::symbols() const {
  std::lock_guard lock(mutex_);
  std::set<std::string> out;
  for (const auto& [id, l] : lines_) out.insert(l.symbol);
  return out;
}

bool QuoteFeed::delayed(const std::string& symbol) const {
  std::lock_guard lock(mutex_);
  return delayed_.count(symbol) != 0;
}

void QuoteFeed::run(std::shared_ptr<tws::MessageQueue> sink) {
  while (auto m = sink->pop()) handle(*m);
}

void QuoteFeed::handle(const tws::Incoming& m) {
  // Declared before the lock for the same reason as the dropped lists above.
  std::unique_ptr<tws::Subscription> ended;  // released outside the lock
  std::lock_guard lock(mutex_);
  if (const auto* t = std::get_if<tws::TickPrice>(&m)) {
    auto it = lines_.find(t->req_id);
    if (it == lines_.end()) return;
    // -1, or 0 with no size, means "no value now": keep what is shown rather than a false price.
    if (t->price < 0 || (t->price == 0 && t->size.value_or(0) == 0)) return;
    PriceQuote q;
    q.symbol = it->second.symbol;
    switch (t->tick_type) {
      case 1:
      case 66: q.bid = t->price; break;
      case 2:
      case 67: q.ask = t->price; break;
      case 4:
      case 68: q.last = t->price; break;
      default: return;
    }
    // A price of 101.5 with type 67 sets the ask and marks the key delayed. The mark outlasts
    // later ticks, until a market data type other than 3 or 4 arrives or the line is dropped.
    if (t->tick_type >= 66) delayed_.insert(q.symbol);
    q.delayed = delayed_.count(q.symbol) != 0;
    q.timestamp = now_ms();
    sender_.send(update::PriceUpdate{std::move(q)});
  } else if (const auto* d = std::get_if<tws::MarketDataType>(&m)) {
    auto it = lines_.find(d->req_id);
    if (it == lines_.end()) return;
    if (d->type == 3 || d->type == 4) {
      delayed_.insert(it->second.symbol);
    } else {
      delayed_.erase(it->second.symbol);
    }
  } else if (const auto* e = std::get_if<tws::ErrorMessage>(&m)) {
    auto it = lines_.find(e->id);
    if (it == lines_.end()) return;
    // Copies, since erasing the line below destroys the originals that the retry and the log still
    // need.
    const std::string symbol = it->second.symbol;
    const std::optional<tws::Contract> contract = it->second.contract;
    // TWS is sending delayed data by itself here, so the line stays and only the mark is set.
    if (e->code == 10167) {
      delayed_.insert(symbol);
      return;
    }
    if (!is_no_entitlement(e->code) && !ends_request(e->code)) return;
    ended = std::move(it->second.subscription);
    lines_.erase(it);
    // The code is tested first so that other errors do not use up the key's one retry. A first 354
    // inserts the key and asks again under a new id; a second finds it present and falls through
    // to the log.
    if (is_no_entitlement(e->code) && retried_.insert(symbol).second) {
      auto client = client_.lock();
      if (!client) return;
      // The switch covers the whole connection, so a second refused key skips it and is just asked
      // for again.
      if (!delayed_mode_) {
        diag_line("ibkr", "no live market data for " + symbol + " (TWS error " + std::to_string(e->code) +
                              "): switching to delayed quotes");
        delayed_mode_ = true;
        (void)client->set_market_data_type(3);
      }
      (void)request(client, symbol, contract);
      return;
    }
    diag_line("ibkr", "no quotes for " + symbol + ": TWS error " + std::to_string(e->code) + ": " + e->text);
  }
}

}  // namespace ostrevan::ibkr
