// The statistics page: live or saved figures, and the measurement switch.
#include "StatsPage.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

#include "Conversions.h"
#include "KVSINI.h"
#include "ObjectNames.h"

namespace StatsPage {

namespace {

using RProfstore::ServerApp;

// Each byte is widened before its shift; as a plain int, a top byte of 128 or more would not fit
// after moving 24 bits.
std::uint32_t U32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

// Builds the bits from the highest byte down, so the result does not depend on the host's byte
// order. The double sits at an offset that need not be aligned, hence bytes and memcpy rather than
// a pointer cast.
double F64(const std::uint8_t* p) {
    std::uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = bits << 8 | p[i];
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

void Put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

void Put64(std::uint8_t* p, double d) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof d);
    for (int i = 0; i < 8; ++i) p[i] = std::uint8_t(bits >> (8 * i));
}

// The position in this table is also the record index in the block: FieldText uses one index for
// both. The block has five records and the table four groups, so the last record is decoded but
// has no fields.
constexpr std::array<Group, 4> TheGroups = {{
    {2314, 2320, 2316, 2315, 2319, 2317, 2318, 2334, 2337, nullptr, "POP", "StatsPage.lambda",
     "StatsPage.MaxUsers"},
    {2303, 2307, 2312, 2313, 2308, 2311, 2309, 2332, 2335, nullptr, "SMTP", "StatsPage.lambda",
     "StatsPage.MaxUsers"},
    {2323, 2329, 2328, 2330, 2327, 2331, 2326, 2333, 2336, "Page1.MessageSubmission", "",
     "StatsPage.lambda", "StatsPage.MaxUsers"},
    {2324, 2345, 2342, 2344, 2341, 2343, 2340, 2339, 2338, nullptr, "Outbound threads",
     "StatsPage.outrate", "StatsPage.nthreads"},
}};

}  // namespace

// Goes field by field because Record in memory may have padding that the stored form lacks. Record
// 2 starts at byte 40, with its doubles at 44 and 52. Encode must keep the same offsets.
Block Decode(std::span<const std::uint8_t, BlockSize> bytes) {
    Block b;
    for (std::size_t i = 0; i < Records; ++i) {
        const std::uint8_t* p = bytes.data() + i * RecordSize;
        b[i] = {U32(p), F64(p + 4), F64(p + 12)};
    }
    return b;
}

std::array<std::uint8_t, BlockSize> Encode(const Block& block) {
    std::array<std::uint8_t, BlockSize> out{};
    for (std::size_t i = 0; i < Records; ++i) {
        std::uint8_t* p = out.data() + i * RecordSize;
        Put32(p, block[i].lastarrival);
        Put64(p + 4, block[i].lambdaest);
        Put64(p + 12, block[i].muinvest);
    }
    return out;
}

// For 0.5 arrivals per second lasting 8 seconds, rho is 4 and the result 4 + 6 + 2 = 12. With no
// traffic it is 2.
std::uint32_t Suggestion(double lambdaest, double muinvest) {
    double rho = lambdaest * muinvest;
    if (!(rho > 0)) rho = 0;  // also NaN from a damaged block
    double s = rho + 3 * std::sqrt(rho) + 2;
    // Converting a double outside the integer's range is undefined, so large and infinite values
    // are capped first.
    if (!(s < 4294967295.0)) return 0xFFFFFFFFu;
    return static_cast<std::uint32_t>(s);
}

std::string Figure(double value) { return Conversions::LongRealToString(value, 10); }

const std::array<Group, 4>& Groups() { return TheGroups; }

SharedNames SharedNames::Server() {
    return {platform::PosixObjectName("\\SHAREMEM\\KELVOR\\STATS"),
            platform::PosixObjectName("\\SEM32\\KELVOR\\STATS")};
}

// ---------------------------------------------------------------- live block

std::unique_ptr<LiveBlock> LiveBlock::Open(const SharedNames& names) {
    int fd = ::shm_open(names.memory.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    struct stat st {};
    void* map = MAP_FAILED;
    // The size is checked before mapping, since touching pages beyond the end of a shorter object
    // would raise SIGBUS. On any failure map stays MAP_FAILED and is tested once, after the
    // descriptor is closed; closing it does not end the mapping.
    if (::fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(BlockSize))
        map = ::mmap(nullptr, BlockSize, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return nullptr;
    // Without O_CREAT this opens an existing semaphore only, so Setup never creates the lock
    // itself.
    sem_t* lock = ::sem_open(names.lock.c_str(), 0);
    // No LiveBlock owns the mapping yet, so it has to be released by hand here.
    if (lock == SEM_FAILED) {
        ::munmap(map, BlockSize);
        return nullptr;
    }
    std::unique_ptr<LiveBlock> b(new LiveBlock);
    b->base_ = static_cast<const std::uint8_t*>(map);
    b->lock_ = lock;
    return b;
}

// Releases this process's mapping and handle only. Nothing is unlinked, so the names stay usable
// for other processes.
LiveBlock::~LiveBlock() {
    if (base_ != nullptr) ::munmap(const_cast<std::uint8_t*>(base_), BlockSize);
    if (lock_ != nullptr) ::sem_close(static_cast<sem_t*>(lock_));
}

// sem_timedwait takes an absolute CLOCK_REALTIME time, so the relative wait is first turned into a
// deadline. On failure out is left untouched.
bool LiveBlock::Read(Block& out, std::chrono::milliseconds wait) const {
    timespec until{};
    ::clock_gettime(CLOCK_REALTIME, &until);
    // Nanoseconds must stay below one second or the call is rejected. Waiting 200 ms from
    // 900,000,000 ns gives 1,100,000,000: one second is carried and 100,000,000 ns remain.
    long long ns = until.tv_nsec + (wait.count() % 1000) * 1000000LL;
    until.tv_sec += static_cast<time_t>(wait.count() / 1000 + ns / 1000000000LL);
    until.tv_nsec = static_cast<long>(ns % 1000000000LL);
    auto* lock = static_cast<sem_t*>(lock_);
    int rc;
    // A signal only restarts the wait; as the deadline is absolute, retries do not lengthen it.
    while ((rc = ::sem_timedwait(lock, &until)) != 0 && errno == EINTR) {
    }
    if (rc != 0) return false;
    // Held only for the copy.
    std::array<std::uint8_t, BlockSize> copy;
    std::memcpy(copy.data(), base_, BlockSize);
    ::sem_post(lock);
    out = Decode(copy);
    return true;
}

// ---------------------------------------------------------------- page

Page::Page(SharedNames names, std::chrono::milliseconds lockWait)
    : names_(std::move(names)), lockWait_(lockWait) {
    UseKeys({{.kind = PageModel::Kind::Flag, .id = ID::Enable, .key = "statsenable",
              .absent = PageModel::Absent::AsDefault}});
}

void Page::LoadMore() {
    // SharedPage (an address in the original system) means nothing here:
    // the block is always reached by its name.
    std::size_t n = 0;
    // Cleared first, so an item that is missing, of another size or unreadable shows as zeros
    // rather than figures from an earlier load.
    saved_ = Block{};
    if (RProfstore::ItemSize(ServerApp, "stats", n) && n == BlockSize) {
        std::array<std::uint8_t, BlockSize> bytes{};
        if (RProfstore::INIFetchBinary(ServerApp, "stats", bytes)) saved_ = Decode(bytes);
    }
}

// Refresh comes last because it chooses between live_ and saved_, which must both be settled by
// then.
void Page::Load() {
    Model::Load();
    // The block on this machine is not the edited server's in remote mode.
    live_.reset();
    if (!RProfstore::RemoteOperation()) live_ = LiveBlock::Open(names_);
    Refresh();
}

bool Page::Refresh() {
    if (!live_) {
        figures_ = saved_;
        source_ = Source::Saved;
        return false;
    }
    Block b;
    if (live_->Read(b, lockWait_)) {
        figures_ = b;
        source_ = Source::Live;
    } else {
        // The server holds its lock longer than we wait: keep what is shown.
        if (source_ == Source::Saved) figures_ = saved_;
        // Once Busy is recorded, further time-outs leave figures_ alone; only a time-out straight
        // after Saved copies the saved figures in.
        source_ = Source::Busy;
    }
    // True after a time-out as well: the block is still mapped and a later call may get the lock.
    return true;
}

std::string Page::FieldText(int id) const {
    for (std::size_t g = 0; g < TheGroups.size(); ++g) {
        const Group& gr = TheGroups[g];
        const Record& r = figures_[g];
        if (id == gr.rate) return Figure(r.lambdaest);
        if (id == gr.duration) return Figure(r.muinvest);
        if (id == gr.suggestion) return std::to_string(Suggestion(r.lambdaest, r.muinvest));
    }
    return {};
}

PageModel::Reaction Page::OnEdit(int id) {
    if (id != ID::Enable || ReadOnly()) return PageModel::Reaction::None;
    // The only setting: written at once, in its own bracket.
    KVSINI::OpenINIFile();
    StoreKeys();
    KVSINI::CloseINIFile();
    return PageModel::Reaction::None;
}

}  // namespace StatsPage
