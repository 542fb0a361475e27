#include "kernel/rtl_status.h"

namespace kernel {

namespace {

struct StatusError {
  uint32_t status, error;
};

constexpr StatusError kStatusErrors[] = {
    {0x00000000, 0},     // success
    {0x00000102, 1460},  // timeout
    {0x00000103, 997},   // pending: I/O in progress
    {0x80000006, 18},    // no more files
    {0xC0000002, 120},   // not implemented: call not implemented
    {0xC0000008, 6},     // invalid handle
    {0xC000000D, 87},    // invalid parameter
    {0xC000000F, 2},     // no such file
    {0xC0000034, 2},     // object name not found
    {0xC0000011, 38},    // end of file: handle EOF
    {0xC0000017, 8},     // no memory: not enough memory
    {0xC0000022, 5},     // access denied
    {0xC00000BA, 5},     // file is a directory
    {0xC0000121, 5},     // cannot delete
    {0xC0000023, 122},   // buffer too small: insufficient buffer
    {0xC0000033, 123},   // object name invalid: invalid name
    {0xC0000035, 183},   // object name collision: already exists
    {0xC000003A, 3},     // object path not found
    {0xC000007F, 112},   // disk full
    {0xC000009D, 1167},  // device not connected
    {0xC00000BB, 50},    // not supported
    {0xC0000103, 267},   // not a directory: directory name invalid
};

constexpr uint32_t kMessageNotFound = 317;

}  // namespace

uint32_t NtStatusToDosError(uint32_t status) {
  for (const StatusError& entry : kStatusErrors)
    if (entry.status == status) return entry.error;
  return status < 0x40000000 ? 0 : kMessageNotFound;
}

}  // namespace kernel
