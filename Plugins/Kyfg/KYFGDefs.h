// The names of the grabber and camera features libgrab_kyfg addresses through KYFGLib, and the
// functions that give the name of an indexed feature or signal. Names are case-sensitive in KYFGLib.
//
// The indexed functions take 0..7 (0..11 for the colour matrix) and answer "" for any other index,
// which KYFGLib refuses as an unknown name: a bad index fails the call instead of reading outside a
// table. No state, no threads.
#pragma once

inline constexpr unsigned KY_TIMER_COUNT = 8;
// Entries of every indexed family except the colour matrix.
inline constexpr unsigned KY_INDEXED_NAME_COUNT = 8;
inline constexpr unsigned KY_CTM_ENTRY_COUNT = 12;

inline constexpr const char* KY_CAMERA_SELECTOR = "CameraSelector";
inline constexpr const char* KY_TRIGGER_MODE_PARAM = "TriggerMode";
inline constexpr const char* KY_TIMER_SELECTOR_PARAM = "TimerSelector";
inline constexpr const char* KY_TIMER_TRIG_SOURCE_PARAM = "TimerTriggerSource";
inline constexpr const char* KY_TIMER_ACTIVATION_PARAM = "TimerActivation";
inline constexpr const char* KY_TIMER_EVENT_MODE_PARAM = "TimerEventMode";
inline constexpr const char* KY_TIMER_INVERTER_PARAM = "TimerOutputInverter";
inline constexpr const char* KY_TIMER_DELAY_PARAM = "TimerDelay";
inline constexpr const char* KY_TIMER_DURATION_PARAM = "TimerDuration";
inline constexpr const char* KY_GPIO_LINE_SELECTOR_PARAM = "LineSelector";
inline constexpr const char* KY_GPIO_LINE_MODE_PARAM = "LineMode";
inline constexpr const char* KY_GPIO_LINE_INVENTER_PARAM = "LineInverter";
inline constexpr const char* KY_GPIO_LINE_SOURCE_PARAM = "LineSource";
inline constexpr const char* KY_GPIO_LINE_STATUS_PARAM = "LineStatus";
inline constexpr const char* KY_GPIO_LINE_EVENT_MODE_PARAM = "LineEventMode";
inline constexpr const char* KY_GPIO_LINE_USER_OUT_VALUE_PARAM = "UserOutputValueAll";
inline constexpr const char* KY_GPIO_LINE_USER_OUT_MASK_PARAM = "UserOutputValueAllMask";
inline constexpr const char* KY_CXP_POWER_LINK_SELECTOR = "CxpPoCxpHostConnectionSelector";
inline constexpr const char* KY_CXP_POWER_LINK_SELECTOR_ALL = "All";
inline constexpr const char* KY_CXP_POWER_ON = "CxpPoCxpAuto";
inline constexpr const char* KY_CXP_POWER_OFF = "CxpPoCxpTurnOff";
inline constexpr const char* KY_CXP_POWER_AUTO_ACTIVE = "PoCXPAutoActive";
inline constexpr const char* KY_CXP_POWER_AUTO_AVAILABLE = "PoCXPAutoAvailable";
inline constexpr const char* KY_STAT_RX_FRAME_COUNTER_PARAM = "RXFrameCounter";
inline constexpr const char* KY_STAT_DROP_FRAME_COUNTER_PARAM = "DropFrameCounter";
inline constexpr const char* KY_STAT_CRC_ERROR_COUNTER_PARAM = "CRCErrorCounter";
inline constexpr const char* KY_STAT_FEC_CORRUPTED_PACKETS_PARAM = "FEC_CorruptedPackets";
inline constexpr const char* KY_IMAGE_CTRL_PIXEL_FORMAT_PARAM = "PixelFormat";
inline constexpr const char* KY_IMAGE_CTRL_PIXEL_FORMAT_NORMAL = "Normal";
inline constexpr const char* KY_IMAGE_CTRL_PIXEL_FORMAT_PACKED_PARAM = "PackedDataMode";
inline constexpr const char* KY_IMAGE_CTRL_SEGMENTS_PER_BUFFER_PARAM = "SegmentsPerBuffer";
inline constexpr const char* KY_CAM_TRIGGER_MODE_PARAM = "CameraTriggerMode";
inline constexpr const char* KY_CAM_TRIGGER_SOURCE_PARAM = "CameraTriggerSource";
inline constexpr const char* KY_CAM_TRIGGER_ACTIVATION_PARAM = "CameraTriggerActivation";
inline constexpr const char* KY_CAM_TRIGGER_DELAY_PARAM = "CameraTriggerDelay";
inline constexpr const char* KY_CAM_TRIGGER_FILTER_PARAM = "CameraTriggerFilter";
inline constexpr const char* KY_ON = "On";
inline constexpr const char* KY_OFF = "Off";
inline constexpr const char* KY_DISABLED = "Disabled";
inline constexpr const char* KY_KYDISABLED = "KY_DISABLED";
inline constexpr const char* KY_TRIGGER_CONTINUOUS = "KY_CONTINUOUS";
inline constexpr const char* KY_EDGE_RISING = "RisingEdge";
inline constexpr const char* KY_EDGE_FALLING = "FallingEdge";
inline constexpr const char* KY_EDGE_ANY = "AnyEdge";
inline constexpr const char* KY_GPIO_LINE_MODE_INPUT = "Input";
inline constexpr const char* KY_GPIO_LINE_MODE_OUTPUT = "Output";

// Read by literal name.
inline constexpr const char* KY_MAX_LINKS_PARAM = "MaxLinks";
inline constexpr const char* KY_SERIAL_NUMBER_PARAM = "SerialNumber";

// Defined for completeness of the vocabulary; no operation uses them.
inline constexpr const char* KY_CAM_TRIGGER_EVENT_ENABLE_PARAM = "CameraTriggerEventEnable";
inline constexpr const char* KY_CAM_TRIGGER_SOFTWARE_PARAM = "CameraTriggerSoftware";
inline constexpr const char* KY_IMAGE_CTRL_COMPRESSION_MODE_PARAM = "ImageCompressionMode";
inline constexpr const char* KY_IMAGE_CTRL_DEBAYER_MODE_PARAM = "DebayerMode";
inline constexpr const char* KY_IMAGE_CTRL_FRAMES_PER_BUFFER_PARAM = "FramesPerBuffer";
inline constexpr const char* KY_IMAGE_CTRL_H_DECIMATION_MODE_PARAM = "DecimationModeHorizontal";
inline constexpr const char* KY_IMAGE_CTRL_H_DECIMATION_VALUE_PARAM = "DecimationHorizontal";
inline constexpr const char* KY_IMAGE_CTRL_V_DECIMATION_MODE_PARAM = "DecimationModeVertical";
inline constexpr const char* KY_IMAGE_CTRL_V_DECIMATION_VALUE_PARAM = "DecimationVertical";
inline constexpr const char* KY_STAT_COUNTER_RESET_PARAM = "StatisticsCounterReset";
inline constexpr const char* KY_STAT_DROP_PACKET_COUNTER_PARAM = "DropPacketCounter";
inline constexpr const char* KY_STAT_RX_PACKET_COUNTER_PARAM = "RXPacketCounter";
inline constexpr const char* KY_TIMER_RESET_PARAM = "TimerReset";
inline constexpr const char* KY_TIMER_TRIG_SOFTWARE_PARAM = "TimerTriggerSoftware";
inline constexpr const char* KY_TRIGGER_ACTIVATION_PARAM = "TriggerActivation";
inline constexpr const char* KY_TRIGGER_DELAY_PARAM = "TriggerDelay";
inline constexpr const char* KY_TRIGGER_EVENT_MODE_PARAM = "TriggerEventMode";
inline constexpr const char* KY_TRIGGER_FILTER_PARAM = "TriggerFilter";
inline constexpr const char* KY_TRIGGER_SOFTWARE_PARAM = "TriggerSoftware";
inline constexpr const char* KY_TRIGGER_SOURCE_PARAM = "TriggerSource";

// "Timer0".."Timer7".
const char* KY_TIMER_SELECTOR(unsigned index);
// "KY_TIMER_ACTIVE_0".."KY_TIMER_ACTIVE_7": the output of timer i as a signal source.
const char* KY_TRIGGER_TIMER_ACTIVE(unsigned index);
// "KY_TTL_0".."KY_TTL_7".
const char* KY_GPIO_TTL(unsigned index);
// "KY_LVTTL_0".."KY_LVTTL_7".
const char* KY_GPIO_LVTTL(unsigned index);
// "KY_OPTO_IN_0".."KY_OPTO_IN_7".
const char* KY_GPIO_OPTO_IN(unsigned index);
// "KY_OPTO_OUT_0".."KY_OPTO_OUT_7".
const char* KY_GPIO_OPTO_OUT(unsigned index);
// "KY_USER_OUT_0".."KY_USER_OUT_7".
const char* KY_GPIO_USER_OUT(unsigned index);
// "PoCXP0".."PoCXP7": power of link i.
const char* KY_CXP_POWER(unsigned index);
// "ColorTransformationRR" .. "ColorTransformationB0", row by row (RR, RG, RB, R0, GR, ...).
const char* KY_IMAGE_CTRL_CTM_PARAM(unsigned index);
// Not used by any operation: "Link0".."Link7", "KY_LVDS_IN_0"..7, "KY_LVDS_OUT_0"..7,
// "KY_ENCODER_OUT_0"..7.
const char* KY_CXP_POWER_LINK_SELECTOR_LINK(unsigned index);
const char* KY_GPIO_LVDS_IN(unsigned index);
const char* KY_GPIO_LVDS_OUT(unsigned index);
const char* KY_GPIO_ENCODER(unsigned index);
// "RGB8", "RGB10", "RGB12", "RGB14", "RGB16"; "Unknown" for any other bit count.
const char* KY_IMAGE_CTRL_PIXEL_FORMAT_RGB(unsigned bits);
