/*
 * Makes and destroys grabber objects, sharing one loaded producer among objects whose
 * configuration names the same path. Creation first takes a user of the producer and then builds
 * the object on it; destruction goes the opposite way, so the object is gone before its producer
 * can be unloaded. Two global maps carry the state: path to producer, and object to producer,
 * which also tells whether an object came from here.
 */
#include "GenICamPlugin.h"

#include <memory>

#include "GTLGrabber.h"
#include "PluginFramework.h"

std::map<std::string, CTI*> g_CTI;
std::map<CaptureHardware*, CTI*> g_Obj2CTIMap;

namespace
{

// One user of the producer less; the last one takes it out of the registry and unloads it.
void ReleaseProducer(CTI* cti)
{
    if (cti->DeInit() != 0)
        return;
    // The registry is keyed by path, so the entry is sought by its pointer. It has to go before
    // the delete, or the next AcquireProducer for that path would find a freed producer.
    for (auto entry = g_CTI.begin(); entry != g_CTI.end(); ++entry)
        if (entry->second == cti)
        {
            g_CTI.erase(entry);
            break;
        }
    delete cti;
}

// The producer of the entry, opened for one more user; null when it cannot be loaded or opened.
CTI* AcquireProducer(CONFIGURATION__CAPTURE_HARDWARE__CAMERA* config)
{
    const std::string path = config->CTI;
    auto known = g_CTI.find(path);
    if (known != g_CTI.end())
        return known->second->Init() ? known->second : nullptr;

    auto cti = std::make_unique<CTI>(config);
    if (!cti->Load(config->CTI) || !cti->Init())
        return nullptr;
    // Registered only once loaded and opened; after a failure above, the unique_ptr deletes the
    // producer.
    g_CTI[path] = cti.get();
    return cti.release();
}

}  // namespace

GTLGrabber* CreateGrabberObject(CONFIGURATION__CAPTURE_HARDWARE__CAMERA* config, CTI* cti)
{
    return new GTLGrabber(config, cti);
}

extern "C" ACQ_PLUGIN_EXPORT CaptureHardware* CreateCaptureHardware(unsigned, CONFIGURATION__CAPTURE_HARDWARE* config,
                                                                    LOG_FUNCTION log, unsigned debugOptions)
{
    return PluginCreateCaptureHardware(log, debugOptions, [&]() -> CaptureHardware* {
        if (!config || config->DeviceType != CAPTURE_DEVICE_TYPE__CAMERA)
            return nullptr;
        auto* entry = static_cast<CONFIGURATION__CAPTURE_HARDWARE__CAMERA*>(config);
        CTI* cti = AcquireProducer(entry);
        if (!cti)
            return nullptr;
        GTLGrabber* grabber = nullptr;
        try
        {
            grabber = CreateGrabberObject(entry, cti);
        }
        catch (...)
        {
            // No object exists that could give this user back later, so it is given back here.
            ReleaseProducer(cti);
            throw;
        }
        g_Obj2CTIMap[grabber] = cti;
        return grabber;
    });
}

extern "C" ACQ_PLUGIN_EXPORT void DestroyCaptureHardware(CaptureHardware* hardware)
{
    if (!hardware)
    {
        PluginContractBreak("DestroyCaptureHardware called without an object");
        return;
    }
    auto known = g_Obj2CTIMap.find(hardware);
    if (known == g_Obj2CTIMap.end())
    {
        PluginContractBreak("DestroyCaptureHardware called with an object this plugin did not make");
        return;
    }
    CTI* cti = known->second;
    g_Obj2CTIMap.erase(known);
    PluginDestroyCaptureHardware(hardware);
    ReleaseProducer(cti);
}
