// profile.h -- profile (INI) files: bracketed sections of "name = value" items, edited in memory
#pragma once
#include "netlib/netasm.h"

// Bit 15 of wFlags: the image was changed since it was loaded.
constexpr WORD INI_CHANGED = 0x8000;
// Room for growth: the image holds the file plus this many bytes.
constexpr WORD INI_SPARE = 1024;

// The caller's instance record, valid from a successful kroINIOpen until kroINIClose.
// Text pointers point into the image; an empty one is nullptr.
typedef struct _tagINIInstance {
    WORD wFlags;
    BYTE szName[128];
    char* pData;      // the image, wMaxSize bytes
    WORD wSize;       // bytes of the image in use
    WORD wMaxSize;    // the file size at load plus INI_SPARE
    char* pCurrent;   // body of the current section (the start of the image before one is located)
    WORD wCurrent;    // position of the current section's ']'
    char* pSection;   // the '[' of the current section
    char* pItemPtr;   // where the current item's name was found
    char* pItem;      // the character after the current item's '='; empty without '='
    char* pList;      // read position in the current item's list; empty right after locating
    char* pListPtr;   // next line for kroINIGetRawString
} _INI_INSTANCE;

// 1 = success, 0 = failure; a failed operation leaves the image as it was.
int kroINIOpen(_INI_INSTANCE* sInstance, const char* szName);
int kroINIClose(_INI_INSTANCE* sInstance);
int kroINILocateSection(_INI_INSTANCE* sInstance, const char* szName);
int kroINILocateItem(_INI_INSTANCE* sInstance, const char* szItem);
int kroINIGetDecimal(_INI_INSTANCE* sInstance, WORD* wValue);
int kroINIGetString(_INI_INSTANCE* sInstance, char* pString, WORD wMaxLength);
int kroINIGetRawString(_INI_INSTANCE* sInstance, char* pString, WORD wMaxLength);
int kroINIWriteDecimal(_INI_INSTANCE* sInstance, WORD wValue);
int kroINIWriteString(_INI_INSTANCE* sInstance, const char* szString);
int kroINIGetQuery(_INI_INSTANCE* sInstance, const char* szItem);
int kroINIGetItemDecimal(_INI_INSTANCE* sInstance, const char* szItem, WORD* wValue);
int kroINIGetItemString(_INI_INSTANCE* sInstance, const char* szItem, char* pString, WORD wMaxSize);
int kroINIWriteQuery(_INI_INSTANCE* sInstance, const char* szItem, int wState);
int kroINIDeleteItem(_INI_INSTANCE* sInstance, const char* szItem);
int kroINIDeleteSection(_INI_INSTANCE* sInstance, const char* szSection);
int kroINIAddSection(_INI_INSTANCE* sInstance, const char* szSection);
int kroINIAddItemString(_INI_INSTANCE* sInstance, const char* szItem, const char* szString, WORD wJustify);
int kroINIAddItemDecimal(_INI_INSTANCE* sInstance, const char* szItem, WORD wValue, WORD wJustify, WORD wRadix);

// Value of a string of hex digits (either case); places above 16^7 wrap away in 32 bits,
// and a character that is no hex digit counts as -1 times its place.
WORD kroINIHex2Decimal(const char* szHexValue);
// 0 to 15 for a hex digit, else 0xFFFFFFFF.
WORD kroINIGetHexIndex(BYTE bValue);
