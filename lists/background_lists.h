// A store's lists read on a thread of their own, for a server whose verdicts
// must never wait: a verdict comes from the indexes last read whole, while a
// changed file is read again beside them (a rebuild of a million rows takes
// about a second, a locked file of an older store up to the busy timeout).
//
// What a verdict in the moment after a change is based on: the lists as
// they stood when the last complete read began. The thread starts reading
// when a file event says a file changed (within milliseconds of the commit)
// and the new indexes replace the old ones only once both lists are read
// whole; until then, and for as long as a file cannot be read (locked,
// damaged, missing), verdicts come from the indexes read before. Only before
// the first complete read is there no verdict: check() then waits for that
// first read to end and reports its failure.
//
// The thread also frees indexes that were replaced, so no caller pays for
// freeing a large list. After a fork the child starts a thread of its own
// at its next call; a fork waits for a read in progress to end, so the child
// never inherits half a read.
// Tested by tests/background_lists_test.cpp and tests/e2e/test_lists.py.
#pragma once

#include "lists/store_lists.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

class background_lists {
public:
    // Starts the thread, which reads the lists at once.
    explicit background_lists(std::string directory);
    // Waits for a read in progress to end and stops the thread.
    ~background_lists();
    background_lists(const background_lists &) = delete;
    background_lists &operator=(const background_lists &) = delete;

    // The indexes of the last complete read; null before the first one. Takes
    // a lock held by others only to copy or replace a pointer.
    std::shared_ptr<const list_indexes> current();

    // Waits until the first read has ended, well or not, unless it has.
    void wait_first_read();

    // What the reads have come to so far.
    struct status {
        uint64_t reads = 0;        // complete reads, each published as current()
        uint64_t passes = 0;       // reads ended, failed ones included
        std::string failure_path;  // empty when the last read did not fail
        std::string failure;       // why the last read failed
    };
    status state();

    enum class outcome { read, failed, timed_out };
    // Asks for a read that begins after this call and waits up to `timeout`
    // for it to end; `read` when the lists now stand as the files did at the
    // call (state() tells why a read failed).
    outcome refresh(std::chrono::milliseconds timeout);

    struct shared;  // what the reading thread and the callers share (and the fork handlers)

private:
    std::unique_ptr<shared> s_;
};
