// vdata.cpp -- the network settings variables, zero until the profile is loaded
#include "netdemo/vdata.h"

int wNETDebugFlag;
int wNETAutoDetectFlag;
int wNETAutoSettingsFlag;
int wNETQuietFlag;
int wNETInfoFlag;
int wNETASyncFlag;
int wNETRecordEnableFlag;

WORD wNETSocket;
WORD wNETNodes;

WORD wNETDMABufferSize;
WORD wNETTimerRate;
WORD wNETSampleRate;
WORD wNETVoiceBufferSize;
WORD wNETVoiceBuffers;
WORD wNETRecordBufferSize;

WORD wNETPlayDeviceID;
_DEVICE_SETTINGS sNETPlaySettings;
WORD wNETRecordDeviceID;
_DEVICE_SETTINGS sNETRecordSettings;
