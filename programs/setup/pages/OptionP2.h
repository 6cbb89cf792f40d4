// Option page 2: when the server goes online, postmaster checks, recipients
// per item, retry time, POP3 user matching and the outbound thread count.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "PageModel.h"

namespace OptionP2 {

namespace ID {
inline constexpr int Page = 380;
inline constexpr int OnlineGroup = 381, OnlineONLINE = 382, OnlineDialup = 383, OnlineAlways = 384;
inline constexpr int SingleMatch = 387, POP3Login = 388, OutboundThreadsBox = 389,
                     OutputThreads = 390;
inline constexpr int RetryHoursLabel = 391, RetryHours = 392, MaxRecipientsLabel = 393,
                     MaxRecipients = 394;
inline constexpr int PMGroup = 395, PMDisabled = 397, PMCopy = 398, PMReject = 399;
}  // namespace ID

inline constexpr std::uint32_t DefaultOnlineOption = 2;
inline constexpr std::uint8_t DefaultPMCheckLevel = 1;
inline constexpr std::uint16_t DefaultMaxRecipients = 100, DefaultRetryHours = 100,
                               DefaultOutputThreads = 16;
inline constexpr std::uint32_t MinOutputThreads = 1, MaxOutputThreads = 64;

std::uint32_t ClampThreads(std::uint32_t n);

class Page : public PageModel::Model {
public:
    Page();

    // The outbound thread count as it now stands (clamped). The basic page
    // of the notebook is told it after loading and whenever it changes.
    std::uint32_t OutputThreadCount() const { return threads_; }

protected:
    void LoadMore() override;
    PageModel::Reaction OnEdit(int id) override;
    bool StoreMore() override;

private:
    void ReportThreads();

    std::uint32_t threads_ = DefaultOutputThreads;
};

}  // namespace OptionP2
