// The reading thread of background_lists. It sleeps until a file event, a
// request or its next look is due, then runs store_lists::refresh() (cheap
// when nothing changed) and publishes the indexes when a list was read
// again. Between passes, and for as long as a file cannot be read, the
// published indexes stay.
#include "lists/background_lists.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace {

// How soon the thread looks again with no file event: while a file settles
// (a commit may become visible a moment after its event), while replaced
// indexes wait for their last reader, or while file events cannot tell.
constexpr std::chrono::milliseconds look_again{25};
// After a failed read: the first retry, doubled at each failure up to the
// longest wait.
constexpr std::chrono::milliseconds first_retry{50};
constexpr std::chrono::milliseconds longest_retry{2000};

} // namespace

struct background_lists::shared {
    std::mutex pass;  // held by the thread through each read; a fork waits for it

    std::mutex m;  // guards what follows
    std::condition_variable wake;   // to the thread: a request, a file event, stop
    std::condition_variable ended;  // from the thread: a read ended
    bool running = false, stop = false, woken = true;
    uint64_t requested = 0, served = 0;  // requests made, and met by the reads that began after them
    status st;
    std::shared_ptr<const list_indexes> current;
    // Replaced indexes, freed by the thread once it holds their last reference.
    std::vector<std::shared_ptr<const list_indexes>> retired;
    pthread_t thread{};

    std::unique_ptr<store_lists> lists;  // used by the thread alone (and the destructor)

    void nudge()
    {
        std::lock_guard<std::mutex> lock(m);
        woken = true;
        wake.notify_one();
    }

    static void *thread_main(void *self)
    {
        static_cast<shared *>(self)->run();
        return nullptr;
    }

    // Starts the thread unless it runs; call with `m` held.
    void ensure_running()
    {
        if (running || stop)
            return;
        woken = true;
        int error = pthread_create(&thread, nullptr, thread_main, this);
        if (error == 0) {
            running = true;
            return;
        }
        // No thread, no read: the waits end with the reason, and the next
        // call tries again.
        st.passes++;
        st.failure_path = lists_directory;
        st.failure = std::string("could not start the reading thread: ") + strerror(error);
        ended.notify_all();
    }

    void run()
    {
        std::unique_lock<std::mutex> lock(m);
        std::optional<std::chrono::milliseconds> next_look;
        std::chrono::milliseconds retry = first_retry;
        for (;;) {
            if (next_look)
                wake.wait_for(lock, *next_look, [&] { return woken || stop; });
            else
                wake.wait(lock, [&] { return woken || stop; });
            if (stop)
                return;
            woken = false;
            const uint64_t serving = requested;
            const bool asked = serving != served;  // a caller waits for the files as they stand
            std::vector<std::shared_ptr<const list_indexes>> unused;
            auto last_reader_gone = [](const auto &indexes) { return indexes.use_count() == 1; };
            for (auto &indexes : retired)
                if (last_reader_gone(indexes))
                    unused.push_back(std::move(indexes));
            std::erase_if(retired, [](const auto &indexes) { return !indexes; });
            lock.unlock();

            unused.clear();  // freed here, on this thread
            bool read = false, look = false;
            list_indexes fresh;
            std::string failure_path, failure;
            {
                std::lock_guard<std::mutex> reading(pass);
                read = lists->refresh(asked);
                if (read)
                    fresh = lists->indexes();
                else
                    failure_path = lists->failure_path(), failure = lists->failure();
                look = lists->needs_look();
            }

            lock.lock();
            if (read && (!current || fresh.black != current->black || fresh.white != current->white ||
                         fresh.type != current->type)) {
                if (current)
                    retired.push_back(std::move(current));
                current = std::make_shared<const list_indexes>(std::move(fresh));
                st.reads++;
            }
            st.passes++;
            st.failure_path = std::move(failure_path);
            st.failure = std::move(failure);
            served = serving;
            ended.notify_all();
            if (!read) {
                next_look = retry;
                retry = std::min(retry * 2, longest_retry);
            } else {
                retry = first_retry;
                next_look = look || !retired.empty() ? std::optional(look_again) : std::nullopt;
            }
        }
    }

    std::string lists_directory;
};

namespace {

// Every live object, for the fork handlers.
std::mutex registry_mutex;
std::vector<background_lists::shared *> &registry()
{
    static auto *objects = new std::vector<background_lists::shared *>;  // outlives every object
    return *objects;
}

// Before a fork: wait for each read in progress to end and hold the locks,
// so the child gets every object between reads and no lock taken by a thread
// it does not have.
void before_fork()
{
    registry_mutex.lock();
    for (auto *s : registry()) {
        s->pass.lock();
        s->m.lock();
    }
}

void after_fork_in_parent()
{
    for (auto *s : registry()) {
        s->m.unlock();
        s->pass.unlock();
    }
    registry_mutex.unlock();
}

// The child has no reading thread: the next call starts one. Its condition
// variables may count waiters of the parent's threads, so they are made
// anew.
void after_fork_in_child()
{
    for (auto *s : registry()) {
        new (&s->wake) std::condition_variable;
        new (&s->ended) std::condition_variable;
        s->running = false;
        s->woken = true;
        s->m.unlock();
        s->pass.unlock();
    }
    registry_mutex.unlock();
}

} // namespace

background_lists::background_lists(std::string directory) : s_(std::make_unique<shared>())
{
    static std::once_flag registered;
    std::call_once(registered, [] { pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); });
    shared *s = s_.get();
    s->lists_directory = directory;
    s->lists = std::make_unique<store_lists>(std::move(directory), [s] { s->nudge(); });
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        registry().push_back(s);
    }
    std::lock_guard<std::mutex> lock(s->m);
    s->ensure_running();
}

background_lists::~background_lists()
{
    shared *s = s_.get();
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        std::erase(registry(), s);
    }
    bool join = false;
    {
        std::lock_guard<std::mutex> lock(s->m);
        s->stop = true;
        join = s->running;
        s->wake.notify_all();
    }
    if (join)
        pthread_join(s->thread, nullptr);
    // Stops the file events' thread, whose calls to nudge() need `m` free.
    s->lists.reset();
}

std::shared_ptr<const list_indexes> background_lists::current()
{
    std::lock_guard<std::mutex> lock(s_->m);
    s_->ensure_running();
    return s_->current;
}

void background_lists::wait_first_read()
{
    std::unique_lock<std::mutex> lock(s_->m);
    s_->ensure_running();
    s_->ended.wait(lock, [&] { return s_->st.passes > 0; });
}

background_lists::status background_lists::state()
{
    std::lock_guard<std::mutex> lock(s_->m);
    s_->ensure_running();
    return s_->st;
}

background_lists::outcome background_lists::refresh(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(s_->m);
    s_->ensure_running();
    const uint64_t ticket = ++s_->requested;
    s_->woken = true;
    s_->wake.notify_one();
    if (!s_->ended.wait_for(lock, timeout, [&] { return s_->served >= ticket || !s_->running; }))
        return outcome::timed_out;
    if (s_->served < ticket)  // no thread to read
        return outcome::failed;
    return s_->st.failure.empty() ? outcome::read : outcome::failed;
}
