// The filter page: the five filter programs the server runs while it
// receives a message by SMTP, one per stage. No window code.
#pragma once
#include <array>
#include <string>

#include "PageModel.h"

namespace Filter {

namespace ID {
inline constexpr int Page = 1800, Box = 1801;
// Entry field and label of FilterProg0 .. FilterProg4.
inline constexpr std::array<int, 5> Fields = {1803, 1805, 1807, 1811, 1809};
inline constexpr std::array<int, 5> Labels = {1804, 1806, 1808, 1812, 1810};
}  // namespace ID

class Page : public PageModel::Model {
public:
    Page();

protected:
    // Carries the older single-filter key over before the keys are read.
    void Load() override;
};

}  // namespace Filter
