// FakeNode: scripted stand-in node for tests and demos (see FakeNode.h and FakeNodeScript.h).
//   FakeNode --script FILE [--manager ADDRESS[:PORT]] [--node N] [--seconds S]
// Exit codes: 0 after QUIT or the time limit, 1 when the connection closed, 2 when no manager was
// reached, 3 for a bad command line or script.
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "tools/FakeNode/FakeNode.h"

namespace
{

// A signal handler receives no context, so OnSignal reaches the node through this pointer. It is
// set before the handlers are installed and cleared once Run returns, and a signal outside that
// span finds null and does nothing.
FakeNode* g_pFakeNode = nullptr;

void OnSignal(int)
{
    if (g_pFakeNode)
        g_pFakeNode->Stop();
}

int Usage()
{
    std::cerr << "usage: FakeNode --script FILE [--manager ADDRESS[:PORT]] [--node N] [--seconds S]\n";
    return 3;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string scriptPath, host = "127.0.0.1";
    unsigned long port = CTRL_PORT__CONTROL, node = 0, seconds = 0;
    // Options come as name and value pairs, hence the step of 2. A trailing name without a value
    // fails: with "--script f --node", argc is 4 and at i = 3 there is no argv[4].
    for (int i = 1; i < argc; i += 2)
    {
        const std::string option = argv[i];
        if (i + 1 >= argc)
            return Usage();
        const std::string value = argv[i + 1];
        char* end = nullptr;
        if (option == "--script")
        {
            scriptPath = value;
        }
        else if (option == "--manager")
        {
            const size_t colon = value.find(':');
            // Without a colon, find gives npos, so substr keeps the whole value and the port keeps
            // its default. "host:7000" splits into host and 7000, while "host:" parses as port 0
            // and is refused.
            host = value.substr(0, colon);
            if (colon != std::string::npos)
            {
                port = std::strtoul(value.c_str() + colon + 1, &end, 10);
                if (*end || port == 0 || port > 65535)
                    return Usage();
            }
        }
        else if (option == "--node")
        {
            node = std::strtoul(value.c_str(), &end, 10);
            if (*end || node < 1 || node > CTRL_MAX_NODE_ID)
                return Usage();
        }
        else if (option == "--seconds")
        {
            seconds = std::strtoul(value.c_str(), &end, 10);
            // The limit of 86400 also keeps the product in milliseconds, 86400000, within the
            // uint32_t passed to Run.
            if (*end || seconds > 86400)
                return Usage();
        }
        else
        {
            return Usage();
        }
    }
    if (scriptPath.empty())
        return Usage();
    std::ifstream file(scriptPath);
    if (!file)
    {
        std::cerr << "FakeNode: cannot read " << scriptPath << "\n";
        return 3;
    }
    std::stringstream text;
    text << file.rdbuf();
    FakeNodeScript script;
    std::string error;
    const size_t slash = scriptPath.rfind('/');
    // "a/b.txt" gives "a" and a bare file name gives "", the current directory. For "/b.txt" the
    // slash is at 0, so one character is kept to give "/".
    const std::string directory = slash == std::string::npos ? "" : scriptPath.substr(0, slash ? slash : 1);
    if (!FakeNodeParseScript(text.str(), &script, &error, directory))
    {
        std::cerr << "FakeNode: " << scriptPath << ": " << error << "\n";
        return 3;
    }
    // 0 means that --node was not given; otherwise the command line overrides the script's NodeID.
    if (node)
        script.nodeId = uint32_t(node);

    FakeNode fakeNode(script);
    g_pFakeNode = &fakeNode;
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    const FakeNode::RunResult result = fakeNode.Run(host, uint16_t(port), uint32_t(seconds * 1000));
    g_pFakeNode = nullptr;
    switch (result)
    {
    case FakeNode::RUN__QUIT:
    case FakeNode::RUN__STOPPED: return 0;
    case FakeNode::RUN__CLOSED: return 1;
    case FakeNode::RUN__NO_MANAGER: return 2;
    }
    return 1;
}
