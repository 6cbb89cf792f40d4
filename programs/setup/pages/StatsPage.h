// The statistics page: switches the server's measurement of connection
// rates and durations on or off and shows the estimates with a suggested
// limit, live from the running server's shared block (read under its lock,
// with a time limit on every wait) or, when there is none, as the server
// last saved them in the profile. No window code.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "PageModel.h"

namespace StatsPage {

namespace ID {
inline constexpr int Page = 2300, Enable = 2347;
}  // namespace ID

// One record of the block: 20 bytes, little-endian, no padding.
struct Record {
    std::uint32_t lastarrival = 0;
    double lambdaest = 0;  // arrivals per second
    double muinvest = 0;   // mean duration, seconds
};
inline constexpr std::size_t RecordSize = 20, Records = 5, BlockSize = RecordSize * Records;
using Block = std::array<Record, Records>;
Block Decode(std::span<const std::uint8_t, BlockSize> bytes);
std::array<std::uint8_t, BlockSize> Encode(const Block& block);

// ρ = rate × duration; the suggestion is ρ + 3·√ρ + 2, truncated.
std::uint32_t Suggestion(double lambdaest, double muinvest);
// A figure as the page shows it: 10 characters.
std::string Figure(double value);

// The controls of one shown record (0 POP, 1 SMTP, 2 submission, 3 outbound).
struct Group {
    int box, rateLabel, rate, durationLabel, duration, suggestionLabel, suggestion, rateUnit, durationUnit;
    const char* boxKey;         // label key of the group box, or null (fixed text)
    const char* boxText;        // the fixed text
    const char* rateKey;
    const char* suggestionKey;
};
const std::array<Group, 4>& Groups();

// The POSIX names of the server's block and its lock.
struct SharedNames {
    std::string memory, lock;
    static SharedNames Server();  // \SHAREMEM\KELVOR\STATS and \SEM32\KELVOR\STATS
};

// Read access to a published block. Opening fails (null) when the memory
// or the lock does not exist.
class LiveBlock {
public:
    static std::unique_ptr<LiveBlock> Open(const SharedNames& names);
    ~LiveBlock();
    LiveBlock(const LiveBlock&) = delete;
    LiveBlock& operator=(const LiveBlock&) = delete;
    // Copies the block under the lock, waiting at most `wait` for it. False
    // when the lock was not had in time (the block is then left unread).
    bool Read(Block& out, std::chrono::milliseconds wait) const;

private:
    LiveBlock() = default;
    const std::uint8_t* base_ = nullptr;
    void* lock_ = nullptr;  // sem_t*
};

enum class Source { Saved, Live, Busy };

class Page : public PageModel::Model {
public:
    explicit Page(SharedNames names = SharedNames::Server(),
                  std::chrono::milliseconds lockWait = std::chrono::milliseconds(200));

    // Reads the figures again: the live block when there is one, else the
    // saved ones. True while there is a live block worth reading again.
    bool Refresh();
    const Block& Figures() const { return figures_; }
    Source FiguresFrom() const { return source_; }
    bool Live() const { return live_ != nullptr; }
    bool Enabled() const { return Checked(ID::Enable); }
    // The text of a value field of the shown groups ("" for any other id).
    std::string FieldText(int id) const;

protected:
    void Load() override;
    void LoadMore() override;
    PageModel::Reaction OnEdit(int id) override;

private:
    SharedNames names_;
    std::chrono::milliseconds lockWait_;
    std::unique_ptr<LiveBlock> live_;
    Block saved_{}, figures_{};
    Source source_ = Source::Saved;
};

}  // namespace StatsPage
