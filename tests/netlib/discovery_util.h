// discovery_util.h -- test helpers for the library's discovery: announcements and a bounded search
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

#include "netlib/vanrel.h"
#include "platform/keyboard.h"
#include "platform/timer.h"

namespace discovery {

// The block of a node announcement naming `address`, as a peer would send it.
inline std::vector<uint8_t> announcement(const _VANREL_NODE_ADDR& address) {
    _XFER_BLOCK_HEADER header{};
    header.wType = XFER_TYPE_NODE_ANNOUNCE;
    std::vector<uint8_t> block(sizeof header + sizeof address);
    std::memcpy(block.data(), &header, sizeof header);
    std::memcpy(block.data() + sizeof header, &address, sizeof address);
    return block;
}

inline uint32_t key_at;
inline void key_at_deadline() {
    if (key_at && static_cast<int32_t>(timer_ms() - key_at) >= 0) {
        key_at = 0;
        kbd_push('q');
    }
}

// A search for two stations, ended by a key after a second if it has not found them;
// the key is not left behind.
inline BOOL search_for_two() {
    key_at = timer_ms() + 1000;
    kbd_set_pump(key_at_deadline);
    const BOOL found = kroVANRELFindNodes(2);
    kbd_set_pump(nullptr);
    key_at = 0;
    while (kbd_hit()) kbd_getch();
    return found;
}

}  // namespace discovery
