// Host of the test binaries' shared precompiled header; never run.
int main()
{
    return 0;
}
