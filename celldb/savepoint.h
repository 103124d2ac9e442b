#pragma once
// One unit of work on the connection: a savepoint, which begins a transaction when none is open
// and nests inside the caller's own transaction otherwise. insert_record runs its insertion and
// the trim that follows inside one, so that outside a caller's transaction they cost one journal
// sync instead of two, and a crash never leaves an insertion without its trim.
#include <sqlite3.h>

namespace ravelin {

class Savepoint {
public:
    // Begins the savepoint. Beginning is silent: when it fails (no connection open) the unit is
    // inactive and each statement stands alone, reporting its own failure as usual.
    explicit Savepoint(sqlite3* db);
    // Rolls back and ends a unit that was not committed.
    ~Savepoint();
    Savepoint(const Savepoint&) = delete;
    Savepoint& operator=(const Savepoint&) = delete;

    // Releases the savepoint: commits when it began the transaction. A failed commit is logged
    // like a failed statement and rolled back, so that the connection is never left inside a
    // transaction it did not ask for. When a statement of the unit has already rolled the whole
    // transaction back, there is nothing left to release and nothing more is reported.
    void commit();

private:
    bool transaction_ended() const;
    void roll_back();

    sqlite3* db_ = nullptr;  // null once the unit has ended or when it never began
    bool outermost_ = false;
};

}  // namespace ravelin
