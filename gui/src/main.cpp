#include "app/startup.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // A session runs for hours, and several of its buffers grow with it (a broker's whole order list arrives
  // again with every change). Left to itself, glibc raises its mapping threshold after the first large free,
  // and from then on those growing buffers come from the heap, where a freed one rarely fits the next: the
  // resident size only ever rises. Fixed, large buffers always get their own mapping and go back to the system
  // when freed. A few arenas serve this program's threads, which allocate little but often; one arena per
  // thread (up to sixteen here) each keeps its own free memory.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_ARENA_MAX, 4);
#endif
  return ostrevan::run_program(argc, argv);
}
