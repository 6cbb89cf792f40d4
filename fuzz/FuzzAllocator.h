// Shared by the TLS targets: every input opens a record layer whose buffers
// (about 72 KB, zeroed) come from the allocator. Under AddressSanitizer's
// default 256 MB quarantine each session gets memory that was handed back
// to the system, so most of an input's time went into page faults. A small
// quarantine keeps the memory warm and still catches a use after free
// within the same input.
#pragma once

extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }
