// Indication outcomes: each callback exactly once, never inside the queueing call, with the
// status the reached peers' confirmations give, and still when the queue goes first.
#include "gatt/notification_queue.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace addons::bluetoothd {
namespace {

struct Outcome {
    uint8_t status;
    btd_device* device;
    int tag;
};

// Collects what OnIndication sees. It must outlive the queue, because the queue's destructor still
// completes pending indications.
struct Recorder {
    std::vector<Outcome> outcomes;
    NotificationQueue* queue = nullptr;  // set to queue another indication from the callback
};

// The user data of one indication. The queue holds only a pointer to it, so it has to live until
// the callback has run.
struct Data {
    Recorder* recorder;
    int tag;
};

void on_indication(uint8_t status, gpointer, btd_device* device, gpointer user_data) {
    auto* data = static_cast<Data*>(user_data);
    data->recorder->outcomes.push_back({status, device, data->tag});
    if (data->recorder->queue && data->tag == 1) {
        static Data again{nullptr, 2};
        again.recorder = data->recorder;
        data->recorder->queue->add_indication(0x12, {}, on_indication, &again);
    }
}

class NotificationQueueTest : public ::testing::Test {
protected:
    NotificationQueueTest()
        : queue_(
              "hci0",
              [this](const std::string& address) -> std::optional<Confirmation> {
                  auto it = peers_.find(address);
                  if (it == peers_.end()) return std::nullopt;
                  return it->second;
              },
              [this](std::function<void()> work) {
                  // Returning true tells the queue that a later turn will run the work; the last
                  // test returns false instead.
                  deferred_.push_back(std::move(work));
                  return true;
              }) {}

    using Confirmation = NotificationQueue::Confirmation;
    // Runs what was deferred so far, as the next main-loop turn would.
    void NextTurn() {
        std::vector<std::function<void()>> due;
        // The swap leaves deferred_ empty, so work queued while this turn runs lands in the next
        // one and does not grow the vector being walked.
        due.swap(deferred_);
        for (auto& work : due) work();
    }
    // Only the address matters: each index gives a distinct pointer that the tests compare and
    // never dereference.
    btd_device* Device(int n) { return reinterpret_cast<btd_device*>(&devices_[n]); }

    std::map<std::string, Confirmation> peers_;
    std::vector<std::function<void()>> deferred_;
    char devices_[4] = {};
    Recorder recorder_;
    // Declared last so that it is destroyed first: its destructor may still run callbacks that use
    // recorder_ and functions that use peers_ and deferred_.
    NotificationQueue queue_;
};

TEST_F(NotificationQueueTest, TheStatusComesFromTheReachedPeersOnTheNextTurn) {
    struct Case {
        const char* what;
        std::vector<std::string> peers;
        uint8_t status;
        int device;  // index, -1 for none
    };
    peers_ = {{"A", {0, Device(0)}}, {"B", {0x80, Device(1)}}, {"C", {0x81, Device(2)}}};
    const Case cases[] = {
        {"one peer confirmed", {"A"}, 0x00, 0},
        {"every peer confirmed", {"A", "A"}, 0x00, 0},
        {"a peer answered an error", {"A", "B"}, 0x80, 0},
        {"the first non-zero status wins", {"C", "B"}, 0x81, 2},
        {"no peer reached", {}, 0xFF, -1},
        {"the first peer is gone", {"gone", "A"}, 0xFF, -1},
        {"a later peer is gone", {"A", "gone"}, 0xFF, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        recorder_.outcomes.clear();
        Data data{&recorder_, 0};
        queue_.add_indication(0x12, c.peers, on_indication, &data);
        EXPECT_TRUE(recorder_.outcomes.empty());
        NextTurn();
        ASSERT_EQ(recorder_.outcomes.size(), 1u);
        EXPECT_EQ(recorder_.outcomes[0].status, c.status);
        EXPECT_EQ(recorder_.outcomes[0].device, c.device < 0 ? nullptr : Device(c.device));
        NextTurn();
        EXPECT_EQ(recorder_.outcomes.size(), 1u);
    }
}

TEST_F(NotificationQueueTest, OneTurnCompletesEverythingQueuedBeforeIt) {
    Data first{&recorder_, 1};
    Data second{&recorder_, 3};
    queue_.add_indication(0x12, {}, on_indication, &first);
    queue_.add_indication(0x12, {}, on_indication, &second);
    queue_.add_indication(0x12, {}, nullptr, nullptr);  // no callback: nothing to call
    EXPECT_EQ(deferred_.size(), 1u);
    EXPECT_EQ(queue_.pending(), 3u);
    NextTurn();
    ASSERT_EQ(recorder_.outcomes.size(), 2u);
    EXPECT_EQ(recorder_.outcomes[0].tag, 1);
    EXPECT_EQ(recorder_.outcomes[1].tag, 3);
    EXPECT_EQ(queue_.pending(), 0u);
}

TEST_F(NotificationQueueTest, AnIndicationQueuedByACallbackWaitsForTheTurnAfter) {
    recorder_.queue = &queue_;
    Data first{&recorder_, 1};
    queue_.add_indication(0x12, {}, on_indication, &first);
    NextTurn();
    ASSERT_EQ(recorder_.outcomes.size(), 1u);
    EXPECT_EQ(queue_.pending(), 1u);
    NextTurn();
    ASSERT_EQ(recorder_.outcomes.size(), 2u);
    EXPECT_EQ(recorder_.outcomes[1].tag, 2);
}

TEST_F(NotificationQueueTest, PendingIndicationsCompleteUnconfirmedWhenTheQueueGoes) {
    peers_ = {{"A", {0, Device(0)}}};
    Recorder recorder;
    std::vector<std::function<void()>> deferred;
    Data data{&recorder, 0};
    {
        NotificationQueue queue(
            "hci1", [this](const std::string& a) { return std::optional(peers_.at(a)); },
            [&deferred](std::function<void()> work) {
                deferred.push_back(std::move(work));
                return true;
            });
        queue.add_indication(0x12, {"A"}, on_indication, &data);
    }
    ASSERT_EQ(recorder.outcomes.size(), 1u);
    EXPECT_EQ(recorder.outcomes[0].status, 0xFF);
    EXPECT_EQ(recorder.outcomes[0].device, nullptr);
    // The turn that was due finds the queue gone and does nothing.
    for (auto& work : deferred) work();
    EXPECT_EQ(recorder.outcomes.size(), 1u);
}

TEST_F(NotificationQueueTest, WithoutALoopIndicationsWaitForAnExplicitCompletion) {
    Recorder recorder;
    Data data{&recorder, 0};
    NotificationQueue queue(
        "hci1", [](const std::string&) { return std::nullopt; },
        [](std::function<void()>) { return false; });
    queue.add_indication(0x12, {}, on_indication, &data);
    queue.add_indication(0x12, {}, on_indication, &data);
    EXPECT_TRUE(recorder.outcomes.empty());
    queue.complete();
    EXPECT_EQ(recorder.outcomes.size(), 2u);
}

}  // namespace
}  // namespace addons::bluetoothd
