#include "savepoint.h"

#include "statement_runner.h"

namespace ravelin {
namespace {

constexpr const char kBegin[] = "savepoint ravelin_insert;";
constexpr const char kRelease[] = "release ravelin_insert;";
constexpr const char kRollBackTo[] = "rollback to ravelin_insert;";
constexpr const char kRollBack[] = "rollback;";

}  // namespace

Savepoint::Savepoint(sqlite3* db) {
    if (db == nullptr) return;
    bool outermost = sqlite3_get_autocommit(db) != 0;
    if (run_cached(kBegin, {}, nullptr, /*report=*/false) != SQLITE_OK) return;
    db_ = db;
    outermost_ = outermost;
}

Savepoint::~Savepoint() {
    if (db_ != nullptr) roll_back();
}

void Savepoint::commit() {
    if (db_ == nullptr) return;
    if (transaction_ended()) {
        // A statement of the unit rolled the whole transaction back (RAISE(ROLLBACK), a full
        // disk): the savepoint went with it, and that statement has reported its own failure.
        db_ = nullptr;
        return;
    }
    if (run_cached(kRelease, {}) == SQLITE_OK) {
        db_ = nullptr;
        return;
    }
    roll_back();
}

bool Savepoint::transaction_ended() const {
    // A savepoint always lives inside a transaction, so back in autocommit it is gone.
    return sqlite3_get_autocommit(db_) != 0;
}

void Savepoint::roll_back() {
    if (transaction_ended()) {
        db_ = nullptr;
        return;
    }
    if (outermost_) {
        // The unit began the transaction (and its commit, if tried, was refused): end it whole.
        sqlite3_exec(db_, kRollBack, nullptr, nullptr, nullptr);
    } else {
        sqlite3_exec(db_, kRollBackTo, nullptr, nullptr, nullptr);
        sqlite3_exec(db_, kRelease, nullptr, nullptr, nullptr);
    }
    db_ = nullptr;
}

}  // namespace ravelin
