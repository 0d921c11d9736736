// The service's state file: one SQLite database in the data folder (accounts, devices, pass
// phrases, account tokens, the catalogue and each account's books, synced records with their
// anchors, payment data, kept uploads). Every change of one request is one transaction, so a
// restart finds exactly what was answered and a kill loses nothing committed.
//
//   lumo::cloudsim::ServiceState state(dataFolder + "/cloudsim.db3");
//   state.Transaction([&](lumo::cloudsim::ServiceState::Tx& tx) {
//     tx.Exec("INSERT INTO uploads(kind, body) VALUES(?, ?)", {std::string("log"), Blob{body}});
//   });
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

struct sqlite3;

namespace lumo::cloudsim {

struct Blob {
  std::string bytes;
};
using SqlValue = std::variant<std::nullptr_t, int64_t, std::string, Blob>;
using SqlRow = std::vector<std::string>;  // every column as its bytes ("" for NULL)

class StateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ServiceState {
 public:
  // Opens (or makes) the file and its tables; throws StateError when it cannot.
  explicit ServiceState(const std::string& path);
  ~ServiceState();
  ServiceState(const ServiceState&) = delete;
  ServiceState& operator=(const ServiceState&) = delete;

  class Tx {
   public:
    void Exec(const std::string& sql, const std::vector<SqlValue>& values = {});
    std::vector<SqlRow> Query(const std::string& sql, const std::vector<SqlValue>& values = {});
    int64_t LastInsertId() const;

   private:
    friend class ServiceState;
    explicit Tx(sqlite3* db) : db_(db) {}
    sqlite3* db_;
  };

  // Runs fn in one transaction: committed when fn returns, rolled back when it throws (the
  // exception goes on). Calls are serialised.
  void Transaction(const std::function<void(Tx&)>& fn);
  // A read outside a transaction of the caller.
  std::vector<SqlRow> Query(const std::string& sql, const std::vector<SqlValue>& values = {});

  // A counter of the state (next ids, the sync clock): its value, or fallback when unset.
  static int64_t Counter(Tx& tx, const std::string& name, int64_t fallback);
  static void SetCounter(Tx& tx, const std::string& name, int64_t value);

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::mutex m_;
  sqlite3* db_ = nullptr;
};

}  // namespace lumo::cloudsim
