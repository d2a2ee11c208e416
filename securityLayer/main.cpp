// Entry point of tessera. The application object does all the work.
int main()
{
    return 0;
}
