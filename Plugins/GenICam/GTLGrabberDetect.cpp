// GTLGrabber::DetectDevices: the devices listed on the open interfaces become camera objects.
#include <strings.h>

#include <cstring>
#include <vector>

#include "GTLGrabber.h"

// Timing of one interface's scan, from the entry's interface string and MaxDetectionTime.
struct GTLGrabber::ScanTiming
{
    // Chosen by the entry's interface string in DetectCameras; CAMERA_INTERFACE_GEV also turns on
    // the open test in Examine and the MAC filter in MakeCameras.
    CAMERA_INTERFACE_TYPE interfaceType;
    uint64_t updateTimeout;  // IFUpdateDeviceList time-out, ms
    unsigned pauseMs;        // pause after a pass that met a device not ready yet
    // At least 1, because Attempts never returns 0. FindUsableDevices may start several series, so
    // this does not bound the whole scan.
    unsigned attempts;       // attempts of one series
};

// Identity of one usable device, read in the second phase.
struct GTLGrabber::DeviceIdentity
{
    // Stays false for a position that is not usable or whose ID could not be read again;
    // MakeCameras passes over such entries.
    bool valid = false;
    char id[GTL_ID_BUFFER_SIZE] = {};
    char vendor[GTL_ID_BUFFER_SIZE] = {};
    char model[GTL_ID_BUFFER_SIZE] = {};
    char serial[GTL_ID_BUFFER_SIZE] = {};
    char tlType[GTL_ID_BUFFER_SIZE] = {};
};

namespace
{

// Only the first 32 list positions have bits of their own in the scan masks.
constexpr unsigned MAX_SCANNED_DEVICES = 32;
// Series of attempts that settle no further device before the scan gives up on the rest.
constexpr unsigned MAX_STALLED_SERIES = 3;
// GigE Vision bootstrap register of the device MAC address (8 bytes, big-endian, top 2 bytes 0).
constexpr uint64_t GEV_MAC_ADDRESS_REGISTER = 8;

// List positions count from 1, so position 1 gives bit 0 and position 3 gives the mask 4. The
// position must lie in 1..32: 0 or 33 would shift by an amount that is undefined for a 32-bit
// value. Callers keep to this by looping up to Scanned().
uint32_t Bit(unsigned position)
{
    return 1u << (position - 1);
}

// Turns a detection time into a number of attempts, rounding down but never below 1. With a pause
// of 2500, a time of 6000 gives 2 attempts and a time of 1000 gives 1. A time of 0 gives
// zeroAttempts when that is set (6 for CXP) and otherwise falls through to 1.
unsigned Attempts(unsigned maxDetectionTime, unsigned zeroAttempts, unsigned pauseMs)
{
    if (maxDetectionTime == 0 && zeroAttempts)
        return zeroAttempts;
    return maxDetectionTime < pauseMs ? 1 : maxDetectionTime / pauseMs;
}

// An unknown status counts as accessible, so a device whose producer cannot tell its state is
// still tried rather than dropped.
bool Accessible(int32_t status)
{
    return status == DEVICE_ACCESS_STATUS_UNKNOWN || status == DEVICE_ACCESS_STATUS_READWRITE ||
           status == DEVICE_ACCESS_STATUS_OPEN_READWRITE;
}

// A producer may fill the whole buffer without a terminator.
template <size_t N>
void Terminate(char (&text)[N])
{
    // Overwrites the last byte whatever was written there, so a text that fills the buffer loses
    // its last character.
    text[N - 1] = 0;
}

}  // namespace

// One interface's scan: the masks and list length of the first phase, the device table of the second.
class GTLGrabber::InterfaceScan
{
public:
    InterfaceScan(GTLGrabber& grabber, unsigned index, const ScanTiming& timing)
        : m_grabber(grabber), m_gtl(*grabber.m_entryPoints), m_interface(grabber.m_interfaces[index]), m_index(index),
          m_timing(timing)
    {}

    // Runs the three phases; true when the detected count reached the expected count.
    bool Run(unsigned expected)
    {
        // The order is fixed: the second phase reads the usable mask and list length left by the
        // first, and the third reads the table filled by the second.
        FindUsableDevices();
        ReadIdentities();
        return MakeCameras(expected);
    }

private:
    // PassOverList reacts only to NotReady. For the other results the masks carry the outcome, and
    // a device left Unsettled is met again simply because its bit is still clear.
    enum class Examined
    {
        Usable,
        Settled,
        NotReady,
        Unsettled,  // not accessible but it could be opened: examined again on a later pass
    };

    unsigned FgNumber() const { return m_index + 1; }
    // Caps the list length at 32 so that the positions handed to Bit stay in range. With 40
    // devices listed, positions 1 to 32 are scanned and 33 to 40 are only logged.
    unsigned Scanned() const { return m_count < MAX_SCANNED_DEVICES ? m_count : MAX_SCANNED_DEVICES; }
    bool IsSettled(unsigned j) const { return (m_settled & Bit(j)) != 0; }
    // Settling means "do not examine again", not "usable": a device that failed is settled too,
    // and only m_usable tells them apart.
    void Settle(unsigned j) { m_settled |= Bit(j); }
    bool IsGigE() const { return m_timing.interfaceType == CAMERA_INTERFACE_GEV; }

    // The size parameter is a local copy that the producer may overwrite; neither the returned
    // size nor the data type reaches the caller, so buffers are cleared beforehand where a short
    // answer matters.
    GC_ERROR DeviceInfo(const char* id, DEVICE_INFO_CMD command, void* buffer, size_t size)
    {
        INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
        return m_gtl.IFGetDeviceInfo(m_interface, id, command, &type, buffer, &size);
    }

    // A string of at most 255 characters; empty after an error.
    GC_ERROR DeviceText(const char* id, DEVICE_INFO_CMD command, char* text)
    {
        // The parameter is a plain pointer, so the caller must supply a buffer of
        // GTL_ID_BUFFER_SIZE bytes; the size is not checked.
        std::memset(text, 0, GTL_ID_BUFFER_SIZE);
        const GC_ERROR error = DeviceInfo(id, command, text, GTL_ID_BUFFER_SIZE);
        text[GTL_ID_BUFFER_SIZE - 1] = 0;
        if (error != GC_ERR_SUCCESS)
            text[0] = 0;
        return error;
    }

    GC_ERROR DeviceID(unsigned j, char (&id)[GTL_ID_BUFFER_SIZE])
    {
        std::memset(id, 0, sizeof(id));
        size_t size = sizeof(id);
        // The producer counts devices from 0 while the scan counts from 1, hence j - 1.
        const GC_ERROR error = m_gtl.IFGetDeviceID(m_interface, j - 1, id, &size);
        Terminate(id);
        return error;
    }

    // First phase: attempts in series until every listed position is settled (or the scan gives up).
    void FindUsableDevices()
    {
        unsigned stalledSeries = 0;
        for (;;)
        {
            // Compared after the series to see whether it settled anything. Each round of the loop
            // either settles one of at most 32 positions, or adds to the stalled count, or leaves
            // the loop, so the loop ends.
            const uint32_t settledBefore = m_settled;
            RunSeries();
            // Also reached when the very first list update fails, because m_count then still has
            // its initial 0.
            if (m_count == 0)
            {
                Log(LOG_LEVEL_ERROR, "FG %u: No connected devices", m_index);
                break;
            }
            if (IsSettled(Scanned()))
                break;
            // A device that never settles (not accessible, yet it can be opened) or a list update that
            // keeps failing would start the series over without end.
            if (m_settled == settledBefore && ++stalledSeries >= MAX_STALLED_SERIES)
            {
                // The stalled count is not set back by a series that makes progress, so it is the
                // third stalled series in total that leads here.
                GiveUpUnsettled();
                break;
            }
        }
        for (unsigned j = MAX_SCANNED_DEVICES + 1; j <= m_count; ++j)
            Log(LOG_LEVEL_ERROR, "FG %u / Connection %u: Device beyond the first %u of the list - skipping", FgNumber(),
                j, MAX_SCANNED_DEVICES);
    }

    void RunSeries()
    {
        for (unsigned attempt = 1;; ++attempt)
        {
            const bool lastAttempt = attempt >= m_timing.attempts;
            bool8_t changed = 0;
            GC_ERROR error = m_gtl.IFUpdateDeviceList(m_interface, &changed, m_timing.updateTimeout);
            // A failed update ends the series but keeps m_count from the last good one, so
            // FindUsableDevices goes on with the earlier list length and counts the series as
            // stalled if nothing was settled.
            if (error != GC_ERR_SUCCESS)
            {
                Log(LOG_LEVEL_ERROR, "FG %u: Unable to get device list (%d)", m_index, error);
                return;
            }
            uint32_t count = 0;
            error = m_gtl.IFGetNumDevices(m_interface, &count);
            if (error != GC_ERR_SUCCESS)
            {
                Log(LOG_LEVEL_ERROR, "FG %u: Unable to get device count (%d)", m_index, error);
                return;
            }
            m_count = count;
            // An empty list goes straight to the next update without the pause, which is meant for
            // devices that are listed but not ready.
            if (count == 0)
            {
                if (lastAttempt)
                    return;
                continue;
            }
            if (PassOverList(lastAttempt))
                return;
            // The pause comes before the test for the last attempt, so it also separates this
            // series from the next one that FindUsableDevices may start.
            OS_Sleep(m_timing.pauseMs);
            if (lastAttempt)
                return;
        }
    }

    // False when a device not ready ended the pass (it is given up on the last attempt).
    bool PassOverList(bool lastAttempt)
    {
        // Goes in list order and stops at the first device that is not ready, so later positions
        // wait for it. With 3 attempts and device 2 never ready, passes 1 to 3 all stop at 2, the
        // third settles it, and the next series goes on with device 3.
        for (unsigned j = 1; j <= Scanned(); ++j)
        {
            if (IsSettled(j))
                continue;
            if (Examine(j) == Examined::NotReady)
            {
                // Settled without its usable bit, so the device gets no camera.
                if (lastAttempt)
                    Settle(j);
                return false;
            }
        }
        return true;
    }

    // Decides one device's fate. GC_ERR_NOT_AVAILABLE is taken as "not ready yet" and leaves the
    // device unsettled for another attempt; other errors of the ID or status query settle it as
    // unusable at once.
    Examined Examine(unsigned j)
    {
        char id[GTL_ID_BUFFER_SIZE];
        GC_ERROR error = DeviceID(j, id);
        if (error == GC_ERR_NOT_AVAILABLE)
            return Examined::NotReady;
        if (error != GC_ERR_SUCCESS)
        {
            Settle(j);
            Log(LOG_LEVEL_ERROR, "FG %u / Connection %u: Unable to get device ID (%d)", FgNumber(), j, error);
            return Examined::Settled;
        }

        // The status is an INT32; a producer that answers 8 bytes still fits.
        int64_t status = 0;
        // The variable starts at 0 and is narrowed to 32 bits below, so on a little-endian machine
        // a 4-byte answer and an 8-byte answer give the same status.
        error = DeviceInfo(id, DEVICE_INFO_ACCESS_STATUS, &status, sizeof(status));
        if (error == GC_ERR_NOT_AVAILABLE)
            return Examined::NotReady;
        if (error != GC_ERR_SUCCESS)
        {
            Settle(j);
            Log(LOG_LEVEL_ERROR, "FG %u / Connection %u: Unable to get device access status (%d)", FgNumber(), j,
                error);
            return Examined::Settled;
        }

        if (Accessible(static_cast<int32_t>(status)))
        {
            // The vendor and model are read here only to learn whether the device can answer; the
            // text is dropped and ReadIdentities reads it again.
            char text[GTL_ID_BUFFER_SIZE];
            // Remembers the vendor's result, since the model query overwrites error. The device
            // counts as ready only when neither query says "not available".
            bool notAvailable = false;
            error = DeviceText(id, DEVICE_INFO_VENDOR, text);
            if (error == GC_ERR_NOT_AVAILABLE)
                notAvailable = true;
            if (error == GC_ERR_SUCCESS || error == GC_ERR_NOT_AVAILABLE)
            {
                error = DeviceText(id, DEVICE_INFO_MODEL, text);
                if (error == GC_ERR_NOT_AVAILABLE)
                    return Examined::NotReady;
            }
            // Any other error is logged but does not reject the device: it becomes usable, perhaps
            // with an empty vendor or model later.
            if (error != GC_ERR_SUCCESS && error != GC_ERR_NOT_AVAILABLE)
                Log(LOG_LEVEL_ERROR, "FG %u / Connection %u: Unable to get device info (%d)", FgNumber(), j, error);
            if (notAvailable)
                return Examined::NotReady;
            Settle(j);
            m_usable |= Bit(j);
            return Examined::Usable;
        }

        // For GigE the reported status is put to the test by opening the device. If that works,
        // the handle is closed at once and the device stays unsettled, so that a later pass reads
        // its status again; if not, it is settled as inaccessible below.
        if (IsGigE())
        {
            DEV_HANDLE device = nullptr;
            if (m_gtl.IFOpenDevice(m_interface, id, DEVICE_ACCESS_EXCLUSIVE, &device) == GC_ERR_SUCCESS)
            {
                m_gtl.DevClose(device);
                return Examined::Unsettled;
            }
        }
        Settle(j);
        Log(LOG_LEVEL_ERROR, "FG %u / Connection %u: Device is not accessible - skipping", FgNumber(), j);
        return Examined::Settled;
    }

    void GiveUpUnsettled()
    {
        for (unsigned j = 1; j <= Scanned(); ++j)
            if (!IsSettled(j))
            {
                Settle(j);
                Log(LOG_LEVEL_ERROR, "FG %u / Connection %u: Device is not accessible - skipping", FgNumber(), j);
            }
    }

    // Second phase: the identity of every usable device.
    void ReadIdentities()
    {
        // One entry per scanned position, unusable ones included, so that index j - 1 still
        // matches list position j in the third phase.
        m_devices.assign(Scanned(), DeviceIdentity{});
        for (unsigned j = 1; j <= Scanned(); ++j)
        {
            if (!(m_usable & Bit(j)))
                continue;
            DeviceIdentity& device = m_devices[j - 1];
            const GC_ERROR error = DeviceID(j, device.id);
            if (error != GC_ERR_SUCCESS)
            {
                Log(LOG_LEVEL_ERROR, "FG %u / Connection %u: Unable to get device ID (%d)", FgNumber(), j, error);
                continue;
            }
            const std::pair<DEVICE_INFO_CMD, char*> kTexts[] = {{DEVICE_INFO_VENDOR, device.vendor},
                                                                {DEVICE_INFO_MODEL, device.model},
                                                                {DEVICE_INFO_SERIAL_NUMBER, device.serial},
                                                                {DEVICE_INFO_TLTYPE, device.tlType}};
            for (const auto& [command, text] : kTexts)
            {
                const GC_ERROR infoError = DeviceText(device.id, command, text);
                if (infoError != GC_ERR_SUCCESS)
                    Log(LOG_LEVEL_ERROR, "FG %u / Connection %u: Unable to get device info (%d)", FgNumber(), j,
                        infoError);
            }
            // Set even when some texts failed; those are then empty. An empty tlType passes the
            // type filter in MakeCameras, and an empty vendor still goes to the record search.
            device.valid = true;
        }
    }

    // Camera number 0 is passed for devices that are skipped; the suffix then gives the reason.
    void LogDevice(unsigned j, unsigned camera, const DeviceIdentity& device, const char* suffix)
    {
        Log(LOG_LEVEL_ALWAYS, "FG %u - Connection %u - Camera %u: %s %s %s %s", FgNumber(), j, camera, device.vendor,
            device.model, device.serial, suffix);
    }

    // The device's MAC from its bootstrap registers; 0 when it cannot be read. False when the device
    // cannot be opened at all.
    bool ReadMac(unsigned j, const DeviceIdentity& device, uint64_t* mac)
    {
        *mac = 0;
        // From a successful open onwards every path must reach DevClose at the end, which is why
        // the port and read errors below are logged instead of returned.
        DEV_HANDLE handle = nullptr;
        GC_ERROR error = m_gtl.IFOpenDevice(m_interface, device.id, DEVICE_ACCESS_READONLY, &handle);
        if (error != GC_ERR_SUCCESS)
        {
            Log(LOG_LEVEL_ERROR, "FG %u / Connection %u: Unable to open device (%d)", FgNumber(), j, error);
            return false;
        }
        PORT_HANDLE port = nullptr;
        error = m_gtl.DevGetPort(handle, &port);
        if (error != GC_ERR_SUCCESS)
            Log(LOG_LEVEL_ERROR, "FG %u / Connection %u: Unable to get device accees port (%d)", FgNumber(), j, error);
        else
        {
            // Bytes 0 and 1 are left out and the other six are shifted in, highest first: 00 00 01
            // 02 03 04 05 06 becomes 0x010203040506.
            uint8_t bytes[8] = {};
            size_t size = sizeof(bytes);
            error = m_gtl.GCReadPort(port, GEV_MAC_ADDRESS_REGISTER, bytes, &size);
            if (error != GC_ERR_SUCCESS)
                Log(LOG_LEVEL_ERROR, "FG %u / Connection %u: Unable to get device MAC address (%d)", FgNumber(), j,
                    error);
            else
                for (unsigned b = 2; b < 8; ++b)
                    *mac = (*mac << 8) | bytes[b];
        }
        m_gtl.DevClose(handle);
        return true;
    }

    // Third phase: records, MAC filter and camera objects. True when the expected count is reached.
    bool MakeCameras(unsigned expected)
    {
        CONFIGURATION__CAPTURE_HARDWARE__CAMERA* entry = m_grabber.m_cameraConfig;
        // Walks the table in list order, so cameras are numbered in the order in which the
        // producer lists the devices.
        for (unsigned j = 1; j <= m_devices.size(); ++j)
        {
            const DeviceIdentity& device = m_devices[j - 1];
            if (!device.valid)
                continue;
            // The count covers the cameras of the interfaces scanned before as well. Reaching it
            // further down returns at once, so this test catches a count already met on entry, for
            // example an expected count of 0.
            const bool full = m_grabber.CameraCount() == expected;
            // The type comparison ignores case and matters where an interface lists devices of
            // several types: for the entry type GEV, "gev" passes and "U3V" is skipped. A device
            // that reports no type is let through.
            if (full || (device.tlType[0] && strcasecmp(device.tlType, entry->Interface) != 0))
            {
                LogDevice(j, 0, device, " - Skipping (Count)");
                if (full)
                    return true;
                continue;
            }

            // Taken from the count before the camera is added. A device that fails below leaves
            // the count unchanged, so the next one is offered the same slot.
            const unsigned globalId = m_grabber.GlobalID(m_grabber.CameraCount());
            // The search is given only the vendor; the model and serial number serve the log
            // lines.
            CONFIGURATION__CAPTURE_DEVICE__CAMERA* record =
                FindCameraConfig(entry, device.vendor, CameraConfigMatch::EmptyPatternFallback);
            if (!record)
            {
                Log(LOG_LEVEL_ERROR, "Camera %u: Cannot find configuration", globalId);
                continue;
            }
            // The device is opened for its MAC only when the record asks for one, that is, when
            // its masked MAC is not 0.
            if (IsGigE() && (record->MAC & MAC_ADDRESS_MASK) != 0)
            {
                uint64_t mac = 0;
                if (!ReadMac(j, device, &mac))
                    continue;
                if (!MacRecordPasses(record, mac))
                {
                    LogDevice(j, 0, device, MAC_SKIP_SUFFIX);
                    continue;
                }
            }

            // The camera belongs to this function until AddCamera succeeds; after a failure of
            // Init or AddCamera it is released and deleted here.
            GTLCamera* camera = m_grabber.CreateCameraObject();
            CAMERA_INTERFACE_INFO info{m_timing.interfaceType, TRIGGER_ALL, entry->LinkSpeed};
            if (!camera->Init(record, m_interface, device.id, j - 1, globalId,
                              static_cast<CAMERA_SYNC_MODE>(entry->SyncMode), &info, entry->DeviceOptions) ||
                !m_grabber.AddCamera(camera))
            {
                camera->DeInit();
                delete camera;
                continue;
            }
            LogDevice(j, globalId, device, "");
            if (m_grabber.CameraCount() == expected)
                return true;
        }
        return m_grabber.CameraCount() == expected;
    }

    GTLGrabber& m_grabber;
    const GTL_ENTRY_POINTS& m_gtl;
    IF_HANDLE m_interface;
    unsigned m_index;  // 0-based interface number
    ScanTiming m_timing;
    // Bit j - 1 stands for list position j, in both masks. The bits are kept across list updates,
    // which presumes that a device keeps its position during the scan.
    uint32_t m_settled = 0;
    // A subset of m_settled, since Examine sets both bits together.
    uint32_t m_usable = 0;
    // The length as the producer reports it, possibly above 32; use Scanned() for anything that
    // touches the masks.
    uint32_t m_count = 0;
    std::vector<DeviceIdentity> m_devices;
};

// Rebuilds the camera list from nothing, so pointers to earlier cameras must not be used after
// this call. An unknown interface string returns 0 with the old cameras already gone.
unsigned GTLGrabber::DetectCameras(unsigned expected)
{
    DeleteAllCameras();
    const unsigned mdt = m_cameraConfig->MaxDetectionTime;
    const char* text = m_cameraConfig->Interface;
    ScanTiming timing;
    // The timing follows the entry's own string and not InterfaceType(), which may be "Mixed" and
    // has no timing here. A MaxDetectionTime of 0 gives 6 attempts for CXP, 3 for GEV and 1 for
    // the others.
    if (strcasecmp(text, "CXP") == 0)
        timing = {CAMERA_INTERFACE_CXP, GENTL_INFINITE, 2500, Attempts(mdt, 6, 2500)};
    else if (strcasecmp(text, "U3V") == 0)
        timing = {CAMERA_INTERFACE_U3V, 2000, 1000, Attempts(mdt, 0, 1000)};
    else if (strcasecmp(text, "GEV") == 0)
        timing = {CAMERA_INTERFACE_GEV, 2000, 1000, Attempts(mdt, 3, 1000)};
    else if (strcasecmp(text, "PCI") == 0)
        timing = {CAMERA_INTERFACE_PCI, 2000, 1000, Attempts(mdt, 0, 1000)};
    else if (strcasecmp(text, "Custom") == 0)
        timing = {CAMERA_INTERFACE_CUSTOM, 2000, 1000, Attempts(mdt, 0, 1000)};
    else
    {
        Log(LOG_LEVEL_ERROR, "Unknown interface type in the config (%s)", text);
        return 0;
    }

    for (unsigned i = 0; i < m_interfaceCount; ++i)
    {
        if (timing.interfaceType == CAMERA_INTERFACE_GEV)
        {
            char name[GTL_ID_BUFFER_SIZE] = {};
            size_t size = sizeof(name);
            INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
            const GC_ERROR error =
                m_entryPoints->IFGetInfo(m_interfaces[i], INTERFACE_INFO_DISPLAYNAME, &type, name, &size);
            if (error != GC_ERR_SUCCESS)
            {
                Log(LOG_LEVEL_ERROR, "FG %u: Unable to get interface info (%d)", i, error);
                break;
            }
            Terminate(name);
            Log(LOG_LEVEL_ALWAYS, "FG %u is %s", i, name);
        }
        // Each interface gets a fresh scan with empty masks, while the camera count carries on in
        // the grabber; the interfaces after the one that reaches the expected count are not
        // scanned.
        InterfaceScan scan(*this, i, timing);
        if (scan.Run(expected))
            break;
    }
    return FinishDetection(expected);
}
