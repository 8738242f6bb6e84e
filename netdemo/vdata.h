// vdata.h -- the network settings loaded from the profile file, for netdemo and the voice-chat settings
#pragma once
#include "netlib/netasm.h"

// Settings of one sound device used for voice.
typedef struct _tagDEVICE_SETTINGS {
    WORD wPort;
    WORD wIRQ;
    WORD wDMA;
    WORD wParam;  // not loaded from the profile
} _DEVICE_SETTINGS;

// [SYSTEM] flags: 1 for yes, 0 for no.
extern int wNETDebugFlag;
extern int wNETAutoDetectFlag;
extern int wNETAutoSettingsFlag;
extern int wNETQuietFlag;
extern int wNETInfoFlag;
extern int wNETASyncFlag;
extern int wNETRecordEnableFlag;

// [NETWORK]
extern WORD wNETSocket;
extern WORD wNETNodes;

// [VOICECHAT]
extern WORD wNETDMABufferSize;
extern WORD wNETTimerRate;
extern WORD wNETSampleRate;
extern WORD wNETVoiceBufferSize;
extern WORD wNETVoiceBuffers;
extern WORD wNETRecordBufferSize;

// [PLAYDRV] and [RECORDDRV]
extern WORD wNETPlayDeviceID;
extern _DEVICE_SETTINGS sNETPlaySettings;
extern WORD wNETRecordDeviceID;
extern _DEVICE_SETTINGS sNETRecordSettings;
