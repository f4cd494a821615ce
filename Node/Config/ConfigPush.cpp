// Config: the text configuration push, the undo of a push and the saving of the general storage path.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "LogLib/Log.h"
#include "Node/Config/Config.h"
#include "Node/Config/ConfigPushUndo.h"
#include "Node/Config/ProducerCheck.h"
#include "Node/ErrorReport.h"
#include "Node/PluginName.h"
#include "Node/StartPlugins.h"

namespace
{

// A producer of a pushed text must stay a file name: the node looks it up in the producer
// directories of its environment and never takes a path from a client.
bool IsBareFileName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos;
}

// Every plugin a pushed local text names is loaded by the node ("lib" + name + ".so", the
// post-processing plugin by exactly its name), so each must be a plain name.
bool NamesArePlain(const CONFIG_TEXT_VALUES& values)
{
    for (const std::string& plugin : values.pluginNames)
        if (!IsSafePluginName(plugin.c_str()))
            return false;
    for (const std::string& producer : values.producers)
        if (!IsBareFileName(producer))
            return false;
    return true;
}

}  // namespace

bool Config::PushNewConfig_Text(const char* globalText, const char* localText, uint32_t pushId)
{
    try
    {
        return PushKeepingFiles(pushId, [&](const KeepUndo& keep) {
            return PushTexts(globalText && globalText[0] ? globalText : nullptr,
                             localText && localText[0] ? localText : nullptr, keep);
        });
    }
    catch (const std::bad_alloc&)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Out of memory in PushNewConfig_Text()");
        return false;
    }
}

bool Config::PushTexts(const char* globalText, const char* localText, const KeepUndo& keep)
{
    // Both texts are read with the line rules of the files and checked before either is stored, so
    // that a refused push changes nothing.
    CONFIG_TEXT_VALUES values;
    if (globalText)
    {
        const CONFIGURATION__GLOBAL* global = m_pGlobal ? m_pGlobal : ConfigFile_GetStructPtr_Global();
        // The loader keeps the last ClusterName line of the file.
        if (!global || !ConfigLib_Scan_Text(globalText, false, &values) || values.clusterNames.empty() ||
            values.clusterNames.back() != global->ClusterName)
        {
            ReportError(ERROR_CODE__REQUEST_FAILED, "Supplied global config doesn't have matching ClusterName");
            return false;
        }
    }
    if (localText)
    {
        const CONFIGURATION__LOCAL* local = m_pLocal ? m_pLocal : ConfigFile_GetStructPtr_Local();
        // The loader refuses a file that defines NodeID twice.
        if (!local || !ConfigLib_Scan_Text(localText, true, &values) || values.nodeIDs.size() != 1 ||
            values.nodeIDs[0] != local->NodeID)
        {
            ReportError(ERROR_CODE__REQUEST_FAILED, "Supplied local config doesn't have matching NodeID");
            return false;
        }
        if (!NamesArePlain(values))
        {
            ReportError(ERROR_CODE__REQUEST_FAILED, "Invalid plugin name in pushed configuration");
            return false;
        }
    }
    if (!PushedTextsLoad(globalText, localText) || !keep())
        return false;

    CONFIG_SAVE_FAILURE failure = CONFIG_SAVE_FAILURE__NONE;
    if (!ConfigLib_File_Save_GlobalAndLocal(globalText, localText, &failure))
    {
        const unsigned error = static_cast<unsigned>(errno);
        if (failure == CONFIG_SAVE_FAILURE__GLOBAL)
            ReportError(ERROR_CODE__REQUEST_FAILED, "Failed to save global config (%u)", error);
        else
            ReportError(ERROR_CODE__REQUEST_FAILED, "Failed to save local config (%u)", error);
        return false;
    }
    return true;
}

bool Config::PushedTextsLoad(const char* globalText, const char* localText)
{
    // The node loads both files at its next pass and starts only when both load as written (LoadConfig):
    // the files as the push would leave them (a text not pushed keeps its file) are judged in memory
    // first by the same rule.
    std::string messages;
    auto global = std::make_unique<CONFIGURATION__GLOBAL>();
    auto local = std::make_unique<CONFIGURATION__LOCAL>();
    const char* refusal = nullptr;
    const unsigned globalResult = ConfigLib_Load_Global_Text(globalText, global.get(), &messages);
    if (!ConfigLib_Result_Usable(globalResult))
    {
        if (globalResult == 0)
            refusal = globalText ? "Supplied global config cannot be loaded" : "Current global config cannot be loaded";
        else
            refusal = globalText ? "Supplied global config is incorrect" : "Current global config is incorrect";
    }
    else
    {
        const unsigned localResult = ConfigLib_Load_Local_Text(localText, global.get(), local.get(), &messages);
        if (localResult == 0)
            refusal = localText ? "Supplied local config cannot be loaded"
                                : "Current local config cannot be loaded with the supplied global config";
        else if (!ConfigLib_Result_Usable(localResult))
            refusal = localText ? "Supplied local config is incorrect"
                                : "Current local config is incorrect with the supplied global config";
    }
    // The library's messages, one report each: the reasons of a refusal, or the notes (unknown keys)
    // of a push that is taken, which reach the client as a tolerated failure.
    for (size_t start = 0; start < messages.size();)
    {
        size_t end = messages.find('\n', start);
        if (end == std::string::npos)
            end = messages.size();
        const int length = static_cast<int>(end - start);
        if (refusal)
            ReportError(ERROR_CODE__REQUEST_FAILED, "%.*s", length, messages.c_str() + start);
        else
            ReportTolerated("%.*s", length, messages.c_str() + start);
        start = end + 1;
    }
    if (refusal)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "%s", refusal);
        return false;
    }
    return PushedPluginsLoad(*global, *local, localText != nullptr);
}

bool Config::PushedPluginsLoad(const CONFIGURATION__GLOBAL& global, CONFIGURATION__LOCAL& local, bool localPushed)
{
    // A node that the files mark offline starts no subsystem and loads no plugin.
    if (IsNodeOffline(global, local.NodeID))
        return true;
    bool loadable = true;
    // The plugin's factory loads the producer and binds its entry points as its check does; it fails
    // without, and the start with it. The checks run the producers' code apart from the node, all of
    // them at once, so that producers that hang cost the push one time limit, not one each.
    const std::vector<START_PLUGIN> plugins = StartPlugins(local);
    std::vector<PRODUCER_CHECK_REQUEST> producers;
    std::map<std::string, size_t> producerIndex;
    for (const START_PLUGIN& plugin : plugins)
    {
        const char* producer = StartPluginProducer(plugin);
        if (!producer || !producerIndex.try_emplace(producer, producers.size()).second)
            continue;
        const auto* camera = static_cast<const CONFIGURATION__CAPTURE_HARDWARE__CAMERA*>(plugin.entry);
        producers.push_back({producer, camera->DeviceOptions});
    }
    std::vector<std::string> failures;
    const std::vector<PRODUCER_CHECK> checks = ProducerChecks(producers, &failures);
    // Entries of one plugin share its library, entries of one producer theirs: one judgement, one
    // message each, in the order of the entries.
    std::map<std::pair<START_PLUGIN_KIND, std::string>, OPENED_START_PLUGIN> judged;
    std::set<std::string> producersJudged;
    for (const START_PLUGIN& plugin : plugins)
    {
        auto [known, first] = judged.try_emplace({plugin.kind, plugin.name});
        OPENED_START_PLUGIN& opened = known->second;
        if (first && !ProbeStartPlugin(plugin.kind, plugin.name, &opened))
        {
            ReportStartPluginFailure(ERROR_CODE__REQUEST_FAILED, plugin.kind, opened);
            loadable = false;
        }
        const char* producer = StartPluginProducer(plugin);
        if (!producer || !producersJudged.insert(producer).second)
            continue;
        const size_t index = producerIndex.at(producer);
        const PRODUCER_CHECK check = checks[index];
        if (check != PRODUCER_CHECK__LOADS)
        {
            ReportError(ERROR_CODE__REQUEST_FAILED, "%s", failures[index].c_str());
            // What the start reports, once the plugin itself loads. (A producer that did not come back
            // from its load would hang or end the start instead.)
            if (check == PRODUCER_CHECK__REFUSED && opened.failure == START_PLUGIN_FAILURE__NONE)
                ReportCaptureHardwareCreateFailure(ERROR_CODE__REQUEST_FAILED, opened.path);
            loadable = false;
        }
    }
    if (!loadable)
        ReportError(ERROR_CODE__REQUEST_FAILED, "%s",
                    localPushed ? "Supplied local config names a plugin that cannot be loaded"
                                : "Current local config names a plugin that cannot be loaded");
    return loadable;
}

bool Config::PushKeepingFiles(uint32_t pushId, const std::function<bool(const KeepUndo&)>& push)
{
    // A push is taken only with what takes it back: the manager undoes a push that another node
    // refuses, and a node that took one it cannot undo would stay on it.
    CONFIG_PUSH_UNDO before;
    before.pushId = pushId;
    if (!ConfigLib_File_Read_GlobalAndLocal(&before.global, &before.local))
    {
        ReportError(ERROR_CODE__REQUEST_FAILED,
                    "Cannot read the configuration files to keep them for the undo of the push (%d)", errno);
        return false;
    }
    // What an earlier push kept, as stored: it stands again when this push fails to write its files.
    std::optional<std::string> earlier;
    const bool earlierRead = ConfigLib_File_Read_PushUndo(&earlier);
    const int earlierError = errno;
    bool kept = false;
    // The undo is on disk before either file is written: a node that ends anywhere after it wrote
    // something, before it could answer, holds the undo of this push when the manager sends it. Both
    // files are kept here, as the push cannot tell yet which ones it changes.
    const KeepUndo keep = [&] {
        if (!earlierRead || !ConfigLib_File_Save_PushUndo(ConfigPushUndo_Encode(before)))
        {
            ReportError(ERROR_CODE__REQUEST_FAILED, "Cannot keep the undo of the push (%d)",
                        earlierRead ? errno : earlierError);
            return false;
        }
        kept = true;
        return true;
    };
    if (!push(keep))
    {
        // A refused push has written no configuration file: what an earlier push kept stays as it is.
        if (kept && !(earlier ? ConfigLib_File_Save_PushUndo(*earlier) : ConfigLib_File_Remove_PushUndo()))
            Log(LOG_LEVEL_ERROR, "Cannot put back the kept undo of the last push taken (%d)", errno);
        return false;
    }
    // Only a file that this push changed is put back by its undo: another instance on the machine
    // may have written the shared global.cfg first (that one keeps the old text and puts it back),
    // and a setting push of an instance other than the first leaves global.cfg alone. When the files
    // cannot be read again, or the narrower record cannot be written, the undo of both stands.
    std::optional<std::string> global, local;
    CONFIG_PUSH_UNDO changed = before;
    if (ConfigLib_File_Read_GlobalAndLocal(&global, &local))
    {
        if (changed.global == global)
            changed.global.reset();
        if (changed.local == local)
            changed.local.reset();
        if (ConfigLib_File_Save_PushUndo(ConfigPushUndo_Encode(changed)))
            before = std::move(changed);
        else
            Log(LOG_LEVEL_ERROR, "Cannot narrow the kept undo of the push to the files it changed (%d)", errno);
    }
    m_FilesBeforePush = std::move(before);
    return true;
}

void Config::ForgetKeptFiles()
{
    m_FilesBeforePush.reset();
    if (!ConfigLib_File_Remove_PushUndo())
        Log(LOG_LEVEL_ERROR, "Cannot remove the kept undo of a push (%d)", errno);
}

bool Config::ReadKeptFiles(std::optional<CONFIG_PUSH_UNDO>* kept, std::string* reason)
{
    std::optional<std::string> stored;
    if (!ConfigLib_File_Read_PushUndo(&stored))
    {
        *reason = "Cannot read the kept undo of a configuration push (" + std::to_string(errno) + ")";
        return false;
    }
    kept->reset();
    if (!stored)
        return true;
    CONFIG_PUSH_UNDO undo;
    std::string damage;
    if (!ConfigPushUndo_Decode(*stored, &undo, &damage))
    {
        *reason = "The kept undo of a configuration push is damaged (" + damage + ")";
        return false;
    }
    *kept = std::move(undo);
    return true;
}

CONFIG_UNDO Config::UndoPush(uint32_t pushId)
{
    // Kept since the push by this process, or on disk by the one that took it.
    if (!m_FilesBeforePush)
    {
        std::string reason;
        if (!ReadKeptFiles(&m_FilesBeforePush, &reason))
        {
            // It may be the undo of this very push: the node may be on a push the cluster refused.
            ReportError(ERROR_CODE__REQUEST_FAILED, "%s", reason.c_str());
            ReportError(ERROR_CODE__CONFIG_FAILURE, "The configuration push %u cannot be undone", pushId);
            return CONFIG_UNDO__FAILED;
        }
    }
    // A node that never took the push (it refused it, or it was gone before the push reached it) has
    // nothing to undo; nor has one whose undo was done already or replaced by a later push's.
    if (!m_FilesBeforePush)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "%s: no undo of a configuration push is kept", CTRL_UNDO_NOTHING_KEPT);
        return CONFIG_UNDO__NOT_KEPT;
    }
    if (m_FilesBeforePush->pushId != pushId)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "%s: the undo kept is of the configuration push %u, not %u",
                    CTRL_UNDO_NOTHING_KEPT, m_FilesBeforePush->pushId, pushId);
        return CONFIG_UNDO__NOT_KEPT;
    }
    const CONFIG_PUSH_UNDO& before = *m_FilesBeforePush;
    if (!before.global && !before.local)
    {
        // The push left both files as they were (it held nothing for this node, or another instance
        // wrote the shared global.cfg first): nothing is put back, and the answer does not claim it.
        ForgetKeptFiles();
        ReportTolerated("%s", CTRL_UNDO_NOTHING_CHANGED);
        return CONFIG_UNDO__UNCHANGED;
    }
    CONFIG_SAVE_FAILURE failure = CONFIG_SAVE_FAILURE__NONE;
    if (ConfigLib_File_Restore_GlobalAndLocal(before.global ? &*before.global : nullptr,
                                              before.local ? &*before.local : nullptr, &failure))
    {
        Log(LOG_LEVEL_ALWAYS, "Configuration files put back as they were before the push");
        ForgetKeptFiles();
        return CONFIG_UNDO__RESTORED;
    }
    // Kept for another try: the manager sends the undo again when the node connects again.
    const unsigned error = static_cast<unsigned>(errno);
    ReportError(ERROR_CODE__REQUEST_FAILED, "Failed to restore %s config (%u)",
                failure == CONFIG_SAVE_FAILURE__GLOBAL ? "global" : "local", error);
    ReportError(ERROR_CODE__CONFIG_FAILURE, "The configuration push %u cannot be undone", pushId);
    return CONFIG_UNDO__FAILED;
}

void Config::GeneralStoragePath_SaveToConfig()
{
    if (!m_pGlobal)
        return;
    std::memcpy(m_pGlobal->GeneralStoragePath, m_szGeneralStoragePath, sizeof(m_pGlobal->GeneralStoragePath));
    m_pGlobal->GeneralStoragePath[sizeof(m_pGlobal->GeneralStoragePath) - 1] = 0;
    if (!ConfigLib_Save_Global(m_pGlobal))
        Log(LOG_LEVEL_ERROR, "Failed to save global config (%u)", static_cast<unsigned>(errno));
}
