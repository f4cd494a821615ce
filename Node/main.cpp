#include "Node/NodeMain.h"
#include "storio/AioWorkers.h"

int main(int argc, char** argv)
{
    // Before any storage request of the node.
    storio::UseOneAioWorkerUnderThreadSanitizer();
    return NodeMain(argc, argv);
}
