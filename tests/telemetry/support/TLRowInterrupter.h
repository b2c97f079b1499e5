#pragma once
// Makes one selection on a real connection fail partway, as a read error halfway through a file
// would: once statements whose text begins with `prefix` have produced `rows` rows, the
// connection is interrupted, so the statement's next step answers SQLITE_INTERRUPT. It fires
// once; later selections read every row. Stops watching when it goes.
#include <sqlite3.h>

#include <string>

namespace test {

class TLRowInterrupter {
 public:
  TLRowInterrupter(sqlite3* db, std::string prefix, int rows) : db_(db), prefix_(std::move(prefix)), rows_(rows) {
    sqlite3_trace_v2(db_, SQLITE_TRACE_ROW, &TLRowInterrupter::onTrace, this);
  }
  ~TLRowInterrupter() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  TLRowInterrupter(const TLRowInterrupter&) = delete;
  TLRowInterrupter& operator=(const TLRowInterrupter&) = delete;

  // Whether the interruption has happened.
  bool fired() const { return fired_; }

 private:
  static int onTrace(unsigned, void* context, void* statement, void*) {
    auto* self = static_cast<TLRowInterrupter*>(context);
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    if (self->fired_ || sql == nullptr || std::string(sql).rfind(self->prefix_, 0) != 0) return 0;
    if (++self->seen_ == self->rows_) {
      self->fired_ = true;
      sqlite3_interrupt(self->db_);
    }
    return 0;
  }

  sqlite3* db_;
  std::string prefix_;
  int rows_;
  int seen_ = 0;
  bool fired_ = false;
};

// The connection a store keeps open (borrowed), as its operations see it.
template <typename Store>
sqlite3* connectionOf(Store& store) {
  sqlite3* handle = nullptr;
  store.executeQueryUsingBlock([&](sqlite3* db) {
    handle = db;
    return SQLITE_OK;
  });
  return handle;
}

}  // namespace test
