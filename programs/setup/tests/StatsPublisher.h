// Publishes a statistics block the way the running server does: named
// shared memory holding the 100-byte block and a named semaphore (count 1)
// as its lock. For the statistics page's tests and the demo.
#pragma once
#include <string>

#include "StatsPage.h"

namespace SetupTest {

class StatsPublisher {
public:
    // Creates both objects (replacing stale ones of the same names).
    explicit StatsPublisher(StatsPage::SharedNames names);
    // Removes both names.
    ~StatsPublisher();
    StatsPublisher(const StatsPublisher&) = delete;
    StatsPublisher& operator=(const StatsPublisher&) = delete;

    bool Ok() const { return ok_; }
    // Writes the figures under the lock.
    bool Write(const StatsPage::Block& block);
    // Takes and gives back the lock, as the server does around its updates.
    bool Hold();
    void Release();
    // Names unique to this process, for tests that run side by side.
    static StatsPage::SharedNames UniqueNames(const std::string& tag);

private:
    StatsPage::SharedNames names_;
    void* memory_ = nullptr;
    void* lock_ = nullptr;
    bool ok_ = false;
};

}  // namespace SetupTest
