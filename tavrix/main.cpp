// main.cpp -- entry of the tavrix program
#include "tavrix/tavrix.h"

int main(int argc, char** argv) { tavrix_run(argc, argv); }
