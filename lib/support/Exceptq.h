// Connects threads to the optional exception-report library libexceptq.so.
#pragma once

namespace Exceptq {

// Lives on the stack of the thread it is installed for.
struct EXCEPTIONREGISTRATIONRECORD {
    EXCEPTIONREGISTRATIONRECORD* prev_structure = nullptr;
    void* ExceptionHandler = nullptr;
};

// The library's entry "InstallExceptq": 0 means installed.
using InstallEntry = int (*)(EXCEPTIONREGISTRATIONRECORD* record, const char* options,
                             const char* progname);

// Module start, done once: loads "libexceptq.so" through the library path, else
// from the program's own directory. Not finding it is no error; later installs
// just fail. InstallExceptq starts the module itself when nobody did.
void Start();

// Module start with a given entry instead of a library (tests).
void StartWithEntry(InstallEntry entry);

// true when an install entry is known.
bool Available();

// Installs the report handler for the calling thread. false without the
// library; a failing install makes the module forget the entry for good.
bool InstallExceptq(EXCEPTIONREGISTRATIONRECORD& record);

// Signal handlers belong to the whole process, so this only clears the record;
// the library releases its per-thread resources when the thread ends.
void UninstallExceptq(EXCEPTIONREGISTRATIONRECORD& record);

}  // namespace Exceptq
