// vordex: records the CRC-32 of every file in a tree, and checks files against such a list.

#include "front/cli.h"

int main(int argc, char** argv) { return vordex::vordex_main(argc, argv, nullptr); }
