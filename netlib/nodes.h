// nodes.h -- what both transports share: the node table (16-byte records, sorted greatest
// first), little-endian fields, copies out of a received payload, and the bookkeeping of
// listen and send elements
#pragma once
#include <cstring>

#include "netlib/netasm.h"

constexpr WORD NODE_RECORD_SIZE = 16;

// Adds a record to table[0 .. *pActive - 1]: 0 added, 1 already known, 2 table full.
// The first record always goes in; after that a full table answers 2 before any
// search, so it does so even for a known address.
inline WORD nodes_add(BYTE* table, WORD* pActive, WORD wMax,
                      const BYTE* record) {
    if (*pActive == 0) {
        std::memcpy(table, record, NODE_RECORD_SIZE);
        *pActive = 1;
        return 0;
    }
    if (*pActive >= wMax) return 2;
    for (WORD i = 0; i < *pActive; i++)
        if (std::memcmp(table + i * NODE_RECORD_SIZE, record, NODE_RECORD_SIZE) == 0) return 1;
    std::memcpy(table + *pActive * NODE_RECORD_SIZE, record, NODE_RECORD_SIZE);
    (*pActive)++;
    return 0;
}

// Exchange passes until none is needed: descending order of the records as unsigned
// byte strings, so every station holding the same set numbers it the same way.
// Returns the index of `self` in the sorted table (0 when it is absent).
inline WORD nodes_sort(BYTE* table, WORD wActive, const BYTE* self) {
    bool exchanged = true;
    while (exchanged && wActive > 1) {
        exchanged = false;
        for (WORD i = 0; i + 1 < wActive; i++) {
            if (std::memcmp(table + i * NODE_RECORD_SIZE, table + (i + 1) * NODE_RECORD_SIZE, NODE_RECORD_SIZE) < 0) {
                BYTE swap[NODE_RECORD_SIZE];
                std::memcpy(swap, table + i * NODE_RECORD_SIZE, NODE_RECORD_SIZE);
                std::memcpy(table + i * NODE_RECORD_SIZE, table + (i + 1) * NODE_RECORD_SIZE, NODE_RECORD_SIZE);
                std::memcpy(table + (i + 1) * NODE_RECORD_SIZE, swap, NODE_RECORD_SIZE);
                exchanged = true;
            }
        }
    }
    for (WORD i = 0; i < wActive; i++)
        if (std::memcmp(table + i * NODE_RECORD_SIZE, self, NODE_RECORD_SIZE) == 0) return i;
    return 0;
}

inline void put_le32(PSTR p, WORD value) {
    p[0] = static_cast<BYTE>(value);
    p[1] = static_cast<BYTE>(value >> 8);
    p[2] = static_cast<BYTE>(value >> 16);
    p[3] = static_cast<BYTE>(value >> 24);
}

inline WORD get_le32(const BYTE* p) {
    return static_cast<WORD>(p[0]) | static_cast<WORD>(p[1]) << 8 |
           static_cast<WORD>(p[2]) << 16 | static_cast<WORD>(p[3]) << 24;
}

// Copies a received block out of a slot's payload: the header, then as much data as
// fits behind it, never past the payload's end. Answers the data behind the header.
inline PSTR payload_copy_out(PSTR pPayload, WORD wPayloadSize, PSTR pHeader, WORD wHSize, PSTR pData, WORD wDSize) {
    const WORD wHeader = wHSize < wPayloadSize ? wHSize : wPayloadSize;
    const WORD wRoom = wPayloadSize - wHeader;
    if (wHeader > 0) std::memcpy(pHeader, pPayload, wHeader);
    if (wDSize > 0) std::memcpy(pData, pPayload + wHeader, wDSize < wRoom ? wDSize : wRoom);
    return pPayload + wHeader;
}

// The finished listen whose block carries the lowest sequence number, the lower element
// winning a tie, or -1 when none has finished. `payload_of(i)` answers the payload of
// element i when its listen has finished, else null.
template <typename PayloadOf>
int lowest_sequence_element(WORD wElements, PayloadOf payload_of) {
    int best = -1;
    WORD wBest = 0;
    for (WORD i = 0; i < wElements; i++) {
        const BYTE* pPayload = payload_of(i);
        if (!pPayload) continue;
        const WORD wSequence = get_le32(pPayload);
        if (best < 0 || wSequence < wBest) {
            best = i;
            wBest = wSequence;
        }
    }
    return best;
}

// Checks a block to send: a header with room for the sequence number, data behind it,
// and the two within one payload.
inline bool send_fits(PSTR pHeader, WORD wHSize, PSTR pData, WORD wDSize, WORD wPayloadSize) {
    if (!pHeader || wHSize < 4 || wHSize > wPayloadSize || wDSize > wPayloadSize - wHSize) return false;
    return wDSize == 0 || pData != nullptr;
}

// The first element whose flags lack `taken`, or -1.
template <typename Element>
int free_element(const Element* elements, WORD wElements, WORD taken) {
    for (WORD i = 0; i < wElements; i++)
        if (!(elements[i].wFlags & taken)) return i;
    return -1;
}

// The element for a send: a free one, else one whose send `finished(element)`, or -1
// when every send is still under way.
template <typename Element, typename Finished>
int send_element(const Element* elements, WORD wElements, WORD taken, Finished finished) {
    const int i = free_element(elements, wElements, taken);
    if (i >= 0) return i;
    for (WORD k = 0; k < wElements; k++)
        if (finished(elements[k])) return k;
    return -1;
}

// Lends listen element i's block to the caller (its flags cleared: not posted, not
// free). The block lent before, if it was not taken meanwhile, goes back to waiting for
// delivery (flags `posted`), so that posting a listen never throws away an undelivered
// block.
template <typename Element>
void lend_element(Element* elements, int* pLent, int i, WORD posted) {
    if (*pLent >= 0 && *pLent != i && elements[*pLent].wFlags == 0) elements[*pLent].wFlags = posted;
    *pLent = i;
    elements[i].wFlags = 0;
}
