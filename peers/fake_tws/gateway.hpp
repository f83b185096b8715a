// The fake gateway: accepts API sessions on 127.0.0.1, plays the workstation's side of the socket protocol
// against the book, records every byte sequence a client sends, and misbehaves on request (faults).
// Single-threaded: everything runs on one io_context.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "book.hpp"
#include "wire.hpp"

namespace ostrevan::fake_tws {

using Json = nlohmann::json;

struct Options {
  unsigned short port = 0;
  unsigned short control_port = 0;
  std::vector<std::string> accounts = {"DU1234567", "U7654321"};
  int server_version = 176;
  int next_order_id = 1;
  unsigned seed = 1;
  bool empty = false;           // start without positions and orders
  bool derivatives = false;     // the option and future instruments (and, seeded, their positions)
  int quote_interval_ms = 250;  // quote walk and tick cadence (0 = quotes never move)
  int pnl_interval_ms = 1000;   // P&L update cadence (0 = only the first update)
  std::string zone = "EST";     // zone text of the connection time
  std::string record_path;      // JSON lines of everything received; empty = memory only
  Json faults = Json::object();
};

class Session;

class Gateway {
 public:
  Gateway(boost::asio::io_context& ioc, Options options);
  ~Gateway();

  void start();
  void stop();
  unsigned short port() const { return port_; }
  unsigned short control_port() const { return control_port_; }

  // Fault switches (see README): merged into the current set; throws std::invalid_argument on an unknown
  // key or a value of the wrong kind.
  void set_faults(const Json& faults);
  const Json& faults() const { return faults_; }

  // One control command (a JSON object with "cmd"); returns the reply object.
  Json control(const Json& command);

  // Used by sessions.
  Book& book() { return book_; }
  const Options& options() const { return options_; }
  void record(const Session& s, const std::string& kind, const std::vector<std::string>& fields, std::size_t bytes);
  std::vector<std::shared_ptr<Session>> sessions() const;
  void forget(const Session* s);
  int fault_int(const std::string& key, int fallback = 0) const;
  bool fault_bool(const std::string& key) const;
  std::string fault_text(const std::string& key) const;
  // Sends the order's open order and status (in the configured order) to every session of its client id.
  void publish_order(const OrderRec& o);
  void publish_execution(const Execution& e);
  void publish_position(const PositionRec& p);
  void fill_order(long long perm_id, double qty, double price);
  std::string now_exec_text() const;

 private:
  void accept();
  void accept_control();
  void tick_quotes();
  void tick_pnl();
  void fill_marketable();

  boost::asio::io_context& ioc_;
  Options options_;
  Book book_;
  Json faults_ = Json::object();
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::acceptor control_acceptor_;
  boost::asio::steady_timer quote_timer_;
  boost::asio::steady_timer pnl_timer_;
  unsigned short port_ = 0;
  unsigned short control_port_ = 0;
  std::vector<std::weak_ptr<Session>> sessions_;
  Json requests_ = Json::array();
  std::ofstream record_file_;
  long long seq_ = 0;
  int next_conn_ = 1;
  bool stopped_ = false;
};

}  // namespace ostrevan::fake_tws
