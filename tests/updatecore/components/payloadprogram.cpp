// A small real executable without version section, carried as an embedded payload by tests.
int main()
{
    return 0;
}
