// The manager's configuration: global.cfg through the configuration library, the decision whether
// the manager may run on this machine, the cluster topology, and the checks of the client's
// configuration pushes before they are stored and forwarded to the nodes.
//
// A push is stored before it is forwarded; the text global.cfg held before is kept by the caller
// (ReadGlobalConfigurationFile) so that a push that a node refuses can be put back
// (RestoreGlobalConfiguration) and sent back to the nodes that took it.
//
// Threads: the manager's main thread. The topology is published under g_ClusterTopologyLock, so
// the discovery echo thread never sees the cluster name half rewritten.
#pragma once

#include <cstdint>
#include <string>

#include "ConfigurationRecords.h"

// Loads global.cfg (and local.cfg for the machine check) and rebuilds everything derived from it.
// Non-zero on success; 0 with the manager's error "Failed to load global configuration". A file that
// loads only with warnings is taken, so that the client can reach the manager and push a sound one,
// and GlobalConfigurationFault says why it is not usable.
unsigned LoadConfig();

// The verdict on a global configuration: the loader's result (2, 1 or 0) and the library's messages
// (one per line).
struct GLOBAL_CONFIGURATION_VERDICT
{
    unsigned result = 0;
    std::string messages;

    bool Usable() const;
    // Why it is not usable, in the words the nodes use for their own texts: of a text a client
    // supplied, or of the configuration as it stands.
    const char* Sentence(bool supplied) const;
    // The messages, then the sentence.
    std::string Reason(bool supplied) const;
};
// The one rule by which the manager judges a global configuration, at its start and for a push, as
// the nodes judge theirs (ConfigLib_Result_Usable): the library's load of `text` (of global.cfg as it
// stands when null) into `record`.
GLOBAL_CONFIGURATION_VERDICT JudgeGlobalConfiguration(const char* text, CONFIGURATION__GLOBAL* record);

// Why the global configuration in use is not usable (the library's messages and a last line), empty
// when it is. The manager's own entry of the cluster status shows it.
const std::string& GlobalConfigurationFault();

// Takes a global configuration record as the manager's own: topology, cluster status sizes, log
// level. The steps of LoadConfig after the files were read (also used by the tests).
void ApplyGlobalConfiguration(const CONFIGURATION__GLOBAL& global);

// Checks and stores a text push (body of CONFIG_PUSH__TEXT, `size` bytes), then reloads. The global
// text, and every node's local text against it, are judged by the rule the nodes apply to them, so
// that a push a node would refuse for its texts alone reaches no node. False with *reason (lines that
// follow "Failed to set new configuration" in the client's reply) when refused.
bool NewConfigText(const char* body, uint32_t size, std::string* reason = nullptr);
// Checks and stores a setting push (body of CONFIG_PUSH__BIN, `size` bytes), then reloads.
bool NewConfigBin(const char* body, uint32_t size, std::string* reason = nullptr);

// global.cfg byte for byte, kept before a push is stored. False with *reason when it cannot be read,
// or holds a NUL byte: a text push could not carry it back to the nodes.
bool ReadGlobalConfigurationFile(std::string* text, std::string* reason);
// Puts back the text that global.cfg held before a push and takes it as the manager's configuration
// again (from the text itself, so that the manager runs with it even when the file cannot be
// written). False with *reason when the file could not be written.
bool RestoreGlobalConfiguration(const std::string& text, std::string* reason);
