// AcqHub: the cluster manager. No command-line arguments are read.
#include "Manager/ManagerMain.h"

int main()
{
    return ManagerMain();
}
