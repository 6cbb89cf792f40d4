// Per-operation time-outs in whole seconds: an armed watch that is not kicked
// in time is logged and its handler is called on the killer thread.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>

#include "TransLog.h"

namespace Watchdog {

struct WatchListEntry;

struct WatchDeleter {
    // Disarms and frees, exactly as RemoveFromWatches does.
    void operator()(WatchListEntry* p) const noexcept;
};

// Owning handle of one watch; the owner ends it with RemoveFromWatches.
using WatchListPointer = std::unique_ptr<WatchListEntry, WatchDeleter>;

using Handler = std::function<void()>;
using PlainHandler = void (*)(void* arg);

// Module start: creates the watchdog and killer threads.
void Start();

// Module end: stops and joins both threads without waiting out a sleep.
// Handlers still queued are not called.
void Stop();

// Arms a watch of `seconds`. `logID` is the owner's log handle; it must stay
// valid until the watch is removed. The handler runs on the killer thread.
WatchListPointer AddToWatches(std::uint32_t seconds, TransLog::LogRef logID, Handler handler);
WatchListPointer AddToWatches(std::uint32_t seconds, TransLog::LogRef logID, PlainHandler handler,
                              void* arg);

// Restarts the full period of an armed watch; nothing for a null handle or
// a watch whose time has already run out.
void KickWatchdog(const WatchListPointer& ID);

// Disarms and frees the watch and leaves ID null. When it returns, the
// handler will not be called for this watch and is not running (unless the
// call is made from inside that very handler).
void RemoveFromWatches(WatchListPointer& ID);

}  // namespace Watchdog
