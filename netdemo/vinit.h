// vinit.h -- loads the network settings from the profile file "vanrel.ini"
#pragma once

// 1 = every section and number was found; 0 = the file, a section or a number is
// missing (what was read before stays stored).
int kroVCHATInit();
