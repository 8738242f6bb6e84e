// vinit.cpp -- loads the network settings from the profile file "vanrel.ini"
#include "netdemo/vinit.h"

#include <array>

#include "netdemo/profile.h"
#include "netdemo/vdata.h"

namespace {

struct FlagItem {
    const char* szItem;
    int* pFlag;
};

struct NumberItem {
    const char* szItem;
    WORD* pValue;
};

struct NumberSection {
    const char* szSection;
    std::array<NumberItem, 6> sItems;  // unused entries have no name
};

// Yes/no items of [SYSTEM]; a missing one reads as no.
const std::array<FlagItem, 7> sFlags = {{
    {"DebugMono", &wNETDebugFlag},
    {"AutoDetect", &wNETAutoDetectFlag},
    {"AutoSettings", &wNETAutoSettingsFlag},
    {"Quiet", &wNETQuietFlag},
    {"NETInfo", &wNETInfoFlag},
    {"Async", &wNETASyncFlag},
    {"RecordEnable", &wNETRecordEnableFlag},
}};

// Numbers, section by section, in the order they are read; every one must be there.
const std::array<NumberSection, 4> sNumbers = {{
    {"NETWORK", {{{"Socket", &wNETSocket}, {"Nodes", &wNETNodes}}}},
    {"VOICECHAT",
     {{{"DMABuffer", &wNETDMABufferSize},
       {"TimerRate", &wNETTimerRate},
       {"SampleRate", &wNETSampleRate},
       {"VBuffer", &wNETVoiceBufferSize},
       {"NBuffers", &wNETVoiceBuffers},
       {"RBuffer", &wNETRecordBufferSize}}}},
    {"PLAYDRV",
     {{{"DeviceID", &wNETPlayDeviceID},
       {"DevicePort", &sNETPlaySettings.wPort},
       {"DeviceIRQ", &sNETPlaySettings.wIRQ},
       {"DeviceDMA", &sNETPlaySettings.wDMA}}}},
    {"RECORDDRV",
     {{{"DeviceID", &wNETRecordDeviceID},
       {"DevicePort", &sNETRecordSettings.wPort},
       {"DeviceIRQ", &sNETRecordSettings.wIRQ},
       {"DeviceDMA", &sNETRecordSettings.wDMA}}}},
}};

int read_settings(_INI_INSTANCE* sIni) {
    if (!kroINILocateSection(sIni, "SYSTEM")) return 0;
    for (const FlagItem& f : sFlags) *f.pFlag = kroINIGetQuery(sIni, f.szItem);
    for (const NumberSection& s : sNumbers) {
        if (!kroINILocateSection(sIni, s.szSection)) return 0;
        for (const NumberItem& n : s.sItems)
            if (n.szItem && !kroINIGetItemDecimal(sIni, n.szItem, n.pValue)) return 0;
    }
    return 1;
}

}  // namespace

int kroVCHATInit() {
    _INI_INSTANCE sIni;
    if (!kroINIOpen(&sIni, "vanrel.ini")) return 0;
    const int result = read_settings(&sIni);
    kroINIClose(&sIni);  // nothing was changed, so nothing is written
    return result;
}
