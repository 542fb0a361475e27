/* Preloaded into a Wine process: host exit work that takes two seconds, as
   Mesa's and LLVM's take on a busy machine. It runs when the process leaves
   through the C library's exit, after Wine has closed the process's
   connection to the wineserver. Other programs (the runner's shell and
   tools) leave at once. */
#include <string.h>
#include <unistd.h>

__attribute__((destructor)) static void slow_exit(void) {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return;
  path[n] = 0;
  const char* name = strrchr(path, '/');
  if (name && strncmp(name + 1, "wine", 4) == 0) sleep(2);
}
