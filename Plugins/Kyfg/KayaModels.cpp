/*
 * Turns a PCI product ID into a model number that then indexes the per-model tables, so the rows
 * of each table must stay in the numeric order of _FG_MODEL.
 */
#include "KayaModels.h"

const unsigned g_Timer_Count[FG_MODEL_COUNT] = {0, 0, 4, 8, 8, 8, 8, 4, 8, 8, 8};
const unsigned g_GPIO_Count[FG_MODEL_COUNT] = {0, 0, 4, 8, 4, 4, 4, 4, 4, 4, 4};
const unsigned g_GPIO_SyncPinout[FG_MODEL_COUNT][4] = {
    {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 3, 1, 0}, {5, 7, 5, 0}, {1, 3, 1, 0}, {1, 3, 1, 0},
    {1, 3, 1, 0}, {1, 3, 1, 0}, {1, 3, 1, 0}, {1, 3, 1, 0}, {1, 3, 1, 0},
};
const bool g_PoCXP_Switched[FG_MODEL_COUNT] = {false, false, true, true, false, false, false, true, true, false, false};

_FG_MODEL ModelFromProductID(uint32_t productId)
{
    switch (productId)
    {
    case 0x12345678:
    case 0xFACED200: return FG_MODEL_VIRTUAL;
    case 0x200: return FG_MODEL_200;
    case 0x210:
    case 0x250: return FG_MODEL_210;
    case 0x220: return FG_MODEL_220;
    case 0x221:
    case 0x321: return FG_MODEL_221;
    case 0x222: return FG_MODEL_222;
    case 0x400: return FG_MODEL_400;
    case 0x410: return FG_MODEL_410;
    case 0x420: return FG_MODEL_420;
    case 0x421: return FG_MODEL_421;
    default: return FG_MODEL_UNSUPPORTED;
    }
}
