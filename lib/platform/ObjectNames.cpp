// Names of shared objects mapped to POSIX names.
#include "ObjectNames.h"

#include <fcntl.h>
#include <semaphore.h>

namespace platform {

namespace {

// Folds only s, so head must be given in upper case. Only ASCII letters are folded, whatever the
// locale.
bool StartsWithNoCase(std::string_view s, std::string_view head) {
    if (s.size() < head.size()) return false;
    for (std::size_t i = 0; i < head.size(); ++i) {
        unsigned char a = static_cast<unsigned char>(s[i]);
        if (a >= 'a' && a <= 'z') a = static_cast<unsigned char>(a - 32);
        if (a != static_cast<unsigned char>(head[i])) return false;
    }
    return true;
}

}  // namespace

std::string PosixObjectName(std::string_view os2name) {
    // At most one head is dropped: "\SEM32\SHAREMEM\A" becomes "/SHAREMEM.A".
    for (std::string_view head : {std::string_view("\\SEM32\\"), std::string_view("\\SHAREMEM\\")}) {
        if (StartsWithNoCase(os2name, head)) {
            os2name.remove_prefix(head.size());
            break;
        }
    }
    std::string out = "/";
    out.reserve(os2name.size() + 1);
    for (char c : os2name) out += (c == '\\') ? '.' : c;
    return out;
}

bool PostNamedEvent(std::string_view os2name) {
    const std::string name = PosixObjectName(os2name);
    // Without O_CREAT the call can only find an existing semaphore.
    sem_t* sem = ::sem_open(name.c_str(), 0);
    if (sem == SEM_FAILED) return false;
    // The result is taken before sem_close, so closing has no influence on the answer.
    const bool ok = ::sem_post(sem) == 0;
    ::sem_close(sem);
    return ok;
}

}  // namespace platform
