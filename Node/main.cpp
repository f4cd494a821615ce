#include "Node/NodeMain.h"

int main(int argc, char** argv)
{
    return NodeMain(argc, argv);
}
