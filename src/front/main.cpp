// vordex: records the CRC-32 of every file in a tree, and checks files against such a list.

#include "front/cli.h"
#include "platform/os.h"

int main(int argc, char** argv) {
  // Before any thread starts.
  vordex::os::bound_allocator_arenas();
  return vordex::vordex_main(argc, argv, nullptr);
}
