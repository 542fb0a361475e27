#pragma once
// An XNet or WinSock override: the exported game function `name` answered by
// a typed function of net::guest through the kernel's thunk convention
// (arguments from the guest stack, result in eax, the guest's `ret n`).
#include "kernel/thunk.h"
#include "runtime/override.h"

#define XNET_OVERRIDE(name, function) \
  VARNIX_OVERRIDE(name) { kernel::Thunk<&net::guest::function>(ctx, base); }
