// The server's side of the statistics block, for tests and the demo.
#include "StatsPublisher.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace SetupTest {

// Creates a fresh shared-memory block and its semaphore, and copies figures into the block only
// while that semaphore is held. The constructor sets ok_ as its last step, so Hold, Release and
// Write do nothing on a pair that was only half made. The destructor frees whatever was reached
// and removes both names.
StatsPublisher::StatsPublisher(StatsPage::SharedNames names) : names_(std::move(names)) {
    ::shm_unlink(names_.memory.c_str());
    ::sem_unlink(names_.lock.c_str());
    int fd = ::shm_open(names_.memory.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return;
    void* map = MAP_FAILED;
    // A new shared-memory object has length zero, so it gets its size before it is mapped.
    if (::ftruncate(fd, StatsPage::BlockSize) == 0)
        map = ::mmap(nullptr, StatsPage::BlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return;
    memory_ = map;
    sem_t* lock = ::sem_open(names_.lock.c_str(), O_CREAT | O_EXCL, 0644, 1);
    if (lock == SEM_FAILED) return;
    lock_ = lock;
    ok_ = true;
}

StatsPublisher::~StatsPublisher() {
    if (memory_ != nullptr) ::munmap(memory_, StatsPage::BlockSize);
    if (lock_ != nullptr) ::sem_close(static_cast<sem_t*>(lock_));
    ::shm_unlink(names_.memory.c_str());
    ::sem_unlink(names_.lock.c_str());
}

bool StatsPublisher::Hold() { return ok_ && ::sem_wait(static_cast<sem_t*>(lock_)) == 0; }

void StatsPublisher::Release() {
    if (ok_) ::sem_post(static_cast<sem_t*>(lock_));
}

bool StatsPublisher::Write(const StatsPage::Block& block) {
    // Write takes the lock itself and the count is 1, so a caller already inside Hold would wait
    // here forever.
    if (!Hold()) return false;
    auto bytes = StatsPage::Encode(block);
    std::memcpy(memory_, bytes.data(), bytes.size());
    Release();
    return true;
}

StatsPage::SharedNames StatsPublisher::UniqueNames(const std::string& tag) {
    std::string n = "/KELVOR.TEST." + tag + "." + std::to_string(::getpid());
    return {n + ".STATS", n + ".LOCK"};
}

}  // namespace SetupTest
