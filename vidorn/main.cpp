// main.cpp -- entry point of the PVS viewer
#include "vidorn/vidorn.h"

int main(int argc, char** argv) { return vidorn_main(argc, argv); }
