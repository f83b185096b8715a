// One API connection of the fake gateway: handshake, request dispatch, subscriptions, one write in flight.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "wire.hpp"

namespace ostrevan::fake_tws {

using Json = nlohmann::json;

class Gateway;
struct OrderRec;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Gateway& gw, boost::asio::ip::tcp::socket socket, int conn_no);

  void start();
  // Closes the socket at once; pending output is dropped.
  void close();

  int conn_no() const { return conn_no_; }
  int client_id() const { return client_id_; }
  bool running() const { return stage_ == Stage::running && !closed_; }
  int server_version() const { return sv_; }

  // Queues one message (in order, after any delayed output).
  void send(const Message& m);
  void send_raw(std::string bytes);

  // Subscriptions the gateway's timers feed.
  bool positions_subscribed() const { return positions_sub_; }
  const std::map<int, std::string>& pnl_subscriptions() const { return pnl_subs_; }
  struct MarketData {
    std::string symbol;
    bool delayed = false;
  };
  const std::map<int, MarketData>& market_data() const { return mkt_; }
  void send_ticks(int req_id, const MarketData& md, bool full);
  // After the workstation lost its data (1101): market data, P&L and the positions subscription end.
  void drop_subscriptions();

  Json describe() const;

 private:
  enum class Stage { prefix, version, start_api, running };

  void read();
  void on_bytes();
  void handle(const std::vector<std::string>& f, std::size_t bytes);
  // The workstation's message pacing: false when this message broke the rate (answered, not carried out).
  bool within_rate();
  void dispatch(const std::vector<std::string>& f);
  void write_next();
  void arm_delay_timer();
  void emit(std::string bytes);

  void on_start_api(const std::vector<std::string>& f);
  void on_place_order(const std::vector<std::string>& f);
  void on_cancel_order(const std::vector<std::string>& f);
  void on_positions();
  void on_open_orders(bool all);
  void on_account_summary(const std::vector<std::string>& f);
  void on_pnl(const std::vector<std::string>& f);
  void on_matching_symbols(const std::vector<std::string>& f);
  void on_contract_details(const std::vector<std::string>& f);
  void on_executions(const std::vector<std::string>& f);
  void on_market_data(const std::vector<std::string>& f);
  void on_cancel_market_data(const std::vector<std::string>& f);
  void send_order_pair(const OrderRec& o);

  Gateway& gw_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer delay_timer_;
  int conn_no_;
  Stage stage_ = Stage::prefix;
  std::string in_;
  char buf_[16384];
  std::deque<std::string> out_;
  bool writing_ = false;
  bool closed_ = false;
  bool close_after_write_ = false;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> delayed_;
  int sv_ = 0;
  int client_id_ = -1;
  std::deque<std::chrono::steady_clock::time_point> received_;  // message arrivals within the last second
  int rate_violations_ = 0;

  // Reply shaping for the message being handled: delay, capture for a mid-reply hang-up, bad frames.
  std::chrono::milliseconds reply_delay_{0};
  bool capturing_ = false;
  std::vector<std::string> captured_;
  bool silent_ = false;

  bool positions_sub_ = false;
  std::set<int> summaries_active_;
  std::set<int> summary_ids_used_;
  std::map<int, std::string> pnl_subs_;
  std::map<int, MarketData> mkt_;
  int market_data_type_ = 1;
};

}  // namespace ostrevan::fake_tws
