#include "support/http/test_server.h"

#include <stdexcept>

#include "db/open.h"
#include "support/http/client.h"
#include "web/http/listener.h"
#include "web/http/slots.h"
#include "web/middleware/router.h"

namespace veko::test {

void create_front_door_tables(const std::string& database_path) {
  auto conn = db::open_database(database_path);
  if (!conn) throw std::runtime_error(conn.error().message);
  auto r = conn->exec_script(
      "CREATE TABLE IF NOT EXISTS app_settings(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS auth_accounts(id INTEGER PRIMARY KEY, username TEXT);"
      "CREATE TABLE IF NOT EXISTS auth_audit(id INTEGER PRIMARY KEY AUTOINCREMENT, actor_id INTEGER,"
      " action TEXT NOT NULL, target TEXT NOT NULL, outcome TEXT NOT NULL,"
      " created_at TEXT NOT NULL DEFAULT (datetime('now')));");
  if (!r) throw std::runtime_error(r.error().message);
}

TestServer::TestServer() : db_(dir_.file("veko.sqlite")) {
  create_front_door_tables(db_);
  auto listener = web::Listener::bind(web::SocketAddress::ipv4("127.0.0.1", 0));
  if (!listener) throw std::runtime_error(listener.error().message);
  port_ = listener->address().port();
  const auto generation = web::listener_generation().load();
  loop_ = std::thread([l = std::move(*listener), db = db_, generation]() mutable {
    web::accept_connections(std::move(l), db, nullptr, generation, web::handle_local_request);
  });
}

TestServer::~TestServer() {
  // A newer generation makes the loop close the next connection and return.
  web::listener_generation().fetch_add(1);
  try {
    web::Fd poke = connect_loopback(port_);
  } catch (const std::exception&) {
  }
  loop_.join();
  wait_slots_below(1);
}

void wait_slots_below(std::uint64_t n) {
  while (web::connection_slots_in_use() >= n) std::this_thread::yield();
}

void wait_slots_at_least(std::uint64_t n) {
  while (web::connection_slots_in_use() < n) std::this_thread::yield();
}

}  // namespace veko::test
